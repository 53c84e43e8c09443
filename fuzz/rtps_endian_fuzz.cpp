// The in-place conversion to little-endian followed by the full parse, as
// the intake does it; and the parameter-list conversion on its own.
#include "fuzz/rtps_fuzz_common.h"

RTPS_FUZZ_QUIET_LOG

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace rtps_fuzz;
  if (size > kMaxInput) return 0;
  const auto len = static_cast<int64_t>(size);
  {
    auto msg = copy_of(data, size);
    if (rtps_fit_endianness(msg.get(), len) == 0) {
      rtps_read_context c;
      (void)rtps_read_message(rtps_init_read_context(&c, msg.get(), len), false, len);
      for (uint16_t i = 0; i < c.submessage_count; ++i) touch_view(c.submessages[i]);
      // Converting a converted message must change nothing.
      auto again = copy_of(msg.get(), size);
      if (rtps_fit_endianness(again.get(), len) != 0 || memcmp(again.get(), msg.get(), size) != 0) __builtin_trap();
    }
  }
  {
    auto list = copy_of(data, size);
    (void)rtps_fit_parameter_endianness(list.get(), len);
  }
  return 0;
}
