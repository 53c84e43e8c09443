// Number parsers for configuration texts. They read the "C" locale's
// classes only, so a process locale can never change what a file means.
#include "foundation/arch/arch_strto.h"

#include <cerrno>
#include <cfloat>
#include <limits>

namespace {

bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_xdigit(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Value of c as a digit of base 36, or 36 when c is no digit at all.
unsigned digit_value(char c) noexcept {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

struct int_scan {
  uint64_t value = 0;
  const char *stop = nullptr;  // just after the last digit
  bool negative = false;
  bool overflow = false;
  bool any_digit = false;
};

// The shared body of both integer parsers; false for a base outside 0, 2..36.
bool scan_integer(const char *text, int base, bool is_signed, int_scan &r) noexcept {
  if (base != 0 && (base < 2 || base > 36)) return false;
  const char *s = text;
  while (is_space(*s)) ++s;
  if (*s == '-') {
    r.negative = true;
    ++s;
  } else if (*s == '+') {
    ++s;
  }
  if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && is_xdigit(s[2])) {
    base = 16;
    s += 2;
  } else if (base == 0) {
    base = *s == '0' ? 8 : 10;
  }
  const uint64_t limit = !is_signed     ? std::numeric_limits<uint64_t>::max()
                         : r.negative   ? uint64_t{1} << 63
                                        : (uint64_t{1} << 63) - 1;
  const uint64_t ubase = static_cast<uint64_t>(base);
  const uint64_t cutoff = limit / ubase;
  const uint64_t cutlim = limit % ubase;
  for (;; ++s) {
    const unsigned d = digit_value(*s);
    if (d >= static_cast<unsigned>(base)) break;
    r.any_digit = true;
    if (r.overflow || r.value > cutoff || (r.value == cutoff && d > cutlim)) {
      r.overflow = true;  // keep reading so end lands after the whole number
    } else {
      r.value = r.value * ubase + d;
    }
  }
  r.stop = s;
  return true;
}

void set_end(char **end, const char *at) noexcept {
  if (end != nullptr) *end = const_cast<char *>(at);
}

// Scans and reports as both integer parsers do: false (EINVAL, end at the
// start) when nothing was read; on overflow ERANGE, and the caller returns
// its limit.
bool parse_integer(const char *text, char **end, int base, bool is_signed, int_scan &r) noexcept {
  if (!scan_integer(text, base, is_signed, r) || !r.any_digit) {
    errno = EINVAL;
    set_end(end, text);
    return false;
  }
  set_end(end, r.stop);
  if (r.overflow) errno = ERANGE;
  return true;
}

// Past this, one more digit could overflow the accumulator; later digits
// only move the decimal exponent so long texts stay finite.
constexpr long double kAccumulateCap = LDBL_MAX / 16;
constexpr int64_t kMinExponent = -16381;
constexpr int64_t kMaxExponent = 16384;
// The exponent digits saturate here, far beyond any finite result.
constexpr int32_t kExponentCap = 100000000;

long double scale(long double value, int64_t exp10) noexcept {
  const bool down = exp10 < 0;
  uint64_t bits = static_cast<uint64_t>(down ? -exp10 : exp10);
  long double p = 10;
  for (; bits != 0; bits >>= 1) {
    if (bits & 1) value = down ? value / p : value * p;
    p *= p;
  }
  return value;
}

}  // namespace

int64_t arch_strtoll(const char *text, char **end, int base) noexcept {
  int_scan r;
  if (!parse_integer(text, end, base, true, r)) return 0;
  if (r.overflow) {
    return r.negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // Unsigned negation first: -2^63 is reachable without signed overflow.
  return static_cast<int64_t>(r.negative ? 0 - r.value : r.value);
}

int64_t arch_strtol(const char *text, char **end, int base) noexcept {
  return arch_strtoll(text, end, base);
}

uint64_t arch_strtoull(const char *text, char **end, int base) noexcept {
  int_scan r;
  if (!parse_integer(text, end, base, false, r)) return 0;
  if (r.overflow) return std::numeric_limits<uint64_t>::max();
  return r.negative ? 0 - r.value : r.value;
}

uint64_t arch_strtoul(const char *text, char **end, int base) noexcept {
  return arch_strtoull(text, end, base);
}

long double arch_strtold(const char *text, char **end) noexcept {
  const char *s = text;
  while (is_space(*s)) ++s;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';

  long double value = 0;
  int64_t exp10 = 0;
  bool any_digit = false;
  for (; is_digit(*s); ++s) {
    any_digit = true;
    if (value <= kAccumulateCap) {
      value = value * 10 + (*s - '0');
    } else {
      ++exp10;
    }
  }
  bool exponent_allowed = true;
  if (*s == '.') {
    ++s;
    if (is_digit(*s)) {
      for (; is_digit(*s); ++s) {
        any_digit = true;
        if (value <= kAccumulateCap) {
          value = value * 10 + (*s - '0');
          --exp10;
        }
      }
    } else {
      exponent_allowed = false;  // "5." ends at the dot
    }
  }
  if (!any_digit) {
    errno = ERANGE;
    return 0;
  }
  if (negative) value = -value;

  if (exponent_allowed && (*s == 'e' || *s == 'E')) {
    ++s;
    bool exp_negative = false;
    if (*s == '-' || *s == '+') exp_negative = *s++ == '-';
    int32_t e = 0;
    for (; is_digit(*s); ++s) {
      if (e < kExponentCap) e = e * 10 + (*s - '0');
    }
    exp10 += exp_negative ? -int64_t{e} : int64_t{e};
  }
  set_end(end, s);

  if (value == 0) return value;  // 0 stays 0 at any exponent (no 0 * inf)
  if (exp10 < kMinExponent || exp10 > kMaxExponent) {
    errno = ERANGE;
    if (exp10 > 0) {
      return negative ? -std::numeric_limits<long double>::infinity()
                      : std::numeric_limits<long double>::infinity();
    }
    return negative ? -0.0L : 0.0L;
  }
  value = scale(value, exp10);
  // A non-zero text that lands on 0 or beyond the largest finite value is
  // out of range: callers classify it by that value together with ERANGE.
  if (value > LDBL_MAX || value < -LDBL_MAX || value == 0) errno = ERANGE;
  return value;
}

double arch_strtod(const char *text, char **end) noexcept {
  return static_cast<double>(arch_strtold(text, end));
}

float arch_strtof(const char *text, char **end) noexcept {
  return static_cast<float>(arch_strtold(text, end));
}
