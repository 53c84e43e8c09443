// Shared by the RTPS fuzz targets: exactly sized heap copies (so that
// AddressSanitizer catches a read or write one byte past the input), a
// reader of everything a parsed view points at, and a silenced log.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "foundation/arch/arch.h"
#include "foundation/log/wlog.h"
#include "rtps/rtps.h"

namespace rtps_fuzz {

inline std::unique_ptr<uint8_t[]> copy_of(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(p.get(), data, size);
  return p;
}

inline volatile size_t sink;

inline void touch_view(const rtps_submessage_view &v) {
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

// Larger inputs than a received datagram cannot reach the codec.
constexpr size_t kMaxInput = 65536;

}  // namespace rtps_fuzz

#define RTPS_FUZZ_QUIET_LOG                                                                   \
  extern "C" int LLVMFuzzerInitialize(int *, char ***) {                                      \
    if (WLOG_GLOBAL_INSTANCE != nullptr) wlog_set_level(WLOG_GLOBAL_INSTANCE, WLOG_FATAL + 1); \
    return 0;                                                                                 \
  }
