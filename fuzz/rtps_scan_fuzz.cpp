// The quick scan that classifies every received datagram, on raw bytes.
#include "fuzz/rtps_fuzz_common.h"

RTPS_FUZZ_QUIET_LOG

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > rtps_fuzz::kMaxInput) return 0;
  auto raw = rtps_fuzz::copy_of(data, size);
  const auto len = static_cast<int64_t>(size);
  rtps_read_context q;
  (void)rtps_read_message(rtps_init_read_context(&q, raw.get(), len), true, len);
  return 0;
}
