// arch_strto: text-to-number parsers that depend only on the "C" locale's
// character classes, never allocate and never log. The integer parsers are
// the classic BSD form over 64 bits; the decimal parser computes in the x87
// extended long double and its narrowing wrappers round that result.
//
// Errors travel through errno: ERANGE or EINVAL on the failures below, errno
// untouched otherwise, so a caller that tests it clears it first.
#pragma once

#include <cstdint>

// Base 0 picks 16 after "0x"/"0X" followed by a hex digit, 8 after a leading
// "0", else 10. Overflow: ERANGE, the limit (INT64_MAX, or INT64_MIN when
// negative), end after the digits. No digit or a base outside 0, 2..36:
// EINVAL, 0, end at the very start of text. end may be NULL.
int64_t arch_strtoll(const char *text, char **end, int base) noexcept;
int64_t arch_strtol(const char *text, char **end, int base) noexcept;
// As arch_strtoll, limited by UINT64_MAX whatever the sign; "-n" negates
// modulo 2^64 without an error.
uint64_t arch_strtoull(const char *text, char **end, int base) noexcept;
uint64_t arch_strtoul(const char *text, char **end, int base) noexcept;

// Decimal only: no hex, infinity or NaN forms. With no digit at all: ERANGE,
// 0, end not written. A text beyond the long double range gives an infinity
// of its sign (above) or 0 (below), both with ERANGE, and end after the text
// of the number.
long double arch_strtold(const char *text, char **end) noexcept;
// arch_strtold rounded; the rounding itself sets no error.
double arch_strtod(const char *text, char **end) noexcept;
float arch_strtof(const char *text, char **end) noexcept;
