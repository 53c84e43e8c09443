// Arbitrary bytes through every codec entry that sees network input: the
// quick scan, the conversion followed by the full parse and the readers of
// its views, the parameter-list readers, and the announcement rewrite.
// Each stage gets its own exactly sized heap copy so that AddressSanitizer
// catches a read or write one byte past the input.
#include <cstdint>
#include <cstring>
#include <memory>

#include "foundation/arch/arch.h"
#include "foundation/log/wlog.h"
#include "rtps/rtps.h"

namespace {

std::unique_ptr<uint8_t[]> copy_of(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(p.get(), data, size);
  return p;
}

volatile size_t sink;

void touch_view(const rtps_submessage_view &v) {
  size_t s = 0;
  if (v.pid_topic_name != nullptr) s += std::strlen(reinterpret_cast<const char *>(v.pid_topic_name + 4));
  if (v.pid_type_name != nullptr) s += std::strlen(reinterpret_cast<const char *>(v.pid_type_name + 4));
  if (v.pid_key_hash != nullptr) s += v.pid_key_hash[15];
  if (v.pid_endpoint_guid != nullptr) s += v.pid_endpoint_guid[15];
  for (const rtps_locator *l : {v.pid_metatraffic_multicast_locator, v.pid_metatraffic_unicast_locator,
                                v.pid_default_multicast_locator, v.pid_default_unicast_locator})
    if (l != nullptr) s += l->port + l->address[15];
  s += static_cast<size_t>(rtps_wiretime_to_time(v.pid_lease_duration));
  if (v.bitmap != nullptr) {
    // The parse promised every bitmap word lies in the message.
    const uint64_t words = (static_cast<uint64_t>(v.num_bits) + 31) / 32;
    s += v.bitmap[4 * words - 1];
  }
  if (v.submessage_id == RTPS_DATA_FRAG) {
    const uint8_t *out[16];
    const uint8_t *payload = nullptr;
    int64_t n = 0;
    if (rtps_load_DATA_FRAG(v.submessage_start, out, 16, &n, &payload) == 1) s += *(payload - 1);
    for (int64_t i = 0; i < n; ++i) s += out[i][3];
  }
  sink = s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (WLOG_GLOBAL_INSTANCE != nullptr) wlog_set_level(WLOG_GLOBAL_INSTANCE, WLOG_FATAL + 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  const auto len = static_cast<int64_t>(size);

  {
    auto raw = copy_of(data, size);
    rtps_read_context q;
    (void)rtps_read_message(rtps_init_read_context(&q, raw.get(), len), true, len);
  }

  auto msg = copy_of(data, size);
  if (rtps_fit_endianness(msg.get(), len) == 0) {
    rtps_read_context c;
    if (rtps_read_message(rtps_init_read_context(&c, msg.get(), len), false, len) == 0 || c.submessage_count > 0) {
      for (uint16_t i = 0; i < c.submessage_count; ++i) touch_view(c.submessages[i]);
    }
    rtps_locator loc{};
    loc.kind = RTPS_LOCATOR_KIND_UDPV4;
    size_t cap = size + RTPS_RECREATE_GROWTH;
    auto dst = std::make_unique<uint8_t[]>(cap);
    if (rtps_recreate_data_p(msg.get(), size, dst.get(), &cap, &loc, &loc, &loc, &loc) == 1) {
      rtps_read_context r;
      (void)rtps_read_message(rtps_init_read_context(&r, dst.get(), static_cast<int64_t>(cap)), false, 0);
    }
  }

  {
    auto list = copy_of(data, size);
    const uint8_t *out[128];
    const int64_t n = rtps_load_parameterlist(list.get(), len, out, 128, false);
    for (int64_t i = 0; i < n; ++i) sink = out[i][3];
    const int64_t m = rtps_load_parameterlist(list.get(), len, out, 128, true);
    for (int64_t i = 0; i < m; ++i) arch_free(const_cast<uint8_t *>(out[i]));
    (void)rtps_fit_parameter_endianness(list.get(), len);
  }

  {
    auto sub = copy_of(data, size);
    (void)rtps_replace_DATA_with_GAP_and_PAD(sub.get(), size);
  }
  return 0;
}
