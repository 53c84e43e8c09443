// The full parse on raw bytes (as if already little-endian), every reader
// of its views, the parameter-list readers and the GAP/PAD replacement.
#include "fuzz/rtps_fuzz_common.h"

RTPS_FUZZ_QUIET_LOG

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace rtps_fuzz;
  if (size > kMaxInput) return 0;
  const auto len = static_cast<int64_t>(size);
  {
    auto msg = copy_of(data, size);
    rtps_read_context c;
    (void)rtps_read_message(rtps_init_read_context(&c, msg.get(), len), false, len);
    for (uint16_t i = 0; i < c.submessage_count; ++i) touch_view(c.submessages[i]);
  }
  {
    auto list = copy_of(data, size);
    const uint8_t *out[128];
    const int64_t n = rtps_load_parameterlist(list.get(), len, out, 128, false);
    for (int64_t i = 0; i < n; ++i) sink = out[i][3];
    const int64_t m = rtps_load_parameterlist(list.get(), len, out, 128, true);
    for (int64_t i = 0; i < m; ++i) arch_free(const_cast<uint8_t *>(out[i]));
  }
  {
    auto sub = copy_of(data, size);
    (void)rtps_replace_DATA_with_GAP_and_PAD(sub.get(), size);
  }
  return 0;
}
