/*
 * Table-driven gtest checks of the arch_strto parsers, where each case fixes the input text, the
 * base, the expected value, the end offset and the errno afterwards. Every test clears or presets
 * errno before a call, because the parsers leave errno untouched on success. The float table
 * points end at a local sentinel, so a case where the parser must not write end can be told apart
 * from one that writes it. Further tests cover decimal texts beyond the long double range, digit
 * strings longer than that range, and the rounding double and float wrappers.
 */
#include "foundation/arch/arch_strto.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Never a real offset, because a parser never sets end before text, so -1 marks the cases where
// end must keep its old value.
constexpr ptrdiff_t kUnwritten = -1;

struct signed_case {
  const char *text;
  int base;
  int64_t value;
  ptrdiff_t end;  // offset of the end pointer into text
  int error;      // errno afterwards (0 = untouched)
};

// Worked examples: "0xg" in base 16 keeps the "0x" unskipped because "g" is no hex digit, so only
// "0" is read and end stops at the "x". For "9223372036854775808" base 10 gives cutoff
// 922337203685477580 and cutlim 7, so the final 8 overflows. With a minus sign the limit is 2^63
// and cutlim is 8, so the same digits give INT64_MIN without error.
const signed_case kSignedCases[] = {
    {"  -0x1A", 0, -26, 7, 0},
    {"0xg", 16, 0, 1, 0},
    {"0x1f", 16, 31, 4, 0},
    {"0X1F", 0, 31, 4, 0},
    {"010", 0, 8, 3, 0},
    {"09", 0, 0, 1, 0},
    {"0", 0, 0, 1, 0},
    {"+42abc", 10, 42, 3, 0},
    {"\t\n\v\f\r 7", 10, 7, 7, 0},
    {"zz", 36, 35 * 36 + 35, 2, 0},
    {"12", 2, 1, 1, 0},
    {"9223372036854775807", 10, kI64Max, 19, 0},
    {"9223372036854775808", 10, kI64Max, 19, ERANGE},
    {"-9223372036854775808", 10, kI64Min, 20, 0},
    {"-9223372036854775809", 10, kI64Min, 20, ERANGE},
    {"99999999999999999999999x", 10, kI64Max, 23, ERANGE},
    {"0x8000000000000000", 0, kI64Max, 18, ERANGE},
    {"10", 1, 0, 0, EINVAL},
    {"10", 37, 0, 0, EINVAL},
    {"  10", -1, 0, 0, EINVAL},
    {"   ", 10, 0, 0, EINVAL},
    {"", 0, 0, 0, EINVAL},
    {" -", 0, 0, 0, EINVAL},
    {" +x", 0, 0, 0, EINVAL},
};

struct unsigned_case {
  const char *text;
  int base;
  uint64_t value;
  ptrdiff_t end;
  int error;
};

// "-1" is 0 - 1 modulo 2^64, hence UINT64_MAX with no error. The octal text of a 1 followed by
// twenty-one 7s fills exactly 64 bits, while 2 followed by twenty-one 0s is 2^64 and overflows.
const unsigned_case kUnsignedCases[] = {
    {"18446744073709551615", 10, kU64Max, 20, 0},
    {"18446744073709551616", 10, kU64Max, 20, ERANGE},
    {"-18446744073709551616", 10, kU64Max, 21, ERANGE},
    {"-1", 10, kU64Max, 2, 0},
    {"-0x10", 0, kU64Max - 15, 5, 0},
    {"0xffffffffffffffff", 0, kU64Max, 18, 0},
    {"01777777777777777777777", 0, kU64Max, 23, 0},
    {"02000000000000000000000", 0, kU64Max, 23, ERANGE},
    {"70000", 0, 70000, 5, 0},
    {"1", 1, 0, 0, EINVAL},
    {"1", 37, 0, 0, EINVAL},
    {" \t", 0, 0, 0, EINVAL},
};

struct float_case {
  const char *text;
  long double value;
  ptrdiff_t end;  // kUnwritten: the end pointer keeps its old value
  int error;
};

// "5." and "5.e3" end just past the dot and ignore the exponent, and "1e" and "1e+" consume the
// marker with a zero exponent. "0e99999" returns 0 before any range check. "1e-5000" lies within
// the exponent bounds but scales to 0, while "1e-99999" is cut off by those bounds; both give
// ERANGE.
const float_case kFloatCases[] = {
    {"5.", 5, 2, 0},
    {".5", 0.5L, 2, 0},
    {"1e", 1, 2, 0},
    {"1e+", 1, 3, 0},
    {"2.5E+2", 250, 6, 0},
    {"2.5e-1x", 0.25L, 6, 0},
    {"  -12.75", -12.75L, 8, 0},
    {"+3", 3, 2, 0},
    {"5.e3", 5, 2, 0},
    {"0x10", 0, 1, 0},
    {"0e99999", 0, 7, 0},
    {"inf", 0, kUnwritten, ERANGE},
    {".", 0, kUnwritten, ERANGE},
    {"-", 0, kUnwritten, ERANGE},
    {"   ", 0, kUnwritten, ERANGE},
    {"", 0, kUnwritten, ERANGE},
    {"1e-5000", 0, 7, ERANGE},
    {"1e-99999", 0, 8, ERANGE},
    {"-1e-99999", 0, 9, ERANGE},
};

TEST(ArchStrto, SignedTable) {
  for (const auto &c : kSignedCases) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\" base " << c.base);
    char *end = nullptr;
    // Cleared before each call because a successful parse leaves errno as it was.
    errno = 0;
    EXPECT_EQ(arch_strtoll(c.text, &end, c.base), c.value);
    EXPECT_EQ(end - c.text, c.end);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(arch_strtol(c.text, nullptr, c.base), c.value);
    EXPECT_EQ(errno, c.error);
  }
}

TEST(ArchStrto, UnsignedTable) {
  for (const auto &c : kUnsignedCases) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\" base " << c.base);
    char *end = nullptr;
    errno = 0;
    EXPECT_EQ(arch_strtoull(c.text, &end, c.base), c.value);
    EXPECT_EQ(end - c.text, c.end);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(arch_strtoul(c.text, nullptr, c.base), c.value);
  }
}

TEST(ArchStrto, FloatTable) {
  for (const auto &c : kFloatCases) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
    // end starts at a local sentinel so the no-digit cases can show that the parser did not write
    // it.
    char sentinel = 0;
    char *end = &sentinel;
    errno = 0;
    EXPECT_EQ(arch_strtold(c.text, &end), c.value);
    if (c.end == kUnwritten) {
      EXPECT_EQ(end, &sentinel);
    } else {
      EXPECT_EQ(end - c.text, c.end);
    }
    EXPECT_EQ(errno, c.error);
  }
}

TEST(ArchStrto, ErrnoUntouchedOnSuccess) {
  // EDOM is never set by these parsers, so it survives only if all three calls leave errno alone.
  errno = EDOM;
  EXPECT_EQ(arch_strtoll("12", nullptr, 0), 12);
  EXPECT_EQ(arch_strtoull("12", nullptr, 0), 12u);
  EXPECT_EQ(arch_strtold("12", nullptr), 12);
  EXPECT_EQ(errno, EDOM);
}

TEST(ArchStrto, OutOfRangeFloatsLeaveTheFiniteRange) {
  const struct {
    const char *text;
    bool positive;
  } cases[] = {{"1e5000", true}, {"-1e5000", false}, {"1e99999", true}, {"-1e99999", false},
               {"2e4932", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char *end = nullptr;
    errno = 0;
    const long double v = arch_strtold(c.text, &end);
    // Both routes to overflow land here. An exponent past the bounds returns infinity directly,
    // while 1e5000 and 2e4932 stay within the bounds and overflow inside the scaling.
    EXPECT_TRUE(c.positive ? v > LDBL_MAX : v < -LDBL_MAX);
    EXPECT_EQ(end, c.text + strlen(c.text));
    EXPECT_EQ(errno, ERANGE);
  }
  // Texts near the largest finite long double and the smallest normal one
  // still fit (the scaling rounds at each step, so not always to the last bit).
  errno = 0;
  const long double near_max = arch_strtold("1.18973149535723176e+4932", nullptr);
  EXPECT_LE(near_max, LDBL_MAX);
  EXPECT_GT(near_max, LDBL_MAX * 0.999999L);
  EXPECT_EQ(errno, 0);
  EXPECT_GT(arch_strtold("3.4e-4932", nullptr), 0);
  EXPECT_EQ(errno, 0);
}

TEST(ArchStrto, LongDigitStringsStayFinite) {
  // A mantissa longer than the long double range must not turn into inf/inf.
  std::string fraction = "0." + std::string(6000, '3');
  errno = 0;
  EXPECT_NEAR(static_cast<double>(arch_strtold(fraction.c_str(), nullptr)), 1.0 / 3, 1e-15);
  EXPECT_EQ(errno, 0);
  // Integer digits past the cap each add one to the decimal exponent, which e-6000 then cancels,
  // giving about 1.
  std::string big = "1" + std::string(6000, '0') + "e-6000";
  EXPECT_NEAR(static_cast<double>(arch_strtold(big.c_str(), nullptr)), 1.0, 1e-12);
}

TEST(ArchStrto, NarrowingWrappersRound) {
  char *end = nullptr;
  EXPECT_EQ(arch_strtod("0.1", &end), 0.1);
  EXPECT_EQ(*end, '\0');
  EXPECT_EQ(arch_strtof("0.1", nullptr), 0.1f);
  errno = 0;
  // 1e39 is finite as a long double and becomes infinite only in the cast to float, which sets no
  // errno.
  EXPECT_TRUE(std::isinf(arch_strtof("1e39", nullptr)));
  EXPECT_EQ(errno, 0);
}

}  // namespace
