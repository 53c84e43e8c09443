// Priority and bridging conversion, run directly on a tree and a record
// whose router section is set by hand, so no interface is needed: each row
// gives the section text, the router-section values it depends on, the
// result, every line logged and a check of the fields that matter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "foundation/containers/ql_arraylist.h"
#include "foundation/yconfig/yconfig.h"
#include "router/conf.h"
#include "router/conf_test_util.h"

namespace {

using conf_test::LogCapture;
using Lines = std::vector<std::string>;

// Returns whatever config_copy_default gives for a zeroed record, so a failed calloc comes back as
// null and the callers' ASSERT_NE stops the test; the record is released with config_destroy.
config *new_record() {
  auto *cfg = static_cast<config *>(calloc(1, sizeof(config)));
  return config_copy_default(cfg);
}

// Reads element i through the list's own get function and casts it to a bridge; it checks no
// bounds, which is why every caller first asserts bridge_count.
const config_bridge *bridge_at(const config &cfg, uint64_t i) {
  return reinterpret_cast<const config_bridge *>(cfg.bridges->get(cfg.bridges, i));
}

// Builds a priority section with one level per rate; level i matches "p<i>*" and "q<i>", and the
// rate is pasted in as written so hex or oversized text reaches the conversion unchanged. For
// example, {"100", "50"} gives level 1 the patterns p1* and q1, which rates_100_50 checks.
std::string levels(const std::vector<const char *> &rates, const char *type = "topic_name") {
  std::string text = "router:\n  priority:\n    type: " + std::string(type) + "\n    levels:\n";
  for (size_t i = 0; i < rates.size(); ++i) {
    text += "      - patterns: [\"p" + std::to_string(i) + "*\", \"q" + std::to_string(i) + "\"]\n        rate: " +
            rates[i] + "\n";
  }
  return text;
}

// One case of config_priority. tx_limit is stored on the record before the call, ok is the
// expected return, lines are the expected log lines in order, and check runs only when it is set.
struct PriorityRow {
  const char *name;
  std::string text;
  uint64_t tx_limit;
  bool ok;
  Lines lines;
  std::function<void(const config &)> check;
};

// Lets gtest print a failing parameter by its name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const PriorityRow &row) { return os << row.name; }

// what is appended directly after "level", so callers pass "[" to open the index.
std::string rate_line(const char *what) { return std::string("F Conf  rate of priority level") + what; }
// The refusals name the rate as written, and the range.
std::string rate_path(int i, const char *value) {
  return "[/router/priority/levels[" + std::to_string(i) + "]/rate: " + value + "]";
}
// For example, (0, "101") gives "F Conf  rate of priority level[0] must not be greater than 100:
// [/router/priority/levels[0]/rate: 101]; rates are 1 to 100".
std::string rate_above_100(int i, const char *value) {
  return rate_line("[") + std::to_string(i) + "] must not be greater than 100: " + rate_path(i, value) +
         "; rates are 1 to 100";
}
// Names level i and level i-1 by their written text, so i must be at least 1.
std::string rate_not_falling(int i, const char *value, const char *previous) {
  return rate_line("[") + std::to_string(i) + "] must be less than previous level: " + rate_path(i, value) +
         " is not below " + rate_path(i - 1, previous) + "; rates fall from level to level within 1 to 100";
}

std::vector<PriorityRow> priority_rows() {
  // Rows that fail carry no check, because the test body then only expects the level count to be
  // 0. rate_beyond_32_bits uses 2^32+1, which would read as 1 if cut to 32 bits; it must still be
  // refused as above 100. not_a_mapping expects a false result with no line logged.
  return {
      {"tx_limit_0_skips_levels", levels({"10", "50", "200"}), 0, true, {},
       [](const config &c) {
         // With tx_limit 0, the levels are ignored even though 200 is out of range: the call
         // succeeds, logs nothing and leaves priority off.
         EXPECT_EQ(c.priority_enabled, 0);
         EXPECT_EQ(c.priority_level_count, 0);
       }},
      {"type_none", "router:\n  priority:\n    type: NONE\n", 1000, true, {},
       [](const config &c) { EXPECT_EQ(c.priority_enabled, 0); }},
      {"unknown_type", "router:\n  priority:\n    type: fast\n", 1000, false,
       {"F Conf  priority type specified unknown type 'fast'"}, nullptr},
      {"rates_100_50", levels({"100", "50"}), 1000, true, {},
       [](const config &c) {
         EXPECT_EQ(c.priority_enabled, 1);
         ASSERT_EQ(c.priority_level_count, 2);
         EXPECT_EQ(c.priority_levels[0].rate, 100);
         EXPECT_EQ(c.priority_levels[1].rate, 50);
         // Each share is rate * 100 / sum of rates: 100 * 100 / 150 ≈ 66.67 and 50 * 100 / 150 ≈
         // 33.33.
         EXPECT_DOUBLE_EQ(c.priority_levels[0].share, 100.0 * 100 / 150);
         EXPECT_DOUBLE_EQ(c.priority_levels[1].share, 50.0 * 100 / 150);
         ASSERT_EQ(c.priority_levels[1].pattern_count, 2);
         EXPECT_STREQ(c.priority_levels[1].patterns[0], "p1*");
         EXPECT_STREQ(c.priority_levels[1].patterns[1], "q1");
       }},
      {"by_topic_name_ten_levels",
       levels({"100", "90", "80", "70", "60", "50", "40", "30", "20", "0x0A"}, "By_Topic_Name"), 1000, true, {},
       [](const config &c) {
         // The type is matched regardless of case, and "0x0A" is read as 10; the rates sum to 550,
         // so the last share is 10 * 100 / 550 ≈ 1.82.
         ASSERT_EQ(c.priority_level_count, 10);
         EXPECT_EQ(c.priority_levels[9].rate, 10);
         EXPECT_DOUBLE_EQ(c.priority_levels[9].share, 10.0 * 100 / 550);
       }},
      {"rates_50_50", levels({"50", "50"}), 1000, false, {rate_not_falling(1, "50", "50")}, nullptr},
      {"rate_101", levels({"101", "50"}), 1000, false, {rate_above_100(0, "101")}, nullptr},
      {"rates_50_0", levels({"50", "0"}), 1000, false, {rate_line("[1] must be greater than '0': ") + rate_path(1, "0") + "; rates are 1 to 100"}, nullptr},
      {"rate_beyond_32_bits", levels({"4294967297", "1"}), 1000, false,
       {rate_above_100(0, "4294967297")}, nullptr},
      // Levels 0 to 2 hold pattern arrays when level 3 fails: freed once
      // (the sanitizer run catches a leak or a double free).
      {"failure_at_level_3", levels({"90", "80", "70", "75"}), 1000, false,
       {rate_not_falling(3, "75", "70")}, nullptr},
      {"eleven_levels_guarded", levels({"99", "90", "80", "70", "60", "50", "40", "30", "20", "10", "5"}), 1000, false,
       {"F Conf  Invalid configuration: [/router/priority/levels] size must be less than 10"}, nullptr},
      {"empty_patterns_and_long_pattern",
       "router:\n  priority:\n    type: topic_name\n    levels:\n      - patterns: []\n        rate: 2\n"
       "      - patterns: [\"" + std::string(300, 'x') + "\"]\n        rate: 1\n",
       1000, true, {},
       [](const config &c) {
         // An empty pattern list gives a level with zero patterns, and the 300-character pattern
         // is kept as its first 255 characters.
         EXPECT_EQ(c.priority_levels[0].pattern_count, 0);
         ASSERT_EQ(c.priority_levels[1].pattern_count, 1);
         EXPECT_EQ(std::string(c.priority_levels[1].patterns[0]), std::string(255, 'x'));
       }},
      {"not_a_mapping", "router:\n  priority: none\n", 1000, false, {}, nullptr},
  };
}

// Carries no state; each instance receives one PriorityRow through GetParam.
class PriorityTest : public ::testing::TestWithParam<PriorityRow> {};

// Parses the row's text, gives a default record the row's tx_limit, runs the conversion while
// capturing the log, then compares the result, the lines and the fields.
TEST_P(PriorityTest, ConvertsOrFails) {
  const PriorityRow &row = GetParam();
  yconfig *tree = yconfig_create_from_yaml(row.text.c_str(), row.text.size());
  ASSERT_NE(tree, nullptr);
  config *cfg = new_record();
  ASSERT_NE(cfg, nullptr);
  cfg->tx_limit = row.tx_limit;
  // Created after the record is built, so the compared lines hold only what config_priority logs.
  LogCapture log;
  EXPECT_EQ(config_priority(tree, cfg), row.ok);
  EXPECT_EQ(log.lines(), row.lines);
  if (row.check) row.check(*cfg);
  // A refusal must leave no levels, including failure_at_level_3, where levels 0 to 2 were already
  // converted.
  if (!row.ok) {
    EXPECT_EQ(cfg->priority_level_count, 0);
  }
  config_destroy(cfg);
  yconfig_destroy(tree);
}

// gtest takes each row's name as the test name, so names must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, PriorityTest, ::testing::ValuesIn(priority_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

struct BridgeRow {
  const char *name;
  std::string text;
  bool secure_channel;  // channels: non-secure 7300 always, secure 7301 when set
  bool ok;
  Lines lines;
  std::function<void(const config &)> check;
};

std::ostream &operator<<(std::ostream &os, const BridgeRow &row) { return os << row.name; }

// One secure bridging item with method, key and passphrase. method and type have defaults so that
// rows can try other capitalisations and methods.
std::string secure_entry(const char *name, const char *addr, const char *port, const std::string &key,
                         const std::string &passphrase, const char *method = "dtls-psk", const char *type = "secure") {
  return std::string("  - type: ") + type + "\n    name: " + name + "\n    addr: " + addr + "\n    port: " + port +
         "\n    transport_security:\n      method: " + method + "\n      material:\n        key: " + key +
         "\n    passphrase: " + passphrase + "\n";
}

// One bridging item without transport security; the type defaults to non-secure.
std::string plain_entry(const char *name, const char *addr, const char *port, const char *type = "non-secure") {
  return std::string("  - type: ") + type + "\n    name: " + name + "\n    addr: " + addr + "\n    port: " + port + "\n";
}

// Reads the list size directly, so the record must hold a list.
size_t bridge_count(const config &c) { return c.bridges->size; }

// A 300-character key is over the 255 limit and is skipped with a warning, while 255 fits. The
// 40-character passphrase is kept as 31 characters. "0x1C84" is 7300, and 4294974596 is 2^32 +
// 7300, so a port cut to 32 bits would pass as 7300 instead of being refused.
std::vector<BridgeRow> bridge_rows() {
  const std::string key300(300, 'k');
  const std::string key255(255, 'k');
  const std::string pass40(40, 'p');
  return {
      {"no_bridging", "router: {}\n", false, true, {}, [](const config &c) { EXPECT_EQ(bridge_count(c), 0u); }},
      {"empty_sequence", "bridging: []\n", false, true, {}, [](const config &c) { EXPECT_EQ(bridge_count(c), 0u); }},
      {"not_a_sequence", "bridging: peers\n", false, false, {}, nullptr},
      {"unknown_type_then_valid",
       "bridging:\n" + plain_entry("a", "10.0.0.1", "7300", "udp") + plain_entry("b", "10.0.0.2", "0x1C84"), false,
       true, {"W Conf  Bridge 'a' specified unknown type 'udp'", "I Conf  Non-Secure Bridge 'b' added"},
       [](const config &c) {
         // The entry of unknown type is skipped with a warning, and conversion goes on to add the
         // next one.
         ASSERT_EQ(bridge_count(c), 1u);
         const config_bridge *b = bridge_at(c, 0);
         EXPECT_STREQ(b->name, "b");
         EXPECT_STREQ(b->addr, "10.0.0.2");
         // The hex port 0x1C84 is read as 7300.
         EXPECT_EQ(b->port, 7300);
         EXPECT_EQ(b->secure, 0u);
         EXPECT_EQ(b->method, 0u);
       }},
      {"capital_secure", "bridging:\n" + secure_entry("s", "10.0.0.3", "7301", "psk", "pw", "DTLS-PSK", "Secure"),
       false, true, {"I Conf  Secure Bridge 's' added"},
       [](const config &c) {
         ASSERT_EQ(bridge_count(c), 1u);
         const config_bridge *b = bridge_at(c, 0);
         EXPECT_EQ(b->secure, 1u);
         // "Secure" and "DTLS-PSK" are accepted regardless of case.
         EXPECT_EQ(b->method, CONFIG_METHOD_DTLS_PSK);
         EXPECT_STREQ(b->key, "psk");
         EXPECT_STREQ(b->passphrase, "pw");
       }},
      {"dtls_pki", "bridging:\n" + secure_entry("s", "10.0.0.3", "7301", "psk", "pw", "dtls-pki"), false, true,
       {"W Conf  Bridge 's' specified unknown method type dtls-pki"},
       [](const config &c) { EXPECT_EQ(bridge_count(c), 0u); }},
      {"key_300", "bridging:\n" + secure_entry("s", "10.0.0.3", "7301", key300, "pw"), false, true,
       {"W Conf  Bridge 's' PSK exceeds maximum length 255"}, [](const config &c) { EXPECT_EQ(bridge_count(c), 0u); }},
      {"key_255_and_passphrase_40", "bridging:\n" + secure_entry("s", "10.0.0.3", "7301", key255, pass40), false, true,
       {"I Conf  Secure Bridge 's' added"},
       [key255](const config &c) {
         ASSERT_EQ(bridge_count(c), 1u);
         // The 255-character key is kept whole, while the passphrase keeps only its first 31
         // characters.
         EXPECT_EQ(std::string(bridge_at(c, 0)->key), key255);
         EXPECT_EQ(std::string(bridge_at(c, 0)->passphrase), std::string(31, 'p'));
       }},
      {"self_on_secure_port", "bridging:\n" + plain_entry("self", "203.0.113.5", "7301", "whatever"), true, true,
       {"W Conf  Ignoring self-bridging configuration name[self] address[203.0.113.5] port[7301]"},
       [](const config &c) { EXPECT_EQ(bridge_count(c), 0u); }},
      {"self_on_non_secure_port", "bridging:\n" + plain_entry("self", "203.0.113.5", "7300"), false, true,
       {"W Conf  Ignoring self-bridging configuration name[self] address[203.0.113.5] port[7300]"},
       [](const config &c) { EXPECT_EQ(bridge_count(c), 0u); }},
      {"own_address_on_disabled_secure_port", "bridging:\n" + plain_entry("peer", "203.0.113.5", "7301"), false, true,
       {"I Conf  Non-Secure Bridge 'peer' added"}, [](const config &c) { EXPECT_EQ(bridge_count(c), 1u); }},
      {"port_above_65535_then_valid",
       "bridging:\n" + plain_entry("p", "10.0.0.9", "72836") + plain_entry("q", "10.0.0.9", "65535"), false, true,
       {"W Conf  Bridge 'p' port 72836 exceeds maximum 65535", "I Conf  Non-Secure Bridge 'q' added"},
       [](const config &c) {
         // Port 72836 skips p; 65535, the largest port, is accepted for q.
         ASSERT_EQ(bridge_count(c), 1u);
         EXPECT_STREQ(bridge_at(c, 0)->name, "q");
         EXPECT_EQ(bridge_at(c, 0)->port, 65535);
       }},
      {"port_beyond_32_bits", "bridging:\n" + secure_entry("s", "10.0.0.3", "4294974596", "psk", "pw"), false, true,
       {"W Conf  Bridge 's' port 4294974596 exceeds maximum 65535"},
       [](const config &c) { EXPECT_EQ(bridge_count(c), 0u); }},
  };
}

class BridgingTest : public ::testing::TestWithParam<BridgeRow> {};

TEST_P(BridgingTest, AcceptsOrSkipsEntries) {
  const BridgeRow &row = GetParam();
  yconfig *tree = yconfig_create_from_yaml(row.text.c_str(), row.text.size());
  ASSERT_NE(tree, nullptr);
  config *cfg = new_record();
  ASSERT_NE(cfg, nullptr);
  strcpy(cfg->public_address, "203.0.113.5");
  cfg->non_secure_enabled = true;
  cfg->non_secure_port = 7300;
  cfg->secure_enabled = row.secure_channel;
  cfg->secure_port = 7301;
  LogCapture log;
  EXPECT_EQ(config_bridging(tree, cfg), row.ok);
  EXPECT_EQ(log.lines(), row.lines);
  if (row.check) row.check(*cfg);
  config_destroy(cfg);
  yconfig_destroy(tree);
}

INSTANTIATE_TEST_SUITE_P(Rows, BridgingTest, ::testing::ValuesIn(bridge_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// With the record's list destroyed and nulled, config_bridging must create a new one and add the
// single entry to it.
TEST(BridgingTest, MissingListIsCreatedOnDemand) {
  static const char kText[] = "bridging:\n  - type: non-secure\n    name: a\n    addr: 10.0.0.1\n    port: 1\n";
  yconfig *tree = yconfig_create_from_yaml(kText, sizeof kText - 1);
  ASSERT_NE(tree, nullptr);
  config *cfg = new_record();
  ql_arraylist_destroy(cfg->bridges);
  cfg->bridges = nullptr;
  EXPECT_TRUE(config_bridging(tree, cfg));
  ASSERT_NE(cfg->bridges, nullptr);
  EXPECT_EQ(cfg->bridges->size, 1u);
  config_destroy(cfg);
  yconfig_destroy(tree);
}

// Checks the defaults that config_copy_default fills in. Each conversion refuses a null tree,
// config_filter_domainId refuses a null record, and config_copy_default and config_destroy both
// accept null.
TEST(ConfigRecord, DefaultsAndNullArguments) {
  config *cfg = new_record();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->version, 2u);
  EXPECT_STREQ(cfg->interface, "auto");
  EXPECT_STREQ(cfg->public_address_setting, "private");
  EXPECT_TRUE(cfg->enable_E2E_routing);
  EXPECT_EQ(cfg->log_level, 4u);
  EXPECT_STREQ(cfg->log_file_name, "viderezedu.log");
  EXPECT_EQ(cfg->log_file_max_size, 10485760u);
  EXPECT_EQ(cfg->log_file_max_count, 8u);
  EXPECT_NE(cfg->passphrase_set, nullptr);
  EXPECT_NE(cfg->bridges, nullptr);
  EXPECT_EQ(config_copy_default(nullptr), nullptr);
  EXPECT_FALSE(config_router(nullptr, cfg));
  EXPECT_FALSE(config_priority(nullptr, cfg));
  EXPECT_FALSE(config_bridging(nullptr, cfg));
  EXPECT_FALSE(config_filter_domainId(nullptr, 0));
  config_destroy(cfg);
  config_destroy(nullptr);
}

// Domain id n is bit n % 64 of word n / 64. With every bit set, ids 0 to 232 are served and 233
// and up are not, including 4096.
TEST(ConfigRecord, DomainFilterNeverServesAbove232) {
  config cfg{};
  for (uint64_t &word : cfg.domain_filter) word = ~uint64_t{0};
  EXPECT_TRUE(config_filter_domainId(&cfg, 0));
  EXPECT_TRUE(config_filter_domainId(&cfg, 232));
  EXPECT_FALSE(config_filter_domainId(&cfg, 233));
  EXPECT_FALSE(config_filter_domainId(&cfg, 255));
  EXPECT_FALSE(config_filter_domainId(&cfg, 4096));
  // Only bit 3 of word 1 is set: 67 = 64 + 3 is served, and 66 (bit 2) is not.
  cfg.domain_filter[1] = uint64_t{1} << 3;
  EXPECT_TRUE(config_filter_domainId(&cfg, 67));
  EXPECT_FALSE(config_filter_domainId(&cfg, 66));
}

}  // namespace
