// The rewrite of a relayed participant announcement, held to the growth
// bound the forwarding path sizes its buffer by, and the parse of what it
// wrote.
#include "fuzz/rtps_fuzz_common.h"

RTPS_FUZZ_QUIET_LOG

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace rtps_fuzz;
  if (size > kMaxInput) return 0;
  auto msg = copy_of(data, size);
  if (rtps_fit_endianness(msg.get(), static_cast<int64_t>(size)) != 0) return 0;
  rtps_locator loc{};
  loc.kind = RTPS_LOCATOR_KIND_UDPV4;
  // The forwarding path gives size + RTPS_RECREATE_GROWTH bytes, where a
  // longer output would only be refused. Room for twice that lets an output
  // past the bound show, and it aborts so the fuzzer reports it.
  const size_t bound = size + RTPS_RECREATE_GROWTH;
  size_t cap = 2 * bound;
  auto dst = std::make_unique<uint8_t[]>(cap);
  if (rtps_recreate_data_p(msg.get(), size, dst.get(), &cap, &loc, &loc, &loc, &loc) == 1) {
    if (cap > bound) __builtin_trap();
    // The output need not parse (a DATA with writer 0 does not); it must
    // stay inside its own length.
    auto out = copy_of(dst.get(), cap);
    rtps_read_context r;
    (void)rtps_read_message(rtps_init_read_context(&r, out.get(), static_cast<int64_t>(cap)), false,
                            static_cast<int64_t>(cap));
    for (uint16_t i = 0; i < r.submessage_count; ++i) touch_view(r.submessages[i]);
  }
  return 0;
}
