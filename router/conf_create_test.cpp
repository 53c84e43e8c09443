// config_create end to end inside a network namespace of the test's own,
// laid out as loopback plus one veth end at 10.77.0.1/24 so that "auto",
// names and addresses resolve to known values. Each row: a patch of the
// base text, extra namespace set-up, NULL or a record, every line logged in
// order, and the fields that matter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/ql_arraylist.h"
#include "router/conf.h"
#include "router/conf_private.h"
#include "router/conf_test_util.h"
#include "tests/netns/netns.h"

namespace {

using conf_test::LogCapture;
using conf_test::patched;
using Lines = std::vector<std::string>;

// Layout gives the veth end vz0 this address, so both "auto" and "private" resolve to it in every
// test here.
constexpr const char *kAddress = "10.77.0.1";

Lines summary(const char *pub = kAddress, bool ns = true, bool sec = false) {
  Lines l = {"I Conf  Interface Address:           10.77.0.1", "I Conf  Interface Subnet Mask:       255.255.255.0",
             std::string("I Conf  Public Address:              ") + pub, "I Conf  Enabled Channels:"};
  if (ns) l.push_back("I Conf  - Non Secure: Port 7300");
  if (sec) l.push_back("I Conf  - Secure:     Port 7301");
  return l;
}

// a is taken by value, so expressions such as summary() + Lines{...} build a new list and leave
// both operands unchanged.
Lines operator+(Lines a, const Lines &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One load case. ok says whether config_create must return a record. lines holds every captured
// line with its level letter, in order. check runs only on a record.
struct CreateRow {
  const char *name;
  std::string text;
  bool ok;
  Lines lines;
  std::function<void(const config &)> check;
  const char *setup = nullptr;  // extra `ip` command run in the namespace
};

// Lets gtest print a failing row by its name.
std::ostream &operator<<(std::ostream &os, const CreateRow &row) { return os << row.name; }

// The error line convert_domain_filter logs when the key is absent.
const std::string kDomainUndefined = "E Conf  Invalid configuration. [/router/network/domain_filter] is undefined.";
// Both refusals name the value as written, where it stands, and the range.
std::string domain_value(const std::string &value, const std::string &path = "/router/network/domain_filter") {
  // Mirrors add_domain's error format with 232 filled in. path is the key itself for a scalar, and
  // an element path such as "[2]" for a sequence.
  return "E Conf  Invalid configuration. [/router/network/domain_filter] value not valid to use domain_filter. [" +
         path + ": " + value + "]: valid values are all, a domain id from 0 to 232, or a list of domain ids";
}
std::string domain_range(const std::string &value, const std::string &path = "/router/network/domain_filter") {
  // Mirrors add_domain's fatal range line. It is expected for values that pass the 8-bit check but
  // exceed 232, such as 233 or 0xFF.
  return "F Conf  domain_filter value must be less than 232 or equal to it: [" + path + ": " + value +
         "] is above the largest domain id";
}

// Swaps the base text's domain_filter line, so value goes in as raw YAML: "[0, 233]" becomes a
// sequence and "~" a null.
std::string domain(const char *value) { return patched({{"domain_filter: all", std::string("domain_filter: ") + value}}); }

// Asks ids 0 to 299, so ids above 232 are also asked and must answer false. "all" gives 233, a
// single id gives 1.
int served(const config &c) {
  int n = 0;
  for (unsigned d = 0; d < 300; ++d) n += config_filter_domainId(&c, d);
  return n;
}

// The base text's secure channel block. Rows replace it whole to turn the channel on at the same
// port.
const std::string kSecureOn = "enabled: false\n        port: 7301";

std::vector<CreateRow> create_rows() {
  // One past what the 256-byte router_name field holds; the record keeps the first 255 characters.
  const std::string name300(300, 'n');
  // The longest a key and a passphrase may be; one more is refused.
  const std::string pass31(31, 'p');
  const std::string key255(255, 'k');
  return {
      {"base", patched({}), true, summary(),
       [](const config &c) {
         // The base file resolved in this namespace. "auto" gives the veth's address and /24 mask,
         // "private" copies that address, the base level "info" gives code 2, and "all" serves 233
         // ids.
         EXPECT_STREQ(c.router_name, "r1");
         EXPECT_STREQ(c.interface, "auto");
         EXPECT_STREQ(c.interface_address, kAddress);
         EXPECT_EQ(c.netmask, 0xFFFFFF00u);
         EXPECT_STREQ(c.public_address_setting, "private");
         EXPECT_STREQ(c.public_address, kAddress);
         EXPECT_FALSE(c.enable_compression);
         EXPECT_TRUE(c.enable_E2E_routing);
         EXPECT_FALSE(c.busypoll);
         EXPECT_EQ(c.tx_limit, 0u);
         EXPECT_TRUE(c.non_secure_enabled);
         EXPECT_EQ(c.non_secure_port, 7300);
         EXPECT_FALSE(c.secure_enabled);
         EXPECT_EQ(c.secure_port, 7301);
         EXPECT_EQ(c.secure_method, 0u);
         EXPECT_EQ(c.passphrase_set->size, 0u);
         EXPECT_EQ(c.log_level, 2u);
         EXPECT_EQ(c.priority_enabled, 0);
         EXPECT_EQ(c.bridges->size, 0u);
         EXPECT_EQ(served(c), 233);
       }},
      {"interface_by_name", patched({{"interface: auto", "interface: vz0"}}), true, summary(),
       [](const config &c) {
         // Naming the interface changes only the resolved address; the interface field keeps the
         // default "auto".
         EXPECT_STREQ(c.interface, "auto");
         EXPECT_STREQ(c.interface_address, kAddress);
       }},
      {"interface_by_address", patched({{"interface: auto", "interface: 10.77.0.1"}}), true, summary(), nullptr},
      {"interface_missing", patched({{"interface: auto", "interface: vz9"}}), false,
       {"F Conf  Invalid configuration: [/router/network/interface: vz9] is not found to activated network interface: "
        "no interface has this name or IPv4 address; give one of lo 127.0.0.1, vz0 10.77.0.1, or auto",
        "E Conf  Configuration has semantic error"},
       nullptr},
      // Warned, not refused: the router may serve applications on its own host.
      {"loopback_interface", patched({{"interface: auto", "interface: lo"}}), true,
       {"W Conf  [/router/network/interface: lo] is a loopback interface: only applications on this host are served, "
        "and peers are given this router's loopback address, which they cannot reach",
        "I Conf  Interface Address:           127.0.0.1", "I Conf  Interface Subnet Mask:       255.0.0.0",
        "I Conf  Public Address:              127.0.0.1", "I Conf  Enabled Channels:",
        "I Conf  - Non Secure: Port 7300"},
       [](const config &c) { EXPECT_STREQ(c.interface_address, "127.0.0.1"); }},
      {"loopback_interface_by_address_with_public_address",
       patched({{"interface: auto", "interface: 127.0.0.1"}, {"public_address: private", "public_address: 198.51.100.7"}}),
       true,
       {"W Conf  [/router/network/interface: 127.0.0.1] is a loopback interface: only applications on this host are "
        "served",
        "I Conf  Interface Address:           127.0.0.1", "I Conf  Interface Subnet Mask:       255.0.0.0",
        "I Conf  Public Address:              198.51.100.7", "I Conf  Enabled Channels:",
        "I Conf  - Non Secure: Port 7300"},
       nullptr},
      {"no_sufficient_interface", patched({{"interface: auto", "interface: AUTO"}}), false,
       {"F Conf  There isn't any sufficient network interface"}, nullptr, "ip link set dev vz0 multicast off"},
      {"domain_all_capitals", domain("ALL"), true, summary(), [](const config &c) {
         // "ALL" serves every id up to 232 and none beyond.
         EXPECT_TRUE(config_filter_domainId(&c, 232));
         EXPECT_FALSE(config_filter_domainId(&c, 233));
       }},
      {"domain_232", domain("232"), true, summary(), [](const config &c) {
         EXPECT_EQ(served(c), 1);
         EXPECT_TRUE(config_filter_domainId(&c, 232));
       }},
      {"domain_octal", domain("010"), true, summary(), [](const config &c) {
         // A leading zero reads as octal, so "010" serves domain 8.
         EXPECT_EQ(served(c), 1);
         EXPECT_TRUE(config_filter_domainId(&c, 8));
       }},
      {"domain_233", domain("233"), false, {domain_range("233")}, nullptr},
      {"domain_255_in_hex", domain("0xFF"), false, {domain_range("0xFF")}, nullptr},
      {"domain_256", domain("256"), false, {domain_value("256")}, nullptr},
      {"domain_500", domain("500"), false, {domain_value("500")}, nullptr},
      {"domain_negative", domain("-1"), false, {domain_value("-1")}, nullptr},
      {"domain_word", domain("some"), false, {domain_value("some")}, nullptr},
      {"domain_every", domain("every"), false, {domain_value("every")}, nullptr},
      {"domain_empty_text", domain("\"\""), false, {domain_value("\"\"")}, nullptr},
      {"domain_null", domain("~"), false, {domain_value("~")}, nullptr},
      {"domain_sequence_233", domain("[0, 233]"), false, {domain_range("233", "/router/network/domain_filter[1]")},
       nullptr},
      // Serving no domain, the router would pass nothing on.
      {"domain_empty_sequence", domain("[]"), false,
       {"F Conf  Invalid configuration: [/router/network/domain_filter] is empty: the router would serve no domain",
        "E Conf  Configuration has semantic error"},
       nullptr},
      {"domain_sequence", domain("[1, 2, 0x40]"), true, summary(), [](const config &c) {
         // "0x40" reads as hex 64, which lands in the second bit word of the filter.
         EXPECT_EQ(served(c), 3);
         EXPECT_TRUE(config_filter_domainId(&c, 64));
       }},
      {"domain_sequence_1_2_300", domain("[1, 2, 300]"), false,
       {domain_value("300", "/router/network/domain_filter[2]")}, nullptr},
      {"domain_missing", patched({{"    domain_filter: all\n", ""}}), false, {kDomainUndefined}, nullptr},
      {"domain_mapping", domain("{first: 1}"), false,
       {"E Conf  Invalid configuration. [/router/network/domain_filter] not valid to represent domain_filter."}, nullptr},
      {"domain_int_tag", domain("!!int 5"), false,
       {"E Conf  Invalid configuration. [/router/network/domain_filter] not valid to represent domain_filter."}, nullptr},
      {"public_private_any_case", patched({{"public_address: private", "public_address: PriVate"}}), true, summary(),
       [](const config &c) { EXPECT_STREQ(c.public_address_setting, "PriVate"); }},
      {"public_given", patched({{"public_address: private", "public_address: 198.51.100.7"}}), true,
       summary("198.51.100.7"), [](const config &c) { EXPECT_STREQ(c.public_address, "198.51.100.7"); }},
      {"flags_and_tx_limit",
       patched({{"enable_compression: false", "enable_compression: TRUE"},
                {"enable_E2E_routing: true", "enable_E2E_routing: False"},
                {"busypoll: false", "busypoll: true"},
                {"tx_limit: 0", "tx_limit: 0x100000000"}}),
       true, summary(),
       [](const config &c) {
         // "TRUE" and "False" are read whatever their case. Hex 0x100000000 is 2^32, which a
         // 32-bit read could not hold.
         EXPECT_TRUE(c.enable_compression);
         EXPECT_FALSE(c.enable_E2E_routing);
         EXPECT_TRUE(c.busypoll);
         EXPECT_EQ(c.tx_limit, uint64_t{1} << 32);
       }},
      {"level_fatal_after_summary",
       patched({{"level: info", "level: FATAL"}}) +
           "bridging:\n  - type: non-secure\n    name: b\n    addr: 10.0.0.2\n    port: 7300\n",
       true, summary(),
       [](const config &c) {
         // With level FATAL, the bridge is added but its "added" info line is missing, because the
         // level took effect before config_bridging ran. The summary still shows because it is
         // logged before the change.
         EXPECT_EQ(c.log_level, 5u);
         EXPECT_EQ(c.bridges->size, 1u);
       }},
      {"level_stays_after_priority_failure",
       patched({{"level: info", "level: error"},
                {"tx_limit: 0", "tx_limit: 1000"},
                {"    type: none\n",
                 "    type: topic_name\n    levels:\n      - patterns: []\n        rate: 50\n"
                 "      - patterns: []\n        rate: 50\n"}}),
       false,
       summary() + Lines{"F Conf  rate of priority level[1] must be less than previous level: "
                         "[/router/priority/levels[1]/rate: 50] is not below [/router/priority/levels[0]/rate: 50]; "
                         "rates fall from level to level within 1 to 100"},
       nullptr},
      // A key the router does not read is told and then ignored.
      {"unknown_key_still_loads", patched({}) + "bridgin:\n  - name: b\n", true,
       Lines{"W Conf  Unknown key [/bridgin] at line 29 is ignored"} + summary(),
       [](const config &c) { EXPECT_EQ(c.bridges->size, 0u); }},
      {"router_name_300", patched({{"name: r1", "name: " + name300}}), true, summary(),
       [name300](const config &c) { EXPECT_EQ(std::string(c.router_name), name300.substr(0, 255)); }},
      {"secure_channel",
       patched({{kSecureOn, "enabled: true\n        port: 7301"},
                {"key: k", "key: " + key255},
                {"          - pass\n", "          - pass\n          - " + pass31 + "\n"}}),
       true, summary(kAddress, true, true),
       [pass31, key255](const config &c) {
         // A 255-character key and a 31-character passphrase both load, and the passphrases keep
         // their file order.
         EXPECT_TRUE(c.secure_enabled);
         EXPECT_EQ(c.secure_method, CONFIG_METHOD_DTLS_PSK);
         EXPECT_EQ(std::string(c.secure_key), key255);
         ASSERT_EQ(c.passphrase_set->size, 2u);
         EXPECT_STREQ(reinterpret_cast<const char *>(c.passphrase_set->get(c.passphrase_set, 0)), "pass");
         EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.passphrase_set->get(c.passphrase_set, 1))), pass31);
       }},
      {"secure_only_with_self_bridge",
       patched({{"enabled: true\n        port: 7300", "enabled: false\n        port: 7300"},
                {kSecureOn, "enabled: true\n        port: 7301"}}) +
           "bridging:\n  - type: non-secure\n    name: me\n    addr: 10.77.0.1\n    port: 7301\n"
           "  - type: non-secure\n    name: other\n    addr: 10.77.0.1\n    port: 7300\n",
       true,
       summary(kAddress, false, true) +
           Lines{"W Conf  Ignoring self-bridging configuration name[me] address[10.77.0.1] port[7301]",
                 "I Conf  Non-Secure Bridge 'other' added"},
       [](const config &c) { EXPECT_EQ(c.bridges->size, 1u); }},
  };
}

// Each test runs in a namespace of its own, built by Layout.
class NetnsFixture : public vz_netns::Test {
 protected:
  void Layout() override {
    ASSERT_TRUE(vz_netns::loopback_up());
    ASSERT_TRUE(vz_netns::veth("vz0", "10.77.0.1/24", "vz1", nullptr));
  }
};

class CreateTest : public NetnsFixture, public ::testing::WithParamInterface<CreateRow> {};

TEST_P(CreateTest, LoadsOrFailsWithItsLines) {
  const CreateRow &row = GetParam();
  // The extra command runs before the load, so the interface lookup already sees the change.
  if (row.setup != nullptr) {
    ASSERT_TRUE(vz_netns::sh("%s", row.setup));
  }
  conf_test::TempFile file(row.text);
  // Capture starts after the file is written, so only config_create's lines are compared, exactly
  // and in order.
  LogCapture log;
  config *cfg = config_create(file.path());
  EXPECT_EQ(cfg != nullptr, row.ok);
  EXPECT_EQ(log.lines(), row.lines);
  // check runs only on a record. config_destroy accepts NULL, so a failed load needs no special
  // case.
  if (cfg != nullptr && row.check) row.check(*cfg);
  config_destroy(cfg);
}

// Row names become test names, so each must be unique and usable as an identifier.
INSTANTIATE_TEST_SUITE_P(Rows, CreateTest, ::testing::ValuesIn(create_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NetnsFixture, LevelAppliesOnlyAfterRouterSection) {
  conf_test::TempFile ok(patched({{"level: info", "level: FATAL"}}));
  {
    LogCapture log;
    config *cfg = config_create(ok.path());
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(log.level(), WLOG_FATAL);
    config_destroy(cfg);
  }
  // A later section failing keeps the level applied.
  conf_test::TempFile late(patched({{"level: info", "level: FATAL"},
                                    {"tx_limit: 0", "tx_limit: 1000"},
                                    {"    type: none\n", "    type: topic_name\n    levels:\n      - patterns: []\n"
                                                        "        rate: 101\n      - patterns: []\n        rate: 1\n"}}));
  {
    LogCapture log;
    // The late file fails in a later section, with a first rate of 101 against the 1 to 100 range.
    // The router section had already applied FATAL, so the level stays.
    EXPECT_EQ(config_create(late.path()), nullptr);
    EXPECT_EQ(log.level(), WLOG_FATAL);
  }
  // A failure inside the router section leaves the level as it was.
  conf_test::TempFile bad(patched({{"level: info", "level: FATAL"}, {"domain_filter: all", "domain_filter: 999"}}));
  LogCapture log;
  // 999 is refused in convert_domain_filter, before apply_log_level, so the logger keeps the level
  // LogCapture found, WLOG_VERBOSE.
  EXPECT_EQ(config_create(bad.path()), nullptr);
  EXPECT_EQ(log.level(), WLOG_VERBOSE);
}

// The example as shipped starts nothing: it names what to edit first.
// Edited, it loads; its commented bridges are sound once uncommented.
std::string example_text() {
  // Reads the whole example in 4096-byte chunks. If the file cannot be opened, the test failure is
  // recorded and the empty text is returned.
  FILE *f = fopen(VZ_SOURCE_DIR "/examples/viderezedu.yaml", "rb");
  std::string text;
  if (f == nullptr) {
    ADD_FAILURE() << "cannot read the example";
    return text;
  }
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  fclose(f);
  return text;
}

std::string example_edited(bool bridges) {
  // The two secure-channel placeholders are replaced in the example's own text, which patched
  // takes here as its base.
  std::string text = patched({{"key: change-this-pre-shared-key", "key: site-key"},
                              {"- change-this-passphrase", "- site-passphrase"}},
                             example_text().c_str());
  if (!bridges) return text;
  // The bridging section runs from "#bridging:" to the end of the file.
  const size_t at = text.find("#bridging:");
  if (at == std::string::npos) {
    ADD_FAILURE() << "the example's bridging section is missing";
    return text;
  }
  // Uncomments every line of the section: the first '#' of each goes.
  std::string tail = text.substr(at), out;
  // Each pass takes one line with its newline, and a line starting with '#' loses that character.
  for (size_t pos = 0; pos < tail.size();) {
    size_t end = tail.find('\n', pos);
    // A last line without a newline ends at the final character. For a tail "#x", the line is
    // "#x", becomes "x", and pos passes the end.
    if (end == std::string::npos) end = tail.size() - 1;
    std::string line = tail.substr(pos, end + 1 - pos);
    out += line.starts_with("#") ? line.substr(1) : line;
    pos = end + 1;
  }
  // The uncommented bridges carry their own placeholders, written as "passphrase:" keys rather
  // than list items, and are replaced the same way.
  return patched({{"key: change-this-pre-shared-key", "key: site-key"},
                  {"passphrase: change-this-passphrase", "passphrase: site-passphrase"}},
                 (text.substr(0, at) + out).c_str());
}

TEST_F(NetnsFixture, ExampleStartsNothingUntilEdited) {
  {
    conf_test::TempFile shipped(example_text());
    LogCapture log;
    // The shipped example fails in the semantic pass. Both placeholders are named with their
    // length limits, followed by the pass's summary line.
    EXPECT_EQ(config_create(shipped.path()), nullptr);
    const std::string placeholder = "is the example's placeholder, which every copy of the example publishes: "
                                    "replace it with a secret of your own";
    EXPECT_EQ(log.lines(),
              (Lines{"F Conf  Invalid configuration: [/router/network/channels/secure/transport_security/material/key] " +
                         placeholder + " (at most 255 characters)",
                     "F Conf  Invalid configuration: [/router/network/channels/secure/passphrase_set[0]] " + placeholder +
                         " (at most 31 characters)",
                     "E Conf  Configuration has semantic error"}));
  }
  {
    conf_test::TempFile edited(example_edited(false));
    LogCapture log;
    config *cfg = config_create(edited.path());
    ASSERT_NE(cfg, nullptr) << ::testing::PrintToString(log.lines());
    // With the bridges still commented out, only the secure-channel summary is logged.
    EXPECT_EQ(log.lines(), summary(kAddress, false, true));
    // Only the secure channel listens, and no bridge is opened.
    EXPECT_FALSE(cfg->non_secure_enabled);
    EXPECT_TRUE(cfg->secure_enabled);
    EXPECT_EQ(cfg->bridges->size, 0u);
    config_destroy(cfg);
  }
  conf_test::TempFile bridged(example_edited(true));
  LogCapture log;
  config *cfg = config_create(bridged.path());
  ASSERT_NE(cfg, nullptr) << ::testing::PrintToString(log.lines());
  // The secure bridge is added before the plain one.
  EXPECT_EQ(log.lines(), (summary(kAddress, false, true) + Lines{"I Conf  Secure Bridge 'peer-secure' added",
                                                                 "I Conf  Non-Secure Bridge 'peer-plain' added"}));
  config_destroy(cfg);
}

// A one-shot HTTP service on port 80 of a loopback address of the namespace.
class FakeEcho {
 public:
  // Only the reply pointer is kept, so it must outlive the object; string literals do here.
  explicit FakeEcho(const char *reply, const char *addr = "127.0.0.1") : reply_(reply) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = inet_addr(addr);
    // ok_ is true only when socket, bind and listen all succeed, and only then does the thread
    // start.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeEcho() {
    // Joining first means the destructor waits for serve, which gives up after at most 5 seconds
    // without a client.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    // The service waits up to 5000 ms for one client; a timeout ends it without a reply.
    if (poll(&p, 1, 5000) != 1) return;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // One read of at most 512 bytes drains the request, whose content is ignored. MSG_NOSIGNAL
    // keeps a closed client from raising SIGPIPE.
    char request[512];
    (void)!recv(c, request, sizeof request, 0);
    (void)!send(c, reply_, strlen(reply_), MSG_NOSIGNAL);
    close(c);
  }
  const char *reply_;
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

class PublicAddressTest : public NetnsFixture {
 protected:
  void TearDown() override {
    // The default hosts are restored, so later tests in the process see the default service list.
    conf_ip_echo_hosts = CONF_IP_ECHO_HOSTS;
    NetnsFixture::TearDown();
  }
};

TEST_F(PublicAddressTest, AsksEachServiceInTurnUntilOneAnswers) {
  static const char *const hosts[2] = {"127.0.0.2", "127.0.0.1"};  // the first refuses
  conf_ip_echo_hosts = hosts;
  FakeEcho echo("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n203.0.113.9\n");
  ASSERT_TRUE(echo.ok());
  conf_test::TempFile file(patched({{"public_address: private", "public_address: Public"}}));
  LogCapture log;
  config *cfg = config_create(file.path());
  ASSERT_NE(cfg, nullptr);
  EXPECT_STREQ(cfg->public_address, "203.0.113.9");
  // Both "Getting" lines come before the summary, which carries the second service's answer.
  EXPECT_EQ(log.lines(), (Lines{"I Conf  Getting Public IP from 127.0.0.2", "I Conf  Getting Public IP from 127.0.0.1"} +
                          summary("203.0.113.9")));
  config_destroy(cfg);
}

// The first service's reply decides whether the second is asked: only a
// status 200 with a whole dotted-quad line is an answer.
TEST_F(PublicAddressTest, FaultyReplyAsksTheNextService) {
  static const char *const hosts[2] = {"127.0.0.2", "127.0.0.1"};
  conf_ip_echo_hosts = hosts;
  // Rows whose address is nullptr must fall through to the second service. In the chunked reply,
  // chunk size 10 in hex is 16 bytes: the 14-character address plus its CRLF.
  const struct {
    const char *what;
    const char *reply;
    const char *address;  // nullptr: the second service's answer
  } cases[] = {
      {"200 with address", "HTTP/1.1 200 OK\r\n\r\n198.51.100.7\n", "198.51.100.7"},
      {"200 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n198.51.100.180\r\n\r\n0\r\n\r\n",
       "198.51.100.180"},
      {"429", "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain\r\n\r\n429\n", nullptr},
      {"503 with an address", "HTTP/1.1 503 Service Unavailable\r\n\r\n198.51.100.9\n", nullptr},
      {"200 with garbage", "HTTP/1.1 200 OK\r\n\r\n12345 requests left\n", nullptr},
      {"200 with three parts", "HTTP/1.1 200 OK\r\n\r\n1.2.3\n", nullptr},
      {"200 with five parts", "HTTP/1.1 200 OK\r\n\r\n1.2.3.4.5\n", nullptr},
      {"200 with a part above 255", "HTTP/1.1 200 OK\r\n\r\n256.1.1.1\n", nullptr},
  };
  // Each case's listeners close at the end of its iteration, and SO_REUSEADDR lets the next case
  // bind port 80 on the same address again.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FakeEcho first(c.reply, hosts[0]);
    ASSERT_TRUE(first.ok());
    // Only a failure may reach the second service; with nothing listening
    // there, asking it anyway would show in the log and leave the address empty.
    std::unique_ptr<FakeEcho> second;
    // A second listener exists only for replies that must fail; a wrongly accepted reply would
    // leave no one there to answer.
    if (c.address == nullptr) second = std::make_unique<FakeEcho>("HTTP/1.1 200 OK\r\n\r\n203.0.113.9\n", hosts[1]);
    ASSERT_TRUE(second == nullptr || second->ok());
    conf_test::TempFile file(patched({{"public_address: private", "public_address: public"}}));
    LogCapture log;
    config *cfg = config_create(file.path());
    ASSERT_NE(cfg, nullptr);
    const char *expect = c.address != nullptr ? c.address : "203.0.113.9";
    EXPECT_STREQ(cfg->public_address, expect);
    Lines asked = {"I Conf  Getting Public IP from 127.0.0.2"};
    if (c.address == nullptr) asked.push_back("I Conf  Getting Public IP from 127.0.0.1");
    EXPECT_EQ(log.lines(), asked + summary(expect));
    config_destroy(cfg);
  }
}

TEST_F(PublicAddressTest, NoServiceAnsweringLeavesItEmpty) {
  // Nothing listens on either address, so both lookups fail.
  static const char *const hosts[2] = {"127.0.0.2", "127.0.0.3"};
  conf_ip_echo_hosts = hosts;
  conf_test::TempFile file(patched({{"public_address: private", "public_address: public"}}));
  LogCapture log;
  config *cfg = config_create(file.path());
  ASSERT_NE(cfg, nullptr);
  // The address stays empty, the warning follows both "Getting" lines, and the summary shows an
  // empty public address.
  EXPECT_STREQ(cfg->public_address, "");
  EXPECT_EQ(log.lines(), (Lines{"I Conf  Getting Public IP from 127.0.0.2", "I Conf  Getting Public IP from 127.0.0.3",
                                "W Conf  No public IP from 127.0.0.2 or 127.0.0.3: peers will be given no public "
                                "address for this router (255.255.255.255 in its identity)"} +
                          summary("")));
  config_destroy(cfg);
}

}  // namespace
