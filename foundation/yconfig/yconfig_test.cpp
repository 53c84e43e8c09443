/*
 * Tests the yconfig API against YAML texts and fixture files: loading and its error reports, path
 * lookup, node kinds, the classification bits of yconfig_get_datatypes, the narrowing typed
 * getters, setting, writing, dumping and the tree lock. Each test builds its tree with from_text
 * or yconfig_create and holds it in a yconfig_ptr, so yconfig_destroy runs even when an ASSERT
 * returns early. The private header is included so the lock test can reach the record's mutex
 * directly. The expected bits follow from the shown code: 0x2000 is YCONFIG_DT_STRING, 0x4000 out
 * of range, 0x1000, 0x800 and 0x400 long double, double and float, 2 char and 1 bool.
 */
#include "foundation/yconfig/yconfig.h"
#include "foundation/yconfig/yconfig_private.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Lets unique_ptr release a tree through yconfig_destroy; a null pointer never reaches it, since
// unique_ptr skips the deleter for null.
struct yconfig_deleter {
  void operator()(yconfig *c) const { yconfig_destroy(c); }
};
using yconfig_ptr = std::unique_ptr<yconfig, yconfig_deleter>;

// The text is passed with its length, so embedded NULs and texts without a terminator go to the
// parser as they are; a parse failure yields an empty pointer.
yconfig_ptr from_text(const std::string &text) {
  return yconfig_ptr(yconfig_create_from_yaml(text.data(), text.size()));
}

// YCONFIG_TESTDATA is a directory path supplied by the build; the name is appended after a slash.
std::string testdata(const char *name) { return std::string(YCONFIG_TESTDATA "/") + name; }

// ---- the router configuration fixture ----

class RouterFixture : public testing::Test {
 protected:
  void SetUp() override {
    // Set to a value no call produces, so the check below proves yconfig_create clears errno on
    // success instead of merely leaving it alone.
    errno = -1;
    config.reset(yconfig_create(testdata("router.yaml").c_str()));
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(errno, 0);
  }
  yconfig_ptr config;
};

// One expectation per path: kind is what yconfig_type answers, text is what yconfig_get answers
// (null for mappings, sequences and missing paths), length is what yconfig_length answers (-1 for
// scalars and missing paths).
struct path_case {
  const char *path;
  int32_t kind;
  const char *text;  // scalars only
  int32_t length;    // sequences and mappings; -1 otherwise
};

// Every key a router configuration may hold, with the value in the fixture.
const path_case kRouterKeys[] = {
    {"/version", YCONFIG_TYPE_STR, "2", -1},
    {"/router", YCONFIG_TYPE_MAPPING, nullptr, 4},
    {"/router/name", YCONFIG_TYPE_STR, "router-west", -1},
    {"/router/network", YCONFIG_TYPE_MAPPING, nullptr, 8},
    {"/router/network/interface", YCONFIG_TYPE_STR, "auto", -1},
    {"/router/network/public_address", YCONFIG_TYPE_STR, "Private", -1},
    {"/router/network/enable_compression", YCONFIG_TYPE_STR, "true", -1},
    {"/router/network/enable_E2E_routing", YCONFIG_TYPE_STR, "FALSE", -1},
    {"/router/network/busypoll", YCONFIG_TYPE_STR, "False", -1},
    {"/router/network/tx_limit", YCONFIG_TYPE_STR, "0x3B9ACA00", -1},
    {"/router/network/domain_filter", YCONFIG_TYPE_SEQUENCE, nullptr, 4},
    {"/router/network/domain_filter[2]", YCONFIG_TYPE_STR, "010", -1},
    {"/router/network/channels", YCONFIG_TYPE_MAPPING, nullptr, 2},
    {"/router/network/channels/non_secure", YCONFIG_TYPE_MAPPING, nullptr, 2},
    {"/router/network/channels/non_secure/enabled", YCONFIG_TYPE_STR, "true", -1},
    {"/router/network/channels/non_secure/port", YCONFIG_TYPE_STR, "7200", -1},
    {"/router/network/channels/secure", YCONFIG_TYPE_MAPPING, nullptr, 4},
    {"/router/network/channels/secure/enabled", YCONFIG_TYPE_STR, "TRUE", -1},
    {"/router/network/channels/secure/port", YCONFIG_TYPE_STR, "0x1C21", -1},
    {"/router/network/channels/secure/transport_security", YCONFIG_TYPE_MAPPING, nullptr, 2},
    {"/router/network/channels/secure/transport_security/method", YCONFIG_TYPE_STR, "dtls-psk",
     -1},
    {"/router/network/channels/secure/transport_security/material", YCONFIG_TYPE_MAPPING, nullptr,
     1},
    {"/router/network/channels/secure/transport_security/material/key", YCONFIG_TYPE_STR,
     "6b6579206f66207468652077657374", -1},
    {"/router/network/channels/secure/passphrase_set", YCONFIG_TYPE_SEQUENCE, nullptr, 2},
    {"/router/network/channels/secure/passphrase_set[1]", YCONFIG_TYPE_STR, "second: phrase", -1},
    {"/router/logging", YCONFIG_TYPE_MAPPING, nullptr, 1},
    {"/router/logging/level", YCONFIG_TYPE_STR, "Info", -1},
    {"/router/priority", YCONFIG_TYPE_MAPPING, nullptr, 2},
    {"/router/priority/type", YCONFIG_TYPE_STR, "by_topic_name", -1},
    {"/router/priority/levels", YCONFIG_TYPE_SEQUENCE, nullptr, 3},
    {"/router/priority/levels[0]", YCONFIG_TYPE_MAPPING, nullptr, 2},
    {"/router/priority/levels[0]/patterns", YCONFIG_TYPE_SEQUENCE, nullptr, 2},
    {"/router/priority/levels[0]/patterns[1]", YCONFIG_TYPE_STR, "rt/estop", -1},
    {"/router/priority/levels[1]/patterns[0]", YCONFIG_TYPE_STR, "rt/telemetry/*", -1},
    {"/router/priority/levels[2]/patterns", YCONFIG_TYPE_SEQUENCE, nullptr, 0},
    {"/router/priority/levels[1]/rate", YCONFIG_TYPE_STR, "030", -1},
    {"/bridging", YCONFIG_TYPE_SEQUENCE, nullptr, 2},
    {"/bridging[0]/type", YCONFIG_TYPE_STR, "non-secure", -1},
    {"/bridging[0]/name", YCONFIG_TYPE_STR, "router-east", -1},
    {"/bridging[0]/addr", YCONFIG_TYPE_STR, "192.0.2.10", -1},
    {"/bridging[0]/port", YCONFIG_TYPE_STR, "7200", -1},
    {"/bridging[1]/type", YCONFIG_TYPE_STR, "Secure", -1},
    {"/bridging[1]/transport_security", YCONFIG_TYPE_MAPPING, nullptr, 2},
    {"/bridging[1]/transport_security/method", YCONFIG_TYPE_STR, "DTLS-PSK", -1},
    {"/bridging[1]/transport_security/material", YCONFIG_TYPE_MAPPING, nullptr, 1},
    {"/bridging[1]/transport_security/material/key", YCONFIG_TYPE_STR,
     "0123456789abcdef0123456789abcdef", -1},
    {"/bridging[1]/passphrase", YCONFIG_TYPE_STR, "open sesame", -1},
    // Missing paths and paths of the wrong kind.
    {"/bridging[2]/name", YCONFIG_TYPE_NONE, nullptr, -1},
    {"/bridging[0]/transport_security", YCONFIG_TYPE_NONE, nullptr, -1},
    {"/bridging/name", YCONFIG_TYPE_NONE, nullptr, -1},
    {"/router[0]/name", YCONFIG_TYPE_NONE, nullptr, -1},
    {"/router/name/first", YCONFIG_TYPE_NONE, nullptr, -1},
    {"/router/priority/levels[3]/rate", YCONFIG_TYPE_NONE, nullptr, -1},
    {"/router/network/channels/secure/passphrase_set[2]", YCONFIG_TYPE_NONE, nullptr, -1},
    {"/router/Name", YCONFIG_TYPE_NONE, nullptr, -1},
    {"/routers", YCONFIG_TYPE_NONE, nullptr, -1},
};

// Checks all three queries for every path, so a mapping or sequence must give no text and a scalar
// no length; the missing cases include a differently cased key ("/router/Name"), so lookup is
// case-sensitive.
TEST_F(RouterFixture, EveryKeyResolves) {
  for (const auto &c : kRouterKeys) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(yconfig_type(config.get(), c.path), c.kind);
    EXPECT_EQ(yconfig_length(config.get(), c.path), c.length);
    const char *text = yconfig_get(config.get(), c.path);
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr);
    } else {
      EXPECT_STREQ(text, c.text);
    }
  }
}

TEST_F(RouterFixture, TypedValuesAsTheConfigurationReadsThem) {
  yconfig *y = config.get();
  EXPECT_TRUE(yconfig_get_bool(y, "/router/network/enable_compression"));
  EXPECT_FALSE(yconfig_get_bool(y, "/router/network/enable_E2E_routing"));
  EXPECT_TRUE(yconfig_get_bool(y, "/router/network/channels/secure/enabled"));
  // Base 0 parsing reads the 0x prefix: 0x3B9ACA00 is 1000000000.
  EXPECT_EQ(yconfig_get_uint64(y, "/router/network/tx_limit"), 1000000000u);
  EXPECT_EQ(yconfig_get_uint32(y, "/router/network/domain_filter[2]"), 8u);
  EXPECT_EQ(yconfig_get_uint32(y, "/router/network/domain_filter[3]"), 232u);
  // The fixture's 0x1C21 is 7201, which fits 16 bits unchanged.
  EXPECT_EQ(yconfig_get_uint16(y, "/router/network/channels/secure/port"), 7201);
  EXPECT_EQ(yconfig_get_int32(y, "/router/priority/levels[1]/rate"), 24);  // octal
  EXPECT_EQ(yconfig_get_uint16(y, "/bridging[1]/port"), 7201);
}

// yconfig_key indexes the pairs of a mapping in the order the file lists them; past the end,
// negative, a sequence or a scalar all give null.
TEST_F(RouterFixture, MappingKeysInFileOrder) {
  const char *keys[] = {"type", "name", "addr", "port", "transport_security", "passphrase"};
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_STREQ(yconfig_key(config.get(), "/bridging[1]", i), keys[i]);
  }
  EXPECT_EQ(yconfig_key(config.get(), "/bridging[1]", 6), nullptr);
  EXPECT_EQ(yconfig_key(config.get(), "/bridging[1]", -1), nullptr);
  EXPECT_EQ(yconfig_key(config.get(), "/bridging", 0), nullptr);
  EXPECT_EQ(yconfig_key(config.get(), "/version", 0), nullptr);
}

// Trace of tx_limit: 0x3B9ACA00 is 1000000000, above UINT16_MAX and not above INT32_MAX, so
// integer_types returns 0x23C0; the test expects no floating bits for hex texts. The non-secure
// port 7200 gets 0x23F0 plus the three floating bits 0x1C00, giving 0x3FF0; "/version" is the
// single digit "2", which takes the 0x3FFE branch.
TEST_F(RouterFixture, ClassifiesConfigurationValues) {
  const struct {
    const char *path;
    uint32_t bits;
  } cases[] = {
      {"/router/network/enable_E2E_routing", 0x2001},
      {"/router/network/busypoll", 0x2001},
      {"/router/network/tx_limit", 0x23C0},
      {"/router/network/domain_filter[2]", 0x3FFC},  // octal 8, also the decimal float 10
      {"/router/network/channels/secure/port", 0x23F0},
      {"/router/network/channels/non_secure/port", 0x3FF0},
      {"/version", 0x3FFE},
      {"/router/name", 0x2000},
      {"/router", 0},
      {"/missing", 0},
  };
  // A mapping and a missing path both have no scalar text, so both classify as 0.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(yconfig_get_datatypes(config.get(), c.path), c.bits);
  }
}

// ---- paths ----

TEST(YconfigPath, Syntax) {
  // A flow mapping whose keys contain a hyphen, a space and a dot, then a second "a" and an
  // upper-case "A", to probe the path grammar and duplicate handling.
  auto y = from_text("a: {b: [x, y], c-d_9: z, \"e f\": 1, g.h: 2}\na: second\nA: upper\n");
  ASSERT_NE(y, nullptr);
  const struct {
    const char *path;
    const char *text;
  } cases[] = {
      {"/a/b[1]", "y"},   {"/a/b[01]", "y"},    {"/a/c-d_9", "z"}, {"/A", "upper"},
      {"/a/b[2]", nullptr}, {"/a/", nullptr},   {"/a.b", nullptr}, {"a/b", nullptr},
      {"/a/b[x]", nullptr}, {"/a/b[]", nullptr}, {"/a/b[1", nullptr}, {"/a/b[1]x", nullptr},
      {"/a/b[1]/", nullptr}, {"/a[0]", nullptr}, {"/", nullptr},    {"", nullptr},
      {"//a", nullptr},     {"/a//b", nullptr}, {"/a/e f", nullptr}, {"/a/g.h", nullptr},
      {"/a/b[99999999999999999999999999]", nullptr}, {nullptr, nullptr},
  };
  // A path expected to fail must fail for both yconfig_get and yconfig_type; among them are keys
  // that exist ("e f", "g.h") but that the path syntax cannot name, and an index too large for any
  // integer.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    if (c.text == nullptr) {
      EXPECT_EQ(yconfig_get(y.get(), c.path), nullptr);
      EXPECT_EQ(yconfig_type(y.get(), c.path), YCONFIG_TYPE_NONE);
    } else {
      EXPECT_STREQ(yconfig_get(y.get(), c.path), c.text);
    }
  }
  // The first of two equal keys wins.
  EXPECT_EQ(yconfig_type(y.get(), "/a"), YCONFIG_TYPE_MAPPING);
  // The first "a" has four pairs: b, c-d_9, "e f" and g.h.
  EXPECT_EQ(yconfig_length(y.get(), "/a"), 4);
  EXPECT_EQ(yconfig_length(y.get(), "/a/b"), 2);
  EXPECT_EQ(yconfig_length(y.get(), "/a/b[1]"), -1);
  EXPECT_EQ(yconfig_length(y.get(), "/nothing"), -1);
  // The key a path cannot spell is still reachable by index.
  EXPECT_STREQ(yconfig_key(y.get(), "/a", 2), "e f");
}

// Sequences, plain scalars, empty text and comment-only text all load, but with no mapping at the
// root every path misses: no kind, length -1, classification 0.
TEST(YconfigPath, RootMustBeAMapping) {
  for (const char *text : {"[a, b]", "just text", "", "# only a comment\n"}) {
    SCOPED_TRACE(text);
    auto y = from_text(text);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(yconfig_type(y.get(), "/a"), YCONFIG_TYPE_NONE);
    EXPECT_EQ(yconfig_length(y.get(), "/a"), -1);
    EXPECT_EQ(yconfig_get_datatypes(y.get(), "/a"), 0u);
  }
}

TEST(YconfigPath, AliasesResolveToTheirAnchor) {
  // The alias copy names the anchored mapping, so paths continue through it.
  auto y = from_text("base: &b {port: 7200}\ncopy: *b\n");
  ASSERT_NE(y, nullptr);
  EXPECT_STREQ(yconfig_get(y.get(), "/copy/port"), "7200");
}

// Kinds come from explicit tags only: untagged "5" is a string, not an integer, and an unknown
// local tag and !!null give no kind.
TEST(YconfigKinds, ScalarTags) {
  auto y = from_text(
      "plain: 5\nquoted: '5'\nb: !!bool yes\ns: !!str 5\ni: !!int 5\nf: !!float 1.5\n"
      "t: !!timestamp 2001-12-14\nbin: !!binary aGk=\nown: !mine x\nnull: !!null ~\n");
  ASSERT_NE(y, nullptr);
  const struct {
    const char *path;
    int32_t kind;
  } cases[] = {
      {"/plain", YCONFIG_TYPE_STR},  {"/quoted", YCONFIG_TYPE_STR},
      {"/b", YCONFIG_TYPE_BOOL},     {"/s", YCONFIG_TYPE_STR},
      {"/i", YCONFIG_TYPE_INT},      {"/f", YCONFIG_TYPE_FLOAT},
      {"/t", YCONFIG_TYPE_TIMESTAMP}, {"/bin", YCONFIG_TYPE_BINARY},
      {"/own", YCONFIG_TYPE_NONE},   {"/null", YCONFIG_TYPE_NONE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(yconfig_type(y.get(), c.path), c.kind);
  }
}

// ---- values ----

// Each case sets the text into one scalar and reads it back.
class YconfigValue : public testing::Test {
 protected:
  // Every value case starts from a tree with one scalar at "/v" and replaces its text.
  void SetUp() override {
    config = from_text("v: x\n");
    ASSERT_NE(config, nullptr);
  }
  // ASSERT inside a helper only returns from the helper, so a failed set is reported but the
  // caller's loop goes on.
  void put(const char *text) { ASSERT_TRUE(yconfig_set(config.get(), "/v", text)); }
  yconfig_ptr config;
};

// Traces: "300" is above UINT8_MAX and fits INT16_MAX, so 0x23F0 | 0x1C00 = 0x3FF0; "-5" gives
// 0x2154 | 0x1C00 = 0x3D54. "09" stops the base 0 integer parse at the 9, leaving only string plus
// the floats of decimal 9: 0x3C00. "18446744073709551616" overflows with ERANGE and returns 0x6000
// before any float parse. "1e-5000" underflows even long double to 0 with ERANGE, so holds fails:
// 0x2000 | 0x4000. A single space is one character and takes the char branch; three spaces are
// blank.
TEST_F(YconfigValue, Datatypes) {
  const struct {
    const char *text;
    uint32_t bits;
  } cases[] = {
      {"8", 0x3FFE},
      {"x", 0x2002},
      {" ", 0x2002},
      {"", 0x2000},
      {"   ", 0x2000},
      {"true", 0x2001},
      {"TRUE", 0x2001},
      {"fAlSe", 0x2001},
      {"yes", 0x2000},
      {"abc", 0x2000},
      {"300", 0x3FF0},
      {"127", 0x3FFC},
      {"128", 0x3FF8},
      {"256", 0x3FF0},
      {"32768", 0x3FE0},
      {"65536", 0x3FC0},
      {"2147483648", 0x3F80},
      {"4294967296", 0x3F00},
      {"9223372036854775808", 0x3E00},
      {"18446744073709551615", 0x3E00},
      {"18446744073709551616", 0x6000},
      {"-5", 0x3D54},
      {"-129", 0x3D50},
      {"-32769", 0x3D40},
      {"-2147483649", 0x3D00},
      {"-9223372036854775808", 0x3D00},
      {"-9223372036854775809", 0x6000},
      {"  42  ", 0x3FFC},
      {"+7", 0x3FFC},
      {"0x10", 0x23FC},
      {"0X1f90", 0x23F0},
      {"010", 0x3FFC},
      {"09", 0x3C00},  // no octal integer, but a decimal float
      {"12abc", 0x2000},
      {"1.5", 0x3C00},
      {"-2.5e-3", 0x3C00},
      {"5.", 0x3C00},
      {"1e39", 0x3800},
      {"1e309", 0x3000},
      {"1e-400", 0x3C00},  // double and float underflow to 0 without an error
      {"1e5000", 0x6000},
      {"-1e5000", 0x6000},
      {"1e-5000", 0x6000},
      {"1e-99999", 0x6000},
      {"inf", 0x2000},
      {"nan", 0x2000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
    put(c.text);
    // A stale errno from the caller must not change the answer; yconfig_get_datatypes clears errno
    // before each parse it checks.
    errno = EDOM;
    EXPECT_EQ(yconfig_get_datatypes(config.get(), "/v"), c.bits);
  }
}

// Each row gives one column per width; the uint8 check reuses the int8 column and the int16 check
// the uint16 column through casts, since they share the low bits. 70000 is 0x11170: 16 bits keep
// 0x1170 = 4464, 8 bits keep 0x70. 0x1F90 is 8080, whose low byte 0x90 is -112 as int8; "200" as
// int8 is 200 - 256 = -56. "-1" read unsigned is UINT64_MAX, so 0xFFFF at 16 bits.
TEST_F(YconfigValue, TypedGetters) {
  yconfig *y = config.get();
  const struct {
    const char *text;
    bool b;
    int8_t i8;
    uint16_t u16;
    int64_t i64;
    uint64_t u64;
    double d;
  } cases[] = {
      {"True", true, 0, 0, 0, 0, 0},
      {"yes", false, 0, 0, 0, 0, 0},
      {"1", false, 1, 1, 1, 1, 1},
      {"on", false, 0, 0, 0, 0, 0},
      {"70000", false, 0x70, 4464, 70000, 70000, 70000},
      {"0x1F90", false, -112, 8080, 8080, 8080, 0},
      {"010", false, 8, 8, 8, 8, 10},
      {"12abc", false, 12, 12, 12, 12, 12},
      {"200", false, -56, 200, 200, 200, 200},
      {"-1", false, -1, 0xFFFF, -1, UINT64_MAX, -1},
      {"2.75", false, 2, 2, 2, 2, 2.75},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
    put(c.text);
    // Only a case-insensitive "true" is true; "yes", "on" and "1" are false.
    EXPECT_EQ(yconfig_get_bool(y, "/v"), c.b);
    EXPECT_EQ(yconfig_get_int8(y, "/v"), c.i8);
    EXPECT_EQ(yconfig_get_uint8(y, "/v"), static_cast<uint8_t>(c.i8));
    EXPECT_EQ(yconfig_get_uint16(y, "/v"), c.u16);
    EXPECT_EQ(yconfig_get_int16(y, "/v"), static_cast<int16_t>(c.u16));
    EXPECT_EQ(yconfig_get_int32(y, "/v"), static_cast<int32_t>(c.i64));
    EXPECT_EQ(yconfig_get_uint32(y, "/v"), static_cast<uint32_t>(c.u64));
    EXPECT_EQ(yconfig_get_int64(y, "/v"), c.i64);
    EXPECT_EQ(yconfig_get_uint64(y, "/v"), c.u64);
    EXPECT_EQ(yconfig_get_double(y, "/v"), c.d);
    EXPECT_EQ(yconfig_get_float(y, "/v"), static_cast<float>(c.d));
    EXPECT_EQ(yconfig_get_ldouble(y, "/v"), static_cast<long double>(c.d));
    // The char getter returns the first byte of the text whatever follows it.
    EXPECT_EQ(yconfig_get_char(y, "/v"), c.text[0]);
  }
  // The empty text's first byte is its terminator, so the char getter answers 0.
  put("");
  EXPECT_EQ(yconfig_get_char(y, "/v"), 0);
}

// A missing key, the root path, a null path and a null tree all answer false or zero, since each
// getter returns 0 when yconfig_scalar_text gives null.
TEST_F(YconfigValue, GettersWithoutAScalarAnswerZero) {
  for (const char *path : {"/w", "/", static_cast<const char *>(nullptr)}) {
    EXPECT_FALSE(yconfig_get_bool(config.get(), path));
    EXPECT_EQ(yconfig_get_char(config.get(), path), 0);
    EXPECT_EQ(yconfig_get_uint64(config.get(), path), 0u);
    EXPECT_EQ(yconfig_get_ldouble(config.get(), path), 0);
  }
  EXPECT_EQ(yconfig_get_int32(nullptr, "/v"), 0);
  EXPECT_EQ(yconfig_get_datatypes(nullptr, "/v"), 0u);
}

// yconfig_set replaces only an existing scalar and refuses a null value; a refused set leaves the
// old text in place.
TEST_F(YconfigValue, SetRefusesWhatIsNoScalar) {
  auto y = from_text("m: {k: v}\ns: [a]\n");
  ASSERT_NE(y, nullptr);
  EXPECT_FALSE(yconfig_set(y.get(), "/m", "x"));
  EXPECT_FALSE(yconfig_set(y.get(), "/s", "x"));
  EXPECT_FALSE(yconfig_set(y.get(), "/none", "x"));
  EXPECT_FALSE(yconfig_set(y.get(), "/m/k", nullptr));
  EXPECT_STREQ(yconfig_get(y.get(), "/m/k"), "v");
}

// ---- writing and printing ----

std::string read_all(FILE *f) {
  std::string out;
  // The stream was just written, so its position is at the end; reading starts again from the
  // beginning.
  rewind(f);
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

// The set text contains ": ", which the written YAML must quote for the reparsed value to be the
// same string; the custom tag survives as an untyped scalar with text "v".
TEST(YconfigWrite, RoundTripsAnEditedDocument) {
  auto y = from_text("%YAML 1.1\n%TAG !e! tag:example.com,2024:\n---\n"
                     "name: 'old'\nports: [7200, 7201]\nown: !e!x v\n");
  ASSERT_NE(y, nullptr);
  ASSERT_TRUE(yconfig_set(y.get(), "/name", "new: value"));
  EXPECT_EQ(yconfig_type(y.get(), "/name"), YCONFIG_TYPE_STR);
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(yconfig_write(y.get(), f));
  // The document went to the stream; nothing is left to query.
  EXPECT_EQ(yconfig_get(y.get(), "/ports[0]"), nullptr);
  EXPECT_EQ(yconfig_length(y.get(), "/ports"), -1);
  const std::string written = read_all(f);
  fclose(f);
  auto again = from_text(written);
  ASSERT_NE(again, nullptr) << written;
  EXPECT_STREQ(yconfig_get(again.get(), "/name"), "new: value");
  EXPECT_STREQ(yconfig_get(again.get(), "/ports[1]"), "7201");
  EXPECT_EQ(yconfig_type(again.get(), "/own"), YCONFIG_TYPE_NONE);
  EXPECT_STREQ(yconfig_get(again.get(), "/own"), "v");
}

TEST(YconfigWrite, FailsOnAStreamThatRefusesWrites) {
  auto y = from_text("a: [1, 2]\n");
  ASSERT_NE(y, nullptr);
  // A read-only stream makes every write fail, so yconfig_write returns false; the document is
  // consumed all the same, as the type check after it shows.
  FILE *f = fopen("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(yconfig_write(y.get(), f));
  fclose(f);
  EXPECT_EQ(yconfig_type(y.get(), "/a"), YCONFIG_TYPE_NONE);
  EXPECT_FALSE(yconfig_write(y.get(), nullptr));
}

TEST(YconfigWrite, EmptyDocument) {
  auto y = from_text("");
  ASSERT_NE(y, nullptr);
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(yconfig_write(y.get(), f));
  fclose(f);
}

// Runs yconfig_dump with standard output sent to a temporary file.
std::string dump_of(yconfig *y) {
  // Output buffered before the switch must reach the real standard output, not the temporary file.
  fflush(stdout);
  FILE *f = tmpfile();
  // Keeps the real standard output so it can be restored after the dump.
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(f), STDOUT_FILENO);
  yconfig_dump(y);
  // The dump's buffered output must be flushed into the file while descriptor 1 still points
  // there.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out = read_all(f);
  fclose(f);
  return out;
}

TEST(YconfigDump, PrintsTheTree) {
  auto y = from_text("a: {b: [x, y]}\nc: z\n");
  ASSERT_NE(y, nullptr);
  // Keys and [index] lines are indented one tab per level, and scalars are quoted one tab deeper
  // than their key or index; an empty document prints nothing.
  EXPECT_EQ(dump_of(y.get()),
            "a:\n\tb:\n\t\t[0]\n\t\t\t\"x\"\n\t\t[1]\n\t\t\t\"y\"\n\n\nc:\n\t\"z\"\n");
  auto empty = from_text("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(dump_of(empty.get()), "");
}

TEST(YconfigDump, SelfReferenceEnds) {
  // The alias refers to the sequence that contains it, so a recursive dump could not end.
  auto y = from_text("a: &x [1, *x]\n");
  ASSERT_NE(y, nullptr);  // libyaml registers the anchor before the sequence's items
  // The alias item prints its [1] line and nothing beneath it, which is how the dump stops the
  // cycle.
  EXPECT_EQ(dump_of(y.get()), "a:\n\t[0]\n\t\t\"1\"\n\t[1]\n\n\n");
}

// ---- loading ----

TEST(YconfigLoad, MalformedTextFailsCleanly) {
  // Quoting, indentation, tab, unclosed flow, undefined alias, mixed root kinds and bad bytes:
  // each must fail with YCONFIG_ERR_PARSE rather than produce a partial tree.
  const std::string cases[] = {
      "name: 'unterminated\n",
      "name: \"unterminated\n",
      "a:\n  b: 1\n c: 2\n",
      "a:\n\tb: 1\n",
      "a: [1, 2\n",
      "a: {b: 1\n",
      "a: *missing\n",
      "- a\nb: c\n",
      std::string("\x00\xff\xfe\x01garbage\x80", 10),
      "\xc3\x28: bad utf-8\n",
  };
  for (const auto &text : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << text << "\"");
    errno = 0;
    EXPECT_EQ(yconfig_create_from_yaml(text.data(), text.size()), nullptr);
    EXPECT_EQ(errno, YCONFIG_ERR_PARSE);
  }
  errno = 0;
  // A null text is a caller error, reported as EINVAL rather than as a parse failure.
  EXPECT_EQ(yconfig_create_from_yaml(nullptr, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(YconfigLoad, Files) {
  errno = 0;
  EXPECT_EQ(yconfig_create(testdata("no-such-file.yaml").c_str()), nullptr);
  EXPECT_EQ(errno, YCONFIG_ERR_OPEN);
  errno = 0;
  // A null path is reported like a file that cannot be opened.
  EXPECT_EQ(yconfig_create(nullptr), nullptr);
  EXPECT_EQ(errno, YCONFIG_ERR_OPEN);
  errno = 0;
  // A directory opens for reading; its first read fails, which the parser
  // reports as a text that is no document.
  EXPECT_EQ(yconfig_create(YCONFIG_TESTDATA), nullptr);
  EXPECT_EQ(errno, YCONFIG_ERR_PARSE);

  char name[] = "/tmp/yconfig_test_XXXXXX";
  // mkstemp creates an empty file, which must load as a tree with no root.
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  // As in the fixture, -1 shows that a successful load resets errno.
  errno = -1;
  yconfig_ptr empty(yconfig_create(name));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(yconfig_type(empty.get(), "/router"), YCONFIG_TYPE_NONE);
  EXPECT_EQ(yconfig_get(empty.get(), "/router"), nullptr);

  // The same file is rewritten with an unclosed quote, so the second load fails by parsing, not by
  // opening.
  FILE *f = fopen(name, "w");
  ASSERT_NE(f, nullptr);
  fputs("a: 'open\n", f);
  fclose(f);
  errno = 0;
  EXPECT_EQ(yconfig_create(name), nullptr);
  EXPECT_EQ(errno, YCONFIG_ERR_PARSE);
  unlink(name);
}

// What a failed load tells its caller: the parser's own position and
// words for a YAML fault, decoding faults placed by line from their offset.
TEST(YconfigLoad, ExplainsAYamlFault) {
  const struct {
    const char *what;
    std::string text;
    size_t line, column;
    const char *reason;
  } cases[] = {
      {"indentation", "a:\n  b: 1\n c: 2\n", 3, 2,
       "did not find expected key (while parsing a block mapping at line 1, column 1)"},
      {"unclosed quote", "a: 1\nb: 'open\n", 3, 1,
       "found unexpected end of stream (while scanning a quoted scalar at line 2, column 4)"},
      {"tab", "a:\n\tb: 1\n", 2, 1,
       "found character that cannot start any token (while scanning for the next token at line 2, column 1)"},
      {"undefined alias", "a: 1\nb: *missing\n", 2, 4, "found undefined alias"},
      {"bad utf-8 on line 3", "a: 1\nb: 2\nc: r\xe9\nd: 4\n", 3, 6, "invalid trailing UTF-8 octet"},
      {"utf-8 cut at the end", "a: 1\nb: r\xe9\n", 2, 5, "incomplete UTF-8 octet sequence"},
      {"control character", "a: 1\nb: x\x01y\n", 2, 5, "control characters are not allowed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    yconfig_error error;
    // Filling with a byte pattern means a field the load leaves untouched would fail the equality
    // checks below.
    memset(&error, 0x5A, sizeof error);  // every field must be written
    EXPECT_EQ(yconfig_create_from_yaml_explained(c.text.data(), c.text.size(), &error), nullptr);
    EXPECT_EQ(errno, YCONFIG_ERR_PARSE);
    EXPECT_EQ(error.code, YCONFIG_ERR_PARSE);
    EXPECT_EQ(error.system_error, 0);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.column, c.column);
    EXPECT_STREQ(error.reason, c.reason);

    // Read from a file, the same fault is placed the same way.
    char name[] = "/tmp/yconfig_test_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // The exact bytes go to the file, so file and text loads see identical input and must place
    // the fault at the same line and column.
    ASSERT_EQ(write(fd, c.text.data(), c.text.size()), static_cast<ssize_t>(c.text.size()));
    close(fd);
    yconfig_error from_file;
    EXPECT_EQ(yconfig_create_explained(name, &from_file), nullptr);
    EXPECT_EQ(from_file.line, c.line);
    EXPECT_EQ(from_file.column, c.column);
    EXPECT_STREQ(from_file.reason, c.reason);
    unlink(name);
  }
}

// A file that cannot be opened reports the system's ENOENT along with YCONFIG_ERR_OPEN.
TEST(YconfigLoad, ExplainsAFileThatCannotBeRead) {
  yconfig_error error;
  EXPECT_EQ(yconfig_create_explained(testdata("no-such-file.yaml").c_str(), &error), nullptr);
  EXPECT_EQ(errno, YCONFIG_ERR_OPEN);
  EXPECT_EQ(error.code, YCONFIG_ERR_OPEN);
  EXPECT_EQ(error.system_error, ENOENT);
  // A directory opens; the read fails, and the system says why.
  EXPECT_EQ(yconfig_create_explained(YCONFIG_TESTDATA, &error), nullptr);
  EXPECT_EQ(errno, YCONFIG_ERR_PARSE);
  EXPECT_EQ(error.code, YCONFIG_ERR_PARSE);
  // A read failure has no YAML position, so line is 0 and reason empty.
  EXPECT_EQ(error.system_error, EISDIR);
  EXPECT_EQ(error.line, 0u);
  EXPECT_STREQ(error.reason, "");

  yconfig_ptr ok(yconfig_create_explained(testdata("router.yaml").c_str(), &error));
  ASSERT_NE(ok, nullptr);
  // A successful explained load clears both codes in the error record.
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.system_error, 0);
}

TEST(YconfigKeys, PairKeysWithTheirLines) {
  auto y = from_text("a: 1\nb:\n  c: 2\n  ? [x]\n  : 3\n  c: 4\n");
  ASSERT_NE(y, nullptr);
  const char *key = "unset";
  size_t line = 0;
  // "" is the root, which no ordinary path can name.
  ASSERT_TRUE(yconfig_pair_key(y.get(), "", 1, &key, &line));
  EXPECT_STREQ(key, "b");
  EXPECT_EQ(line, 2u);
  ASSERT_TRUE(yconfig_pair_key(y.get(), "/b", 2, &key, &line));
  EXPECT_STREQ(key, "c");
  EXPECT_EQ(line, 6u);
  ASSERT_TRUE(yconfig_pair_key(y.get(), "/b", 1, &key, &line));
  EXPECT_EQ(key, nullptr);  // a sequence as key
  EXPECT_EQ(line, 4u);
  // Index 3 is past b's three pairs; a negative index, a scalar, the invalid path "/" and a root
  // that is a sequence all fail.
  EXPECT_FALSE(yconfig_pair_key(y.get(), "/b", 3, &key, &line));
  EXPECT_FALSE(yconfig_pair_key(y.get(), "/b", -1, &key, &line));
  EXPECT_FALSE(yconfig_pair_key(y.get(), "/a", 0, &key, &line));
  EXPECT_FALSE(yconfig_pair_key(y.get(), "/", 0, &key, &line));
  auto list = from_text("- a\n");
  EXPECT_FALSE(yconfig_pair_key(list.get(), "", 0, &key, &line));
}

TEST(YconfigLoad, FuzzSeedsAreConfigurations) {
  // The seed files are full router configurations, each with a network mapping and a logging
  // level.
  for (const char *seed : {"minimal.yaml", "secure_bridges.yaml", "anchors.yaml"}) {
    SCOPED_TRACE(seed);
    yconfig_ptr y(yconfig_create((std::string(YCONFIG_FUZZ_SEEDS "/") + seed).c_str()));
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(yconfig_type(y.get(), "/router/network"), YCONFIG_TYPE_MAPPING);
    EXPECT_NE(yconfig_get(y.get(), "/router/logging/level"), nullptr);
  }
}

TEST(YconfigLoad, OnlyTheFirstDocument) {
  // The text holds two documents; only the first is loaded.
  auto y = from_text("a: 1\n---\nb: 2\n");
  ASSERT_NE(y, nullptr);
  EXPECT_STREQ(yconfig_get(y.get(), "/a"), "1");
  EXPECT_EQ(yconfig_get(y.get(), "/b"), nullptr);
}

TEST(YconfigLoad, TextNeedNotEndInNul) {
  const char text[] = "a: 12345";
  // The length 6 covers "a: 123", so the parser never sees the remaining digits.
  auto y = yconfig_ptr(yconfig_create_from_yaml(text, 6));
  ASSERT_NE(y, nullptr);
  EXPECT_STREQ(yconfig_get(y.get(), "/a"), "123");
}

// The lock is what keeps a watcher's reload out while a user queries: held
// by one thread, another cannot take it until it is released.
TEST(YconfigLock, ExcludesOtherThreadsUntilUnlocked) {
  auto y = from_text("a: 1\n");
  ASSERT_NE(y, nullptr);
  // try_lock on a std::mutex the calling thread already owns is undefined behaviour, so the probe
  // runs on a fresh thread and is joined before its answer is read.
  auto taken_elsewhere = [&] {
    bool taken = false;
    std::thread([&] {
      taken = y->lock.try_lock();
      if (taken) y->lock.unlock();
    }).join();
    return taken;
  };
  yconfig_lock(y.get());
  EXPECT_FALSE(taken_elsewhere());
  yconfig_unlock(y.get());
  EXPECT_TRUE(taken_elsewhere());
}

}  // namespace
