// Typed values of scalar texts and the classification of a text by the C
// types able to hold it. Both go through the locale-free arch parsers, so
// what a configuration value means never depends on the process locale.
#include <strings.h>

#include <cerrno>
#include <cfloat>
#include <cstring>

#include "foundation/arch/arch_strto.h"
#include "foundation/yconfig/yconfig.h"
#include "foundation/yconfig/yconfig_private.h"

namespace {

bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// True when only white space remains at s.
bool blank_from(const char *s) noexcept {
  while (is_space(*s)) ++s;
  return *s == '\0';
}

constexpr uint32_t kOutOfRange = YCONFIG_DT_STRING | YCONFIG_DT_OUT_OF_RANGE;

// The integer types able to hold t, as bits with YCONFIG_DT_STRING; sets
// *out_of_range when t is an integer no type can hold.
uint32_t integer_types(const char *t, bool *out_of_range) noexcept {
  char *end = nullptr;
  errno = 0;
  if (*t == '-') {
    const int64_t v = arch_strtoll(t, &end, 0);
    if (end == t || !blank_from(end)) return YCONFIG_DT_STRING;
    if (v == INT64_MIN && errno == ERANGE) {
      *out_of_range = true;
      return kOutOfRange;
    }
    if (v < INT32_MIN) return 0x2100;
    if (v < INT16_MIN) return 0x2140;
    if (v < INT8_MIN) return 0x2150;
    return 0x2154;
  }
  const uint64_t v = arch_strtoull(t, &end, 0);
  if (end == t || !blank_from(end)) return YCONFIG_DT_STRING;
  if (v == UINT64_MAX && errno == ERANGE) {
    *out_of_range = true;
    return kOutOfRange;
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return 0x2200;
  if (v > UINT32_MAX) return 0x2300;
  if (v > static_cast<uint64_t>(INT32_MAX)) return 0x2380;
  if (v > UINT16_MAX) return 0x23C0;
  if (v > static_cast<uint64_t>(INT16_MAX)) return 0x23E0;
  if (v > UINT8_MAX) return 0x23F0;
  if (v > static_cast<uint64_t>(INT8_MAX)) return 0x23F8;
  return 0x23FC;
}

// A parsed value counts as held when it is finite in the type and is not a
// non-zero text that underflowed to 0.
template <typename T>
bool holds(T value, T max) noexcept {
  return value <= max && value >= -max && !(value == 0 && errno == ERANGE);
}

}  // namespace

uint32_t yconfig_get_datatypes(yconfig *config, const char *path) noexcept {
  const char *text = yconfig_scalar_text(config, path);
  errno = 0;
  if (text == nullptr) return 0;
  if (text[0] != '\0' && text[1] == '\0') {
    return text[0] >= '0' && text[0] <= '9' ? 0x3FFE : YCONFIG_DT_CHAR | YCONFIG_DT_STRING;
  }
  if (strcasecmp(text, "true") == 0 || strcasecmp(text, "false") == 0) {
    return YCONFIG_DT_BOOL | YCONFIG_DT_STRING;
  }
  const char *t = text;
  while (is_space(*t)) ++t;
  if (*t == '\0') return YCONFIG_DT_STRING;

  bool out_of_range = false;
  uint32_t r = integer_types(t, &out_of_range);
  if (out_of_range) return r;

  char *end = nullptr;
  errno = 0;
  const long double ld = arch_strtold(t, &end);
  // The end pointer is not written when no number was read.
  if (end == nullptr || !blank_from(end)) return r;
  if (!holds<long double>(ld, LDBL_MAX)) return r | YCONFIG_DT_OUT_OF_RANGE;
  r |= YCONFIG_DT_LDOUBLE;
  errno = 0;
  if (holds<double>(arch_strtod(t, nullptr), DBL_MAX)) r |= YCONFIG_DT_DOUBLE;
  errno = 0;
  if (holds<float>(arch_strtof(t, nullptr), FLT_MAX)) r |= YCONFIG_DT_FLOAT;
  return r;
}

bool yconfig_get_bool(yconfig *config, const char *path) noexcept {
  const char *text = yconfig_scalar_text(config, path);
  return text != nullptr && strcasecmp(text, "true") == 0;
}

char yconfig_get_char(yconfig *config, const char *path) noexcept {
  const char *text = yconfig_scalar_text(config, path);
  return text != nullptr ? text[0] : 0;
}

namespace {
int64_t signed_value(yconfig *config, const char *path) noexcept {
  const char *text = yconfig_scalar_text(config, path);
  return text != nullptr ? arch_strtoll(text, nullptr, 0) : 0;
}
uint64_t unsigned_value(yconfig *config, const char *path) noexcept {
  const char *text = yconfig_scalar_text(config, path);
  return text != nullptr ? arch_strtoull(text, nullptr, 0) : 0;
}
long double ldouble_value(yconfig *config, const char *path) noexcept {
  const char *text = yconfig_scalar_text(config, path);
  return text != nullptr ? arch_strtold(text, nullptr) : 0;
}
}  // namespace

// The narrow getters keep the low bits, as the configuration's port keys
// expect: 70000 read as 16 bits is 4464.
int8_t yconfig_get_int8(yconfig *c, const char *p) noexcept {
  return static_cast<int8_t>(signed_value(c, p));
}
uint8_t yconfig_get_uint8(yconfig *c, const char *p) noexcept {
  return static_cast<uint8_t>(unsigned_value(c, p));
}
int16_t yconfig_get_int16(yconfig *c, const char *p) noexcept {
  return static_cast<int16_t>(signed_value(c, p));
}
uint16_t yconfig_get_uint16(yconfig *c, const char *p) noexcept {
  return static_cast<uint16_t>(unsigned_value(c, p));
}
int32_t yconfig_get_int32(yconfig *c, const char *p) noexcept {
  return static_cast<int32_t>(signed_value(c, p));
}
uint32_t yconfig_get_uint32(yconfig *c, const char *p) noexcept {
  return static_cast<uint32_t>(unsigned_value(c, p));
}
int64_t yconfig_get_int64(yconfig *c, const char *p) noexcept { return signed_value(c, p); }
uint64_t yconfig_get_uint64(yconfig *c, const char *p) noexcept { return unsigned_value(c, p); }
float yconfig_get_float(yconfig *c, const char *p) noexcept {
  return static_cast<float>(ldouble_value(c, p));
}
double yconfig_get_double(yconfig *c, const char *p) noexcept {
  return static_cast<double>(ldouble_value(c, p));
}
long double yconfig_get_ldouble(yconfig *c, const char *p) noexcept { return ldouble_value(c, p); }
