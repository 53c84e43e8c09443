// Validation passes and the scalar fetch, driven through the configuration
// tree: each row a patch of the base text, the results of both passes and
// every line they log, in order. Nothing here needs a network interface:
// "auto" is left to the conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/yconfig/yconfig.h"
#include "router/conf.h"
#include "router/conf_test_util.h"

namespace {

using conf_test::LogCapture;
using conf_test::Patch;
using conf_test::patched;
using Lines = std::vector<std::string>;

struct ValidationRow {
  const char *name;
  std::string text;
  // Expected result of config_scheme_is_valid; when it is false the semantic field is never
  // compared, and such rows keep it false.
  bool scheme;
  bool semantic;  // only asked when the scheme pass succeeds
  // Compared whole against the capture, so an extra, missing or reordered line fails the row; an
  // empty list means the passes log nothing at all.
  Lines lines;
};

// Prints only the name, so a failing row is reported by its name rather than by its whole YAML
// text.
std::ostream &operator<<(std::ostream &os, const ValidationRow &row) { return os << row.name; }

// The channel entries exactly as the base text writes them, used as the search side of patches;
// the eight-space indent after the newline has to match the base text as written.
const std::string kNsEnabled = "enabled: true\n        port: 7300";
// The base keeps the secure channel off, so rows that test secure values first swap this text for
// an enabled one; while it stays off, its port, key, passphrases and passphrase_set go unchecked,
// as the disabled-channel rows expect.
const std::string kSecDisabled = "enabled: false\n        port: 7301";

// Levels under a transmit limit, where they take effect.
std::string with_levels(const char *type, int count, const char *rate = "10", const char *tx_limit = "1000000") {
  // Example: with_levels("topic_name", 2) yields two levels with patterns ["t0"] and ["t1"], each
  // at rate 10, replacing the base line "    type: none".
  std::string levels = "    type: " + std::string(type) + "\n    levels:\n";
  for (int i = 0; i < count; ++i) levels += "      - patterns: [\"t" + std::to_string(i) + "\"]\n        rate: " + rate + "\n";
  // Also raises tx_limit from 0 to 1000000 by default; rows that pass "0" or "0x0" keep the levels
  // but leave no limit, which is the case no_limit reports.
  return patched({{"tx_limit: 0", std::string("tx_limit: ") + tx_limit}, {"    type: none\n", levels}});
}

// A secure bridge followed by an entry with no type; the row expects the single line
// undefined_dot("/bridging[1]/type"), so the second entry does not take its type from the one
// before it.
const char kSecureBridgeThenUntyped[] = R"(bridging:
  - type: secure
    name: a
    addr: 10.0.0.1
    port: 7301
    transport_security:
      method: dtls-psk
      material:
        key: k
    passphrase: p
  - name: b
    addr: 10.0.0.2
    port: 7300
)";

// Every expected line is the level letter, then " Conf  " with two spaces, then the message;
// prefix("E", "x") gives "E Conf  x".
std::string prefix(const char *level, const std::string &message) { return std::string(level) + " Conf  " + message; }
// The dotted form; the expected lists use it for leaves, while containers such as /router or
// .../transport_security are expected without the final dot.
std::string undefined_dot(const std::string &path) { return prefix("E", "Invalid configuration. [" + path + "] is undefined."); }
// Fault lines quote the path and the value as written in the text;
// fault("/router/network/tx_limit", "-5", w) expects "[/router/network/tx_limit: -5] w", and hex
// values stay in hex.
std::string fault(const std::string &path, const std::string &value, const std::string &what) {
  return prefix("F", "Invalid configuration: [" + path + ": " + value + "] " + what);
}

// Appended to every channel-port fault, so the allowed range travels with each message; it names
// 7299 as the one hole in 1 to 7399.
const std::string kChannelPorts = "; a channel port is 1 to 7399, except 7299";
// Shared by 7400 and 65536 alike: any enabled channel port from 7400 up gets this same text, with
// no separate wording for values beyond 16 bits.
const std::string kPort7400 = "must be less than 7400 (To prevent collisions with the DDS-RTPS port)" + kChannelPorts;
// Port 0 gets past the numeric check yet is refused; the port_0_in_hex row gets the same text for
// 0x0, quoting 0x0 as written.
const std::string kPort0 =
    "must not be 0: the channel would take a port at random, which no peer can be told" + kChannelPorts;
// 7299 is refused in decimal and as 0x1C83 (4096 + 12 × 256 + 8 × 16 + 3 = 7299), on either
// channel, while 7298 passes.
const std::string kPort7299 = "is the port the router sends to the local network from" + kChannelPorts;
// Only true and false are booleans: the rows expect "yes" and "1" both refused, and a non_secure
// enabled of yes also leaves that channel off, adding the at-least-one-channel line after it.
const std::string kBoolean = "is not a valid boolean value; it is true or false";
// Secure channel on at its base port, the replacement for kSecDisabled when a row needs the secure
// side active.
const std::string kSecEnabled = "enabled: true\n        port: 7301";
const std::string kNsPort = "/router/network/channels/non_secure/port";
const std::string kSecPort = "/router/network/channels/secure/port";

// A secure bridge at port 7301 with dtls-psk, one key and one passphrase; its lines carry the
// indent of a list item, so callers put "bridging:\n" before it.
std::string secure_bridge(const char *name, const std::string &key, const std::string &passphrase,
                          const char *addr = "10.0.0.1") {
  return std::string("  - type: secure\n    name: ") + name + "\n    addr: " + addr + "\n    port: 7301\n"
         "    transport_security:\n      method: dtls-psk\n      material:\n        key: " + key +
         "\n    passphrase: " + passphrase + "\n";
}

// A non-secure bridge; addr and port are pasted in as written, so values like "0x1C84" or "-1"
// reach the parser unchanged.
std::string plain_bridge(const char *name, const char *addr = "10.0.0.2", const char *port = "7300") {
  return std::string("  - type: non-secure\n    name: ") + name + "\n    addr: " + addr + "\n    port: " + port + "\n";
}

// The secure channel on, with its key and its passphrase set's one entry.
std::string secure_channel(const std::string &key, const std::string &passphrase) {
  // Turns the secure channel on and swaps in the given key and the given single passphrase_set
  // entry.
  return patched({{kSecDisabled, "enabled: true\n        port: 7301"},
                  {"key: k", "key: " + key},
                  {"          - pass\n", "          - " + passphrase + "\n"}});
}

// Bridge ports span 1 to 65535 in any notation: 1 and 65535 pass, while 0, 65536, 99999, 0xFFFF0
// (1048560) and 4294974596 (2^32 + 7300, which a 32-bit cut would turn into 7300) are each refused
// with the value as written.
const std::string kBridgePorts = "; a bridge port is 1 to 65535";
const std::string kUnicastPeer = "; a bridge names its peer router's unicast IPv4 address";
// The placeholders are refused by exact match and in either field: bridge b swaps them and still
// draws both lines, while a disabled channel, or a secret that only contains a placeholder,
// passes.
const char kKeyPlaceholder[] = "change-this-pre-shared-key";
const char kPassphrasePlaceholder[] = "change-this-passphrase";
// limit is the field's maximum length: 255 for keys and 31 for passphrases, as the rows pass them.
std::string placeholder(const std::string &path, int limit) {
  return prefix("F", "Invalid configuration: [" + path + "] is the example's placeholder, which every copy of the "
                     "example publishes: replace it with a secret of your own (at most " + std::to_string(limit) +
                     " characters)");
}
std::string same_peer(int i, const std::string &addr, const std::string &port, int j) {
  return prefix("F", "Invalid configuration: [/bridging[" + std::to_string(i) + "]: " + addr + " port " + port +
                     "] is already the peer of /bridging[" + std::to_string(j) + "]; each peer router is bridged once");
}
// Levels under a tx_limit of 0 are refused; the hex row expects the type and the zero echoed as
// written (By_Topic_Name, 0x0), so the type is matched whatever its case, and a tx_limit of 1
// already suffices.
std::string no_limit(const char *type) {
  return fault("/router/priority/type", type,
               "takes effect only under a transmit limit, and [/router/network/tx_limit: 0] sets none; set tx_limit "
               "above 0, or the type to none");
}

// Boundary lengths: 255-character keys and 31-character passphrases pass in the channel and in a
// bridge, and one more character fails in each place; a disabled channel's long values are not
// checked.
const std::string kKey255(255, 'k'), kKey256(256, 'k');
const std::string kPass31(31, 'p'), kPass32(32, 'p');
// The length is told, never the secret.
std::string too_long(const std::string &path, const char *limit) {
  return prefix("F", "Invalid configuration: [" + path + "] is " + std::string(limit));
}
// Both texts name 256 and 32, so they fit only kKey256 and kPass32.
const char kTooLongKey[] = "256 characters long, more than the 255 a key may have";
const char kTooLongPassphrase[] = "32 characters long, more than the 31 a passphrase request carries";

// Builds the parameter table; each name becomes a test name, so names must be unique and hold only
// letters, digits and underscores.
std::vector<ValidationRow> validation_rows() {
  // Several faults in one text all appear, in order: both_ports_faulty_in_one_run expects the
  // non-secure port 0 line before the secure port 7299 line. When the scheme pass fails, nothing
  // semantic is logged: shape_faults_in_one_run expects each key under a channels node that is no
  // map reported undefined, one line each. Bridge names are compared with case, so "A" does not
  // repeat "a", and each repeat is reported against the first holder.
  std::vector<ValidationRow> rows = {
      // Values that would load and then not work: each refused with its
      // path, its value and what is allowed.
      {"bridge_ports_at_the_ends",
       patched({}) + "bridging:\n" + plain_bridge("a", "10.0.0.1", "1") + plain_bridge("b", "10.0.0.1", "65535") +
           plain_bridge("c", "10.0.0.1", "0xFFFF0"),
       true, false, {fault("/bridging[2]/port", "0xFFFF0", "is not a port" + kBridgePorts)}},
      {"bridge_ports_outside",
       patched({}) + "bridging:\n" + plain_bridge("a", "10.0.0.1", "0") + plain_bridge("b", "10.0.0.2", "65536") +
           plain_bridge("c", "10.0.0.3", "99999") + plain_bridge("d", "10.0.0.4", "4294974596"),
       true, false,
       {fault("/bridging[0]/port", "0", "is not a port" + kBridgePorts),
        fault("/bridging[1]/port", "65536", "is not a port" + kBridgePorts),
        fault("/bridging[2]/port", "99999", "is not a port" + kBridgePorts),
        fault("/bridging[3]/port", "4294974596", "is not a port" + kBridgePorts)}},
      {"bridge_addresses_no_peer_has",
       patched({}) + "bridging:\n" + plain_bridge("a", "0.0.0.0") + plain_bridge("b", "224.0.0.1") +
           plain_bridge("c", "239.255.255.250") + plain_bridge("d", "255.255.255.255") +
           plain_bridge("e", "223.255.255.255") + plain_bridge("f", "240.0.0.1") + plain_bridge("g", "0.0.0.1"),
       true, false,
       {fault("/bridging[0]/addr", "0.0.0.0", "is the unspecified address" + kUnicastPeer),
        fault("/bridging[1]/addr", "224.0.0.1", "is a multicast address" + kUnicastPeer),
        fault("/bridging[2]/addr", "239.255.255.250", "is a multicast address" + kUnicastPeer),
        fault("/bridging[3]/addr", "255.255.255.255", "is the broadcast address" + kUnicastPeer)}},
      // One peer, however its port is written and whichever the type.
      {"bridges_to_one_peer",
       patched({}) + "bridging:\n" + plain_bridge("a", "10.0.0.1", "7300") + plain_bridge("b", "10.0.0.1", "7301") +
           plain_bridge("c", "10.0.0.2", "7300") + plain_bridge("d", "10.0.0.1", "0x1C84") +
           secure_bridge("e", "k", "p") + plain_bridge("f", "10.0.0.1", "7301"),
       true, false,
       {same_peer(3, "10.0.0.1", "0x1C84", 0), same_peer(4, "10.0.0.1", "7301", 1),
        same_peer(5, "10.0.0.1", "7301", 1)}},
      {"levels_without_tx_limit", with_levels("topic_name", 2, "10", "0"), true, false, {no_limit("topic_name")}},
      {"levels_without_tx_limit_in_hex", with_levels("By_Topic_Name", 2, "10", "0x0"), true, false,
       {fault("/router/priority/type", "By_Topic_Name",
              "takes effect only under a transmit limit, and [/router/network/tx_limit: 0x0] sets none; set "
              "tx_limit above 0, or the type to none")}},
      {"levels_under_the_least_tx_limit", with_levels("topic_name", 2, "10", "1"), true, true, {}},
      {"priority_none_without_tx_limit", patched({}), true, true, {}},
      // The example's secrets, wherever they would be used.
      {"placeholders_in_use",
       secure_channel(kKeyPlaceholder, kPassphrasePlaceholder) + "bridging:\n" +
           secure_bridge("a", kKeyPlaceholder, kPassphrasePlaceholder) +
           secure_bridge("b", kPassphrasePlaceholder, kKeyPlaceholder, "10.0.0.9"),
       true, false,
       {placeholder("/router/network/channels/secure/transport_security/material/key", 255),
        placeholder("/router/network/channels/secure/passphrase_set[0]", 31),
        placeholder("/bridging[0]/transport_security/material/key", 255), placeholder("/bridging[0]/passphrase", 31),
        placeholder("/bridging[1]/transport_security/material/key", 255), placeholder("/bridging[1]/passphrase", 31)}},
      {"placeholders_of_a_disabled_channel",
       patched({{"key: k", std::string("key: ") + kKeyPlaceholder},
                {"          - pass\n", std::string("          - ") + kPassphrasePlaceholder + "\n"}}),
       true, true, {}},
      {"secrets_that_only_contain_a_placeholder",
       secure_channel(std::string(kKeyPlaceholder) + "2", std::string("my-") + kPassphrasePlaceholder), true, true, {}},
      {"empty_key_and_passphrase", secure_channel("\"\"", "''"), false, false,
       {prefix("E", "Invalid configuration. [/router/network/channels/secure/transport_security/material/key] cannot "
                    "be represented by string in yaml: it is empty, where a value belongs"),
        prefix("E", "Invalid configuration. [/router/network/channels/secure/passphrase_set[0]] cannot be represented "
                    "by string in yaml: it is empty, where a value belongs")}},
      {"longest_key_and_passphrase",
       secure_channel(kKey255, kPass31) + "bridging:\n" + secure_bridge("a", kKey255, kPass31), true, true, {}},
      {"key_and_passphrase_one_too_long",
       secure_channel(kKey256, kPass32) + "bridging:\n" + secure_bridge("a", kKey256, kPass32), true, false,
       {too_long("/router/network/channels/secure/transport_security/material/key", kTooLongKey),
        too_long("/router/network/channels/secure/passphrase_set[0]", kTooLongPassphrase),
        too_long("/bridging[0]/transport_security/material/key", kTooLongKey),
        too_long("/bridging[0]/passphrase", kTooLongPassphrase)}},
      // The channel's own key and passphrases only count while it is on.
      {"long_key_and_passphrase_of_a_disabled_channel",
       patched({{"key: k", "key: " + kKey256}, {"          - pass\n", "          - " + kPass32 + "\n"}}), true, true,
       {}},
      {"bridges_sharing_a_name",
       patched({}) + "bridging:\n" + plain_bridge("a") + plain_bridge("b", "10.0.0.3") + secure_bridge("a", "k", "p") +
           plain_bridge("b", "10.0.0.4") + plain_bridge("A", "10.0.0.5"),
       true, false,
       {fault("/bridging[2]/name", "a", "is already the name of /bridging[0]"),
        fault("/bridging[3]/name", "b", "is already the name of /bridging[1]")}},
      {"base", patched({}), true, true, {}},
      {"missing_priority_type", patched({{"    type: none", "    kind: none"}}), false, false,
       {undefined_dot("/router/priority/type")}},
      {"untyped_bridge_after_secure", patched({}) + kSecureBridgeThenUntyped, false, false,
       {undefined_dot("/bridging[1]/type")}},
      {"disabled_ns_port_not_a_number",
       patched({{kNsEnabled, "enabled: false\n        port: abc"}, {kSecDisabled, "enabled: true\n        port: 7301"}}),
       true, true, {}},
      {"enabled_ns_port_not_a_number", patched({{"port: 7300", "port: abc"}}), true, false,
       {fault(kNsPort, "abc", "is not a valid positive value" + kChannelPorts)}},
      {"port_7399", patched({{"port: 7300", "port: 7399"}}), true, true, {}},
      {"port_7400", patched({{"port: 7300", "port: 7400"}}), true, false, {fault(kNsPort, "7400", kPort7400)}},
      {"port_65536", patched({{"port: 7300", "port: 65536"}}), true, false, {fault(kNsPort, "65536", kPort7400)}},
      {"same_port_decimal_and_hex", patched({{kSecDisabled, "enabled: true\n        port: 0x1C84"}}), true, false,
       {fault(kSecPort, "0x1C84", "non-secure and secure channels cannot use the same port number")}},
      {"secure_port_7400", patched({{kSecDisabled, "enabled: true\n        port: 7400"}}), true, false,
       {fault(kSecPort, "7400", kPort7400)}},
      {"both_channels_disabled", patched({{kNsEnabled, "enabled: false\n        port: 7300"}}), true, false,
       {prefix("F", "Invalid configuration: At least one of the non-secure channel and the secure channel must be "
                    "activated")}},
      {"ns_enabled_yes", patched({{"enabled: true", "enabled: yes"}}), true, false,
       {fault("/router/network/channels/non_secure/enabled", "yes", kBoolean),
        prefix("F", "Invalid configuration: At least one of the non-secure channel and the secure channel must be "
                    "activated")}},
      // Ports that pass the range check yet leave a channel unreachable.
      {"port_1", patched({{"port: 7300", "port: 1"}}), true, true, {}},
      {"port_0", patched({{"port: 7300", "port: 0"}}), true, false, {fault(kNsPort, "0", kPort0)}},
      {"port_0_in_hex", patched({{"port: 7300", "port: 0x0"}}), true, false, {fault(kNsPort, "0x0", kPort0)}},
      {"secure_port_0", patched({{kSecDisabled, "enabled: true\n        port: 0"}}), true, false,
       {fault(kSecPort, "0", kPort0)}},
      {"disabled_ns_port_0", patched({{kNsEnabled, "enabled: false\n        port: 0"}, {kSecDisabled, kSecEnabled}}),
       true, true, {}},
      {"port_7298", patched({{"port: 7300", "port: 7298"}}), true, true, {}},
      {"port_7299", patched({{"port: 7300", "port: 7299"}}), true, false, {fault(kNsPort, "7299", kPort7299)}},
      {"port_7299_in_hex", patched({{"port: 7300", "port: 0x1C83"}}), true, false,
       {fault(kNsPort, "0x1C83", kPort7299)}},
      {"secure_port_7299", patched({{kSecDisabled, "enabled: true\n        port: 7299"}}), true, false,
       {fault(kSecPort, "7299", kPort7299)}},
      {"both_ports_faulty_in_one_run",
       patched({{"port: 7300", "port: 0"}, {kSecDisabled, "enabled: true\n        port: 7299"}}), true, false,
       {fault(kNsPort, "0", kPort0), fault(kSecPort, "7299", kPort7299)}},
      // Settings that leave the router, or its secure channel, nothing to do.
      {"domain_filter_empty", patched({{"domain_filter: all", "domain_filter: []"}}), true, false,
       {prefix("F", "Invalid configuration: [/router/network/domain_filter] is empty: the router would serve no "
                    "domain")}},
      {"domain_filter_one_domain", patched({{"domain_filter: all", "domain_filter: [0]"}}), true, true, {}},
      {"passphrase_set_empty", patched({{kSecDisabled, kSecEnabled}, {"passphrase_set:\n          - pass", "passphrase_set: []"}}),
       true, false,
       {prefix("F", "Invalid configuration: [/router/network/channels/secure/passphrase_set] is empty: the secure "
                    "channel would admit no peer")}},
      {"passphrase_set_empty_channel_off", patched({{"passphrase_set:\n          - pass", "passphrase_set: []"}}),
       true, true, {}},
      {"secure_method_dtls_pki",
       patched({{kSecDisabled, "enabled: true\n        port: 7301"}, {"method: dtls-psk", "method: dtls-pki"}}), true,
       false,
       {fault("/router/network/channels/secure/transport_security/method", "dtls-pki",
              "is not a valid value. Valid value is dtls-psk")}},
      {"tx_limit_hex", patched({{"tx_limit: 0", "tx_limit: 0x10"}}), true, true, {}},
      {"tx_limit_negative", patched({{"tx_limit: 0", "tx_limit: -5"}}), true, false,
       {fault("/router/network/tx_limit", "-5",
              "is not a valid positive value; a transmit limit is an integer number of bits per second, 0 for none")}},
      {"priority_none_without_levels", patched({}), true, true, {}},
      {"topic_name_one_level", with_levels("topic_name", 1), true, false,
       {prefix("F", "Invalid configuration: [/router/priority/levels] size must have a minimum of two: it has 1; 2 to "
                    "10 levels are allowed")}},
      {"topic_name_two_levels", with_levels("topic_name", 2), true, true, {}},
      {"by_topic_name_ten_levels", with_levels("BY_TOPIC_NAME", 10), true, true, {}},
      {"topic_name_eleven_levels", with_levels("topic_name", 11), true, false,
       {prefix("F", "Invalid configuration: [/router/priority/levels] size must be less than 10 or equal to it: it "
                    "has 11; 2 to 10 levels are allowed")}},
      {"topic_name_rate_word", with_levels("topic_name", 2, "high"), true, false,
       {fault("/router/priority/levels[0]/rate", "high", "is not a valid positive value; a rate is an integer from 1 to 100"),
        fault("/router/priority/levels[1]/rate", "high", "is not a valid positive value; a rate is an integer from 1 to 100")}},
      {"topic_name_levels_scalar", patched({{"    type: none", "    type: topic_name\n    levels: many"}}), false,
       false, {prefix("E", "Invalid configuration. [/router/priority/levels] cannot be represented by sequence in yaml")}},
      {"capital_secure_bridge_needs_security",
       patched({}) + "bridging:\n  - type: Secure\n    name: a\n    addr: 10.0.0.1\n    port: 7301\n", false, false,
       {prefix("E", "Invalid configuration. [/bridging[0]/transport_security] is undefined"),
        undefined_dot("/bridging[0]/transport_security/method"),
        prefix("E", "Invalid configuration. [/bridging[0]/transport_security/material] is undefined"),
        undefined_dot("/bridging[0]/transport_security/material/key"), undefined_dot("/bridging[0]/passphrase")}},
      {"bridge_dtls_pki",
       patched({}) + "bridging:\n  - type: secure\n    name: a\n    addr: 10.0.0.1\n    port: 7301\n"
                     "    transport_security:\n      method: dtls-pki\n      material:\n        key: k\n"
                     "    passphrase: p\n",
       true, false,
       {fault("/bridging[0]/transport_security/method", "dtls-pki", "is not a valid value. Valid value is 'dtls-psk'")}},
      {"bridge_values",
       patched({}) + "bridging:\n  - type: udp\n    name: a\n    addr: 10.0.0.300\n    port: -1\n", true, false,
       {fault("/bridging[0]/type", "udp", "is not a valid value. Valid values are 'non-secure', 'secure'"),
        fault("/bridging[0]/addr", "10.0.0.300", "is not a valid IPv4 value" + kUnicastPeer),
        fault("/bridging[0]/port", "-1", "is not a valid positive value" + kBridgePorts)}},
      {"bridging_not_a_sequence", patched({}) + "bridging: none\n", false, false,
       {prefix("E", "Invalid configuration. [/bridging] cannot be represented by sequence in yaml")}},
      {"every_value_fault_in_one_run",
       patched({{"version: 2", "version: 3"},
                {"public_address: private", "public_address: nowhere"},
                {"enable_compression: false", "enable_compression: yes"},
                {"busypoll: false", "busypoll: 1"},
                {"level: info", "level: loud"},
                {"type: none", "type: fast"}}),
       true, false,
       {fault("/version", "3", "is not supported version"),
        fault("/router/network/public_address", "nowhere", "is not a valid IPv4 value"),
        fault("/router/network/enable_compression", "yes", kBoolean),
        fault("/router/network/busypoll", "1", kBoolean),
        fault("/router/logging/level", "loud",
              "is not a valid value. Valid values are 'verbose', 'debug', 'info', 'warn', 'error', 'fatal'"),
        fault("/router/priority/type", "fast",
              "is not a valid value. Valid values are 'none', 'topic_name', 'by_topic_name'")}},
      {"shape_faults_in_one_run",
       patched({{"  name: r1\n", "  name: \"\"\n"},
                {"    channels:\n", "    channels: off\n    old_channels:\n"},
                {"  logging:\n    level: info\n", "  logging: [info]\n"}}),
       false, false,
       {prefix("E", "Invalid configuration. [/router/name] cannot be represented by string in yaml: it is empty, where a "
                    "value belongs"),
        prefix("E", "Invalid configuration. [/router/network/channels] cannot be represented by map in yaml"),
        prefix("E", "Invalid configuration. [/router/network/channels/non_secure] is undefined"),
        undefined_dot("/router/network/channels/non_secure/enabled"),
        undefined_dot("/router/network/channels/non_secure/port"),
        prefix("E", "Invalid configuration. [/router/network/channels/secure] is undefined"),
        undefined_dot("/router/network/channels/secure/enabled"), undefined_dot("/router/network/channels/secure/port"),
        prefix("E", "Invalid configuration. [/router/network/channels/secure/transport_security] is undefined"),
        undefined_dot("/router/network/channels/secure/transport_security/method"),
        prefix("E", "Invalid configuration. [/router/network/channels/secure/transport_security/material] is undefined"),
        undefined_dot("/router/network/channels/secure/transport_security/material/key"),
        prefix("E", "Invalid configuration. [/router/network/channels/secure/passphrase_set] is undefined"),
        prefix("E", "Invalid configuration. [/router/logging] cannot be represented by map in yaml"),
        undefined_dot("/router/logging/level")}},
  };
  // ValuesIn copies these rows when the suite is instantiated.
  return rows;
}

class ValidationTest : public ::testing::TestWithParam<ValidationRow> {};

TEST_P(ValidationTest, PassesLogEveryFaultInOrder) {
  const ValidationRow &row = GetParam();
  // The length is passed, so the parser does not depend on the terminator.
  yconfig *tree = yconfig_create_from_yaml(row.text.c_str(), row.text.size());
  // A null tree ends the test here, printing the text that failed to parse.
  ASSERT_NE(tree, nullptr) << row.text;
  // Started after parsing, so the expected lines hold only what the passes log.
  LogCapture log;
  bool scheme = config_scheme_is_valid(tree);
  EXPECT_EQ(scheme, row.scheme);
  // The semantic pass runs only on a tree whose scheme is valid, the same order the rows assume.
  if (scheme) {
    EXPECT_EQ(config_semantic_is_valid(tree), row.semantic);
  }
  EXPECT_EQ(log.lines(), row.lines);
  // Freed after the comparison, since the passes only read the tree.
  yconfig_destroy(tree);
}

// The row name is the test name, so a failure points straight at its row.
INSTANTIATE_TEST_SUITE_P(Rows, ValidationTest, ::testing::ValuesIn(validation_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// One config_string case: size 0 stands for a null buffer, and copied is the text expected in the
// buffer, or null when nothing should be written.
struct FetchRow {
  const char *name;
  const char *path;
  bool ok;
  size_t size;
  const char *copied;
  Lines lines;
};

class ConfigStringTest : public ::testing::TestWithParam<FetchRow> {};

TEST_P(ConfigStringTest, FetchesCopiesOrLogs) {
  const FetchRow &row = GetParam();
  // Each key gives one kind of node: a plain scalar, an empty quoted string, a mapping, a sequence
  // and a scalar under an unknown tag.
  static const char kText[] = "a: hello\nempty: \"\"\nmap: {x: 1}\nseq: [1]\ntagged: !odd 5\n";
  // sizeof counts the terminator, so one is taken off the length.
  yconfig *tree = yconfig_create_from_yaml(kText, sizeof kText - 1);
  ASSERT_NE(tree, nullptr);
  LogCapture log;
  char buffer[8];
  // Filled with '#' so bytes written can be told from bytes left alone.
  memset(buffer, '#', sizeof buffer);
  // A zero size passes a null buffer, which only checks that the path holds a usable string.
  EXPECT_EQ(config_string(tree, row.path, row.size == 0 ? nullptr : buffer, row.size), row.ok);
  if (row.copied != nullptr) {
    // Example: "cut" passes size 4 and expects "hel", so at most size − 1 characters are copied
    // and the last byte ends the string.
    EXPECT_STREQ(buffer, row.copied);
    // Every byte after the text up to size must be zero: for "whole", bytes 5, 6 and 7 after
    // hello, where the '#' fill would show any left unwritten.
    for (size_t i = strlen(row.copied); i < row.size; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  } else if (row.size != 0) {
    EXPECT_EQ(buffer[0], '#');  // untouched on failure
  }
  EXPECT_EQ(log.lines(), row.lines);
  yconfig_destroy(tree);
}

// size 8 fits hello and size 4 cuts it. A missing path and an unknown tag get the same undefined
// line, while empty, mapping and sequence nodes each get their own reason.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigStringTest,
    ::testing::Values(
        FetchRow{"whole", "/a", true, 8, "hello", {}}, FetchRow{"cut", "/a", true, 4, "hel", {}},
        FetchRow{"check_only", "/a", true, 0, nullptr, {}},
        FetchRow{"missing", "/b", false, 8, nullptr, {"E Conf  Invalid configuration. [/b] is undefined."}},
        FetchRow{"unknown_tag", "/tagged", false, 8, nullptr,
                 {"E Conf  Invalid configuration. [/tagged] is undefined."}},
        FetchRow{"empty", "/empty", false, 8, nullptr,
                 {"E Conf  Invalid configuration. [/empty] cannot be represented by string in yaml: it is empty, where "
                  "a value belongs"}},
        FetchRow{"mapping", "/map", false, 8, nullptr,
                 {"E Conf  Invalid configuration. [/map] cannot be represented by string in yaml: it is a mapping, "
                  "where a value belongs"}},
        FetchRow{"sequence", "/seq", false, 8, nullptr,
                 {"E Conf  Invalid configuration. [/seq] cannot be represented by string in yaml: it is a sequence, "
                  "where a value belongs"}}),
    [](const auto &info) { return std::string(info.param.name); });

// With size 0 and a non-null pointer, the pointer is read as a const char ** and receives the
// tree's own text instead of a copy.
TEST(ConfigString, SizeZeroLendsTheTreeText) {
  static const char kText[] = "a: hello\n";
  yconfig *tree = yconfig_create_from_yaml(kText, sizeof kText - 1);
  ASSERT_NE(tree, nullptr);
  const char *text = nullptr;
  ASSERT_TRUE(config_string(tree, "/a", &text, 0));
  // Pointer equality, not string equality: the text lent is the one yconfig_get returns, held by
  // the tree, so it is read only before yconfig_destroy.
  EXPECT_EQ(text, yconfig_get(tree, "/a"));
  yconfig_destroy(tree);
}


// Inputs that are no configuration at all end in NULL with the scheme
// pass's lines, or silently when the tree cannot be loaded.
struct GarbageRow {
  // Expected lines may hold %PATH%, replaced by the temporary file's path when the test runs.
  const char *name;
  std::string content;
  Lines lines;
};

// The scheme pass's lines for a tree with none of the keys, ending with its summary; containers,
// passphrase_set among them, use the form without the dot.
Lines every_key_undefined() {
  auto map = [](const char *path) { return prefix("E", "Invalid configuration. [" + std::string(path) + "] is undefined"); };
  return {undefined_dot("/version"),
          map("/router"),
          undefined_dot("/router/name"),
          map("/router/network"),
          undefined_dot("/router/network/interface"),
          undefined_dot("/router/network/public_address"),
          undefined_dot("/router/network/enable_compression"),
          undefined_dot("/router/network/enable_E2E_routing"),
          undefined_dot("/router/network/busypoll"),
          undefined_dot("/router/network/tx_limit"),
          map("/router/network/channels"),
          map("/router/network/channels/non_secure"),
          undefined_dot("/router/network/channels/non_secure/enabled"),
          undefined_dot("/router/network/channels/non_secure/port"),
          map("/router/network/channels/secure"),
          undefined_dot("/router/network/channels/secure/enabled"),
          undefined_dot("/router/network/channels/secure/port"),
          map("/router/network/channels/secure/transport_security"),
          undefined_dot("/router/network/channels/secure/transport_security/method"),
          map("/router/network/channels/secure/transport_security/material"),
          undefined_dot("/router/network/channels/secure/transport_security/material/key"),
          map("/router/network/channels/secure/passphrase_set"),
          map("/router/logging"),
          undefined_dot("/router/logging/level"),
          undefined_dot("/router/priority/type"),
          prefix("E", "Configuration scheme is not valid")};
}

std::vector<GarbageRow> garbage_rows() {
  std::string binary;
  for (int i = 0; i < 512; ++i) binary.push_back(static_cast<char>((i * 37) & 0xFF));
  std::string nested;
  // 2000 nested flow sequences that all close, so the text is valid YAML; the row checks that such
  // depth loads and then fails on the missing keys without crashing.
  for (int i = 0; i < 2000; ++i) nested += "[";
  for (int i = 0; i < 2000; ++i) nested += "]";
  // Only unparsable text gives the YAML error line; a scalar, a sequence, an empty file or deep
  // nesting all load and fail the scheme pass with the full undefined list.
  return {
      {"binary", binary,
       {prefix("E", "Configuration file '%PATH%' is not valid YAML: line 1, column 1: control characters are not "
                    "allowed")}},
      {"scalar_document", "just a line of text\n", every_key_undefined()},
      {"sequence_document", "- version: 2\n- router: {}\n", every_key_undefined()},
      {"empty_file", "", every_key_undefined()},
      {"deeply_nested", nested, every_key_undefined()},
  };
}

class GarbageTest : public ::testing::TestWithParam<GarbageRow> {};

TEST_P(GarbageTest, CreateGivesNullWithoutCrashing) {
  const GarbageRow &row = GetParam();
  // The content is written to a real file, since config_create takes a path.
  conf_test::TempFile file(row.content);
  LogCapture log;
  EXPECT_EQ(config_create(file.path()), nullptr);
  Lines expected = row.lines;
  for (std::string &line : expected) {
    // The path is known only at run time; 6 is the length of "%PATH%".
    if (size_t at = line.find("%PATH%"); at != std::string::npos) line.replace(at, 6, file.path());
  }
  EXPECT_EQ(log.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, GarbageTest, ::testing::ValuesIn(garbage_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ConfigCreate, MissingFileGivesNullWithPathAndReason) {
  LogCapture log;
  EXPECT_EQ(config_create("/nonexistent/viderezedu.yaml"), nullptr);
  // A null path also gives NULL, and the single expected line shows it logs nothing.
  EXPECT_EQ(config_create(nullptr), nullptr);
  EXPECT_EQ(log.lines(),
            Lines{prefix("E", "Cannot open configuration file '/nonexistent/viderezedu.yaml': No such file or directory")});
}

TEST(ConfigCreate, InvalidFileLogsSemanticSummaryAndKeepsLevel) {
  // Version 3 fails validation, so the file's level: fatal must not take effect.
  conf_test::TempFile file(patched({{"version: 2", "version: 3"}, {"level: info", "level: fatal"}}));
  LogCapture log;
  EXPECT_EQ(config_create(file.path()), nullptr);
  // Only the version fault and the semantic summary: the scheme pass logs nothing here and adds no
  // summary of its own.
  EXPECT_EQ(log.lines(), (Lines{fault("/version", "3", "is not supported version"),
                                prefix("E", "Configuration has semantic error")}));
  // After the refused load the level is still WLOG_VERBOSE, so the rejected file's level was never
  // applied.
  EXPECT_EQ(log.level(), WLOG_VERBOSE);
}

// ---- the key check: each row a text and every warning it gives, in order;
// line numbers count in the row's text ----

struct KeysRow {
  // One config_check_keys case: the text and every warning it should log, in order.
  const char *name;
  std::string text;
  Lines lines;
};

std::ostream &operator<<(std::ostream &os, const KeysRow &row) { return os << row.name; }

// Line numbers count from 1 within the row's own text.
std::string unknown(const std::string &path, int line) {
  return "W Conf  Unknown key [" + path + "] at line " + std::to_string(line) + " is ignored";
}

// The first occurrence wins, and each later repeat gets its own line paired with it: busypoll
// three times gives (10, 11) and (10, 12), not (11, 12).
std::string duplicate(const std::string &path, int first, int again) {
  return "W Conf  Duplicate key [" + path + "] at lines " + std::to_string(first) + " and " + std::to_string(again) +
         ": the one at line " + std::to_string(first) + " is used";
}

// kBase has 28 lines; what is appended starts on line 29.
std::string bridges_with_unknown_keys() {
  // cert goes just before the passphrase line, at the material block's indent, so it lands under
  // /bridging[0]/transport_security/material.
  std::string secure = secure_bridge("a", "k", "p");
  secure.insert(secure.find("    passphrase:"), "        cert: c\n");
  // Counting from the bridging: line (29), the secure entry spans 30 to 39 with cert at 38; the
  // non-secure entry starts at 40 with name b at 41, the repeated name c at 42 and adress at 44,
  // the row's expected numbers.
  return "bridging:\n" + secure +
         "  - type: non-secure\n    name: b\n    name: c\n    addr: 10.0.0.2\n    adress: 10.0.0.3\n    port: 7300\n";
}

// Two valid levels, the second with an extra weight key, so only that key is warned about, as
// /router/priority/levels[1]/weight.
const char kLevels[] = R"(    type: topic_name
    levels:
      - patterns: ["a*"]
        rate: 50
      - patterns: ["*"]
        rate: 10
        weight: 3
)";

std::vector<KeysRow> keys_rows() {
  // An unknown key is reported once at its own line, nothing beneath it, and Version shows that
  // case counts. A key both unknown and repeated gets both lines, unknown first; a key that is not
  // a scalar shows as /? with its own reason; a known key of the wrong kind, a root that is no
  // mapping and an empty document give no warning.
  return {
      {"every_known_key", patched({}) + "bridging:\n  - type: non-secure\n    name: b\n    addr: 10.0.0.2\n    port: 1\n",
       {}},
      {"misspelt_section", patched({}) + "bridgin:\n  - name: b\n", {unknown("/bridgin", 29)}},
      // Inside an unknown section nothing more is said: the section is the fault.
      {"nothing_below_an_unknown_key", patched({{"  logging:\n", "  loging:\n"}}), {unknown("/router/loging", 25)}},
      {"letter_case_counts", patched({{"version: 2", "Version: 2"}}), {unknown("/Version", 1)}},
      {"nested_keys", patched({{"        port: 7301\n", "        port: 7301\n        ports: 7302\n"},
                               {"            key: k\n", "            key: k\n            file: k.pem\n"}}),
       {unknown("/router/network/channels/secure/ports", 19),
        unknown("/router/network/channels/secure/transport_security/material/file", 24)}},
      {"sequence_items", patched({}) + bridges_with_unknown_keys(),
       {unknown("/bridging[0]/transport_security/material/cert", 38), duplicate("/bridging[1]/name", 41, 42),
        unknown("/bridging[1]/adress", 44)}},
      {"priority_levels", patched({{"    type: none\n", kLevels}}), {unknown("/router/priority/levels[1]/weight", 34)}},
      {"repeated_at_every_depth",
       patched({{"version: 2\n", "version: 2\nversion: 3\n"},
                {"    busypoll: false\n", "    busypoll: false\n    busypoll: true\n    busypoll: true\n"}}),
       {duplicate("/version", 1, 2), duplicate("/router/network/busypoll", 10, 11),
        duplicate("/router/network/busypoll", 10, 12)}},
      {"repeated_unknown_key", patched({}) + "extra: 1\nextra: 2\n", {unknown("/extra", 29), duplicate("/extra", 29, 30)}},
      // A key no path can name: a blank in it, or no scalar at all.
      {"key_outside_the_path_alphabet", patched({}) + "log level: info\n", {unknown("/log level", 29)}},
      {"key_that_is_no_scalar", patched({}) + "? [a, b]\n: c\n",
       {"W Conf  Unknown key [/?] at line 29 is ignored: it is not a scalar"}},
      // Wrong kinds are the validation's to report; the check neither
      // descends into them nor warns.
      {"known_key_of_another_kind", patched({}) + "bridging: {name: b}\n", {}},
      {"scalar_sequence_holding_mappings", patched({{"          - pass\n", "          - {pass: 1}\n"}}), {}},
      {"root_not_a_mapping", "- version: 2\n- extra: 1\n", {}},
      {"empty_document", "", {}},
  };
}

class KeysTest : public ::testing::TestWithParam<KeysRow> {};

TEST_P(KeysTest, WarnsAboutEachUnknownAndRepeatedKey) {
  const KeysRow &row = GetParam();
  yconfig *tree = yconfig_create_from_yaml(row.text.c_str(), row.text.size());
  ASSERT_NE(tree, nullptr) << row.text;
  LogCapture log;
  // Returns nothing; the log is its whole output.
  config_check_keys(tree);
  EXPECT_EQ(log.lines(), row.lines);
  yconfig_destroy(tree);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeysTest, ::testing::ValuesIn(keys_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// In the whole load the warning comes before anything the passes say.
TEST(KeysInLoad, WarningComesBeforeThePasses) {
  // extra: goes on the line after the base text's last, and the broken version makes the load
  // fail.
  conf_test::TempFile file(patched({{"version: 2", "version: 3"}}) + "extra: 1\n");
  LogCapture log;
  EXPECT_EQ(config_create(file.path()), nullptr);
  // The key warning comes first, then the fault, then the semantic summary.
  EXPECT_EQ(log.lines(), (Lines{unknown("/extra", 29),
                                "F Conf  Invalid configuration: [/version: 3] is not supported version",
                                "E Conf  Configuration has semantic error"}));
}

}  // namespace
