// The two validation passes over a loaded configuration tree and the scalar
// fetch they share with the conversion. Neither pass stops at a fault, so one
// start of the router lists every fault of the file; what depends on the
// machine or on other values (the "auto" interface, the domain filter's
// ids, rate order, text lengths, self-bridging) is left to the conversion.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "foundation/arch/arch.h"
#include "foundation/arch/arch_nicinfo.h"
#include "foundation/log/wlog.h"
#include "foundation/yconfig/yconfig.h"
#include "router/conf_private.h"

namespace {

// check_port refuses any channel port at or above this value.
constexpr uint64_t kRtpsPortBase = 7400;  // ports below stay clear of DDS-RTPS
// The port the router sends to the local network from, bound before the
// channels' would be refused.
constexpr uint64_t kLocalSendPort = 7299;

// The allowed values, told with each refusal of a value.
constexpr const char kChannelPortRange[] = "; a channel port is 1 to 7399, except 7299";
// Each range text begins with "; " because it is appended directly to a refusal line.
constexpr const char kBridgePortRange[] = "; a bridge port is 1 to 65535";
constexpr const char kTxLimitRange[] = "; a transmit limit is an integer number of bits per second, 0 for none";
constexpr const char kRateRange[] = "; a rate is an integer from 1 to 100";
constexpr const char kBooleanRange[] = "; it is true or false";
constexpr const char kUnicastPeer[] = "; a bridge names its peer router's unicast IPv4 address";

// The secrets examples/viderezedu.yaml ships with. Every copy of the
// example publishes them, so a channel or bridge using one admits anyone
// who has read it: refused wherever they would be used.
constexpr const char *kPlaceholderSecrets[] = {"change-this-pre-shared-key", "change-this-passphrase"};

// The tree reports a bitmask of datatypes a scalar can be read as, so a bit is tested rather than
// compared for equality.
bool is_boolean(yconfig *tree, const char *path) {
  return (yconfig_get_datatypes(tree, path) & YCONFIG_DT_BOOL) != 0;
}

// The UINT64 bit must be set, so negative or non-numeric text counts as no integer.
bool is_integer(yconfig *tree, const char *path) {
  return (yconfig_get_datatypes(tree, path) & YCONFIG_DT_UINT64) != 0;
}

// Only whether the text parses matters; the parsed address is discarded.
bool is_ipv4(const char *text) {
  uint32_t address;
  return arch_strtoip(text, &address);
}

// size 0 makes config_string store a pointer into the tree. Null means the value is undefined, not
// a scalar, or empty, and config_string has already logged why, so callers only mark the file
// invalid.
const char *fetch(yconfig *tree, const char *path) {
  const char *text = nullptr;
  return config_string(tree, path, &text, 0) ? text : nullptr;
}

// The value fault for a value that is no integer at all.
void not_positive(const char *path, const char *value, const char *range, bool *valid) {
  // Also marks the file invalid, so callers need not.
  WLOG_F("Conf  Invalid configuration: [%s: %s] is not a valid positive value%s", path, value, range);
  *valid = false;
}

// Boolean key: logs the value fault; true only for a boolean "true".
bool check_enabled(yconfig *tree, const char *path, const char *value, bool *valid) {
  // A refused value also returns false, so the caller treats that channel as disabled.
  if (!is_boolean(tree, path)) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] is not a valid boolean value%s", path, value, kBooleanRange);
    *valid = false;
    return false;
  }
  return yconfig_get_bool(tree, path);
}

// Channel port: an integer below the RTPS range. Returns true when it is an
// integer at all and stores it, so callers can compare the two ports.
bool check_port(yconfig *tree, const char *path, bool *valid, uint64_t *port) {
  // Returns false only when the value is missing or not an integer, leaving *port untouched. An
  // out-of-range integer is logged but still returns true with *port set; for example, 7400 is
  // refused and stored, so the secure-port comparison still runs.
  const char *value = fetch(tree, path);
  if (value == nullptr) {
    *valid = false;
    return false;
  }
  if (!is_integer(tree, path)) {
    not_positive(path, value, kChannelPortRange, valid);
    return false;
  }
  *port = yconfig_get_uint64(tree, path);
  // At most one of the three refusals is logged for a port.
  if (*port >= kRtpsPortBase) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] must be less than 7400 (To prevent collisions with the DDS-RTPS "
           "port)%s",
           path, value, kChannelPortRange);
    *valid = false;
  } else if (*port == 0) {
    // Peers name this port in their bridges and the summary would show 0.
    WLOG_F("Conf  Invalid configuration: [%s: %s] must not be 0: the channel would take a port at random, which no "
           "peer can be told%s",
           path, value, kChannelPortRange);
    *valid = false;
  } else if (*port == kLocalSendPort) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] is the port the router sends to the local network from%s", path,
           value, kChannelPortRange);
    *valid = false;
  }
  return true;
}

// A sequence at path that is there but holds nothing: the setting it
// makes leaves the router, or one of its channels, with nothing to do.
bool empty_sequence(yconfig *tree, const char *path) {
  // A missing node, or a node of another kind, gives false, so only an explicit [] counts as
  // empty.
  return yconfig_type(tree, path) == YCONFIG_TYPE_SEQUENCE && yconfig_length(tree, path) == 0;
}

bool is_placeholder(const char *secret) {
  for (const char *placeholder : kPlaceholderSecrets) {
    if (strcmp(secret, placeholder) == 0) return true;
  }
  return false;
}

// Fetches the secret at path and refuses a text longer than max (the
// conversion would cut it, and a cut key or passphrase never matches the
// peer's) or one of the example's placeholders. The line gives the
// length, never the secret itself.
void fetch_secret(yconfig *tree, const char *path, size_t max, const char *limit, bool *valid) {
  // Length is checked before the placeholder test, and a missing secret has already been logged by
  // fetch.
  const char *value = fetch(tree, path);
  if (value == nullptr) {
    *valid = false;
  } else if (size_t length = strlen(value); length > max) {
    WLOG_F("Conf  Invalid configuration: [%s] is %zu characters long, more than the %zu %s", path, length, max,
           limit);
    *valid = false;
  } else if (is_placeholder(value)) {
    WLOG_F("Conf  Invalid configuration: [%s] is the example's placeholder, which every copy of the example "
           "publishes: replace it with a secret of your own (at most %zu characters)",
           path, max);
    *valid = false;
  }
}

void fetch_key(yconfig *tree, const char *path, bool *valid) {
  fetch_secret(tree, path, CONF_MAX_KEY_LENGTH, "a key may have", valid);
}

void fetch_passphrase(yconfig *tree, const char *path, bool *valid) {
  fetch_secret(tree, path, CONF_MAX_PASSPHRASE_LENGTH, "a passphrase request carries", valid);
}

// The host's interfaces as "name address" pairs for a refusal, cut to
// what fits.
struct interface_text {
  // A fixed buffer returned by value, so no allocation outlives the log call.
  char text[512];
};

// Lists at most 64 interfaces. snprintf returns the length it would have written, so after a cut,
// at reaches or passes the buffer size and the loop condition stops before a call with a size that
// would wrap around. A negative return ends the list early.
interface_text interface_list() {
  interface_text out{};
  arch_nicinfo nics[64];
  const int64_t n = arch_nicinfo_enumerate(nics, 64);
  size_t at = 0;
  for (int64_t i = 0; i < n && at < sizeof out.text; ++i) {
    const int k = snprintf(out.text + at, sizeof out.text - at, "%s%s %s", i == 0 ? "" : ", ", nics[i].name,
                           nics[i].address);
    if (k < 0) break;
    at += static_cast<size_t>(k);
  }
  if (n <= 0) snprintf(out.text, sizeof out.text, "(none found)");
  return out;
}

// Both spellings are matched regardless of case, through conf_is.
bool is_topic_name_type(const char *type) {
  return conf_is(type, "topic_name") || conf_is(type, "by_topic_name");
}

// A null buffer makes config_string only check that the value is a non-empty scalar and log if it
// is not.
void scheme_fetch(yconfig *tree, const char *path, bool *valid) {
  if (!config_string(tree, path, nullptr, 0)) *valid = false;
}

void scheme_mapping(yconfig *tree, const char *path, bool *valid) {
  if (!conf_mapping_check(tree, path)) *valid = false;
}

// Fetches every item of a sequence of scalars at base ("%s[%d]").
void fetch_items(yconfig *tree, const char *base, bool *valid) {
  // Callers confirm a sequence first; an empty one fetches nothing.
  int64_t n = yconfig_length(tree, base);
  for (int64_t i = 0; i < n; ++i) {
    scheme_fetch(tree, conf_pathf("%s[%d]", base, static_cast<int>(i)).text, valid);
  }
}

void sequence_of_scalars(yconfig *tree, const char *path, bool *valid) {
  if (!conf_sequence_check(tree, path)) {
    *valid = false;
    return;
  }
  fetch_items(tree, path, valid);
}

}  // namespace

const char *const *conf_ip_echo_hosts = CONF_IP_ECHO_HOSTS;

// Paths longer than the buffer are cut by vsnprintf. The result is a temporary, so its text is
// valid only until the end of the statement; code that needs the text later keeps the conf_path
// object.
conf_path conf_pathf(const char *format, ...) noexcept {
  conf_path p;
  va_list ap;
  va_start(ap, format);
  vsnprintf(p.text, sizeof p.text, format, ap);
  va_end(ap);
  return p;
}

bool conf_is(const char *text, const char *word) noexcept {
  // Compares without regard to case; null gives false, so a missing type never matches any word.
  return text != nullptr && strcasecmp(text, word) == 0;
}

namespace {

// True when path names a node of the wanted kind; else logs why not.
bool kind_check(yconfig *tree, const char *path, int32_t wanted, const char *name) noexcept {
  // Logs at error level and tells an undefined path apart from a node of the wrong kind.
  int32_t kind = yconfig_type(tree, path);
  if (kind == wanted) return true;
  if (kind == YCONFIG_TYPE_NONE) {
    WLOG_E("Conf  Invalid configuration. [%s] is undefined", path);
  } else {
    WLOG_E("Conf  Invalid configuration. [%s] cannot be represented by %s in yaml", path, name);
  }
  return false;
}

}  // namespace

bool conf_sequence_check(yconfig *tree, const char *path) noexcept {
  return kind_check(tree, path, YCONFIG_TYPE_SEQUENCE, "sequence");
}

bool conf_mapping_check(yconfig *tree, const char *path) noexcept {
  return kind_check(tree, path, YCONFIG_TYPE_MAPPING, "map");
}

// Has three modes. A null buffer only checks the value; size 0 treats buffer as a const char **
// and stores a pointer into the tree; otherwise up to size - 1 characters are copied into a zeroed
// buffer. The copy is always terminated and cut without notice: "abcdef" with size 4 gives "abc".
bool config_string(yconfig *tree, const char *path, void *buffer, size_t size) noexcept {
  if (tree == nullptr || path == nullptr) return false;
  int32_t kind = yconfig_type(tree, path);
  // Kind 0 also covers a scalar whose tag the tree does not know.
  if (kind == YCONFIG_TYPE_NONE) {
    WLOG_E("Conf  Invalid configuration. [%s] is undefined.", path);
    return false;
  }
  // Kinds below YCONFIG_TYPE_SEQUENCE are read as scalar text; a sequence or mapping gives null.
  const char *text = kind < YCONFIG_TYPE_SEQUENCE ? yconfig_get(tree, path) : nullptr;
  if (text == nullptr || text[0] == '\0') {
    const char *what = kind == YCONFIG_TYPE_SEQUENCE ? "a sequence"
                       : kind == YCONFIG_TYPE_MAPPING ? "a mapping"
                                                      : "empty";
    WLOG_E("Conf  Invalid configuration. [%s] cannot be represented by string in yaml: it is %s, where a value "
           "belongs",
           path, what);
    return false;
  }
  if (buffer == nullptr) return true;
  if (size == 0) {
    *static_cast<const char **>(buffer) = text;
    return true;
  }
  char *out = static_cast<char *>(buffer);
  memset(out, 0, size);
  strncpy(out, text, size - 1);
  return true;
}

// Checks only that each required key is present as the expected kind, going on after every fault.
// Levels are checked only for a topic_name type, so any other type passes here and is judged in
// the semantic pass.
bool config_scheme_is_valid(yconfig *tree) noexcept {
  if (tree == nullptr) return false;
  bool valid = true;
  scheme_fetch(tree, "/version", &valid);
  scheme_mapping(tree, "/router", &valid);
  scheme_fetch(tree, "/router/name", &valid);
  scheme_mapping(tree, "/router/network", &valid);
  for (const char *path : {"/router/network/interface", "/router/network/public_address",
                           "/router/network/enable_compression", "/router/network/enable_E2E_routing",
                           "/router/network/busypoll", "/router/network/tx_limit"}) {
    scheme_fetch(tree, path, &valid);
  }
  scheme_mapping(tree, "/router/network/channels", &valid);
  scheme_mapping(tree, "/router/network/channels/non_secure", &valid);
  scheme_fetch(tree, "/router/network/channels/non_secure/enabled", &valid);
  scheme_fetch(tree, "/router/network/channels/non_secure/port", &valid);
  scheme_mapping(tree, "/router/network/channels/secure", &valid);
  scheme_fetch(tree, "/router/network/channels/secure/enabled", &valid);
  scheme_fetch(tree, "/router/network/channels/secure/port", &valid);
  scheme_mapping(tree, "/router/network/channels/secure/transport_security", &valid);
  scheme_fetch(tree, "/router/network/channels/secure/transport_security/method", &valid);
  scheme_mapping(tree, "/router/network/channels/secure/transport_security/material", &valid);
  scheme_fetch(tree, "/router/network/channels/secure/transport_security/material/key", &valid);
  sequence_of_scalars(tree, "/router/network/channels/secure/passphrase_set", &valid);
  scheme_mapping(tree, "/router/logging", &valid);
  scheme_fetch(tree, "/router/logging/level", &valid);

  const char *type = fetch(tree, "/router/priority/type");
  if (type == nullptr) {
    valid = false;
  } else if (is_topic_name_type(type)) {
    if (!conf_sequence_check(tree, "/router/priority/levels")) {
      valid = false;
    } else {
      int64_t levels = yconfig_length(tree, "/router/priority/levels");
      for (int i = 0; i < levels; ++i) {
        sequence_of_scalars(tree, conf_pathf("/router/priority/levels[%d]/patterns", i).text, &valid);
        scheme_fetch(tree, conf_pathf("/router/priority/levels[%d]/rate", i).text, &valid);
      }
    }
  }

  // bridging is optional; when it is not a sequence, the pass stops at once without looking at the
  // entries.
  int32_t kind = yconfig_type(tree, "/bridging");
  if (kind == YCONFIG_TYPE_NONE) return valid;
  if (kind != YCONFIG_TYPE_SEQUENCE) {
    WLOG_E("Conf  Invalid configuration. [%s] cannot be represented by sequence in yaml", "/bridging");
    return false;
  }
  int64_t bridges = yconfig_length(tree, "/bridging");
  for (int i = 0; i < bridges; ++i) {
    const char *bridge_type = fetch(tree, conf_pathf("/bridging[%d]/type", i).text);
    if (bridge_type == nullptr) valid = false;
    scheme_fetch(tree, conf_pathf("/bridging[%d]/name", i).text, &valid);
    scheme_fetch(tree, conf_pathf("/bridging[%d]/addr", i).text, &valid);
    scheme_fetch(tree, conf_pathf("/bridging[%d]/port", i).text, &valid);
    // A missing or non-secure type skips the secure fields, because conf_is gives false for null.
    if (!conf_is(bridge_type, "secure")) continue;
    scheme_mapping(tree, conf_pathf("/bridging[%d]/transport_security", i).text, &valid);
    scheme_fetch(tree, conf_pathf("/bridging[%d]/transport_security/method", i).text, &valid);
    scheme_mapping(tree, conf_pathf("/bridging[%d]/transport_security/material", i).text, &valid);
    scheme_fetch(tree, conf_pathf("/bridging[%d]/transport_security/material/key", i).text, &valid);
    scheme_fetch(tree, conf_pathf("/bridging[%d]/passphrase", i).text, &valid);
  }
  return valid;
}

namespace {

// The interface "auto" skips the lookup. Any other value must name an interface by name or IPv4
// address, and a refusal lists the interfaces that were found.
void semantic_network(yconfig *tree, bool *valid) {
  const char *path = "/router/network/interface";
  const char *value = fetch(tree, path);
  if (value == nullptr) {
    *valid = false;
  } else if (!conf_is(value, "auto")) {
    arch_nicinfo nic{};
    if (!arch_nicinfo_get(value, &nic)) {
      WLOG_F("Conf  Invalid configuration: [%s: %s] is not found to activated network interface: no interface has "
             "this name or IPv4 address; give one of %s, or auto",
             path, value, interface_list().text);
      *valid = false;
    }
  }

  path = "/router/network/public_address";
  value = fetch(tree, path);
  if (value == nullptr) {
    *valid = false;
  } else if (!conf_is(value, "public") && !conf_is(value, "private") && !is_ipv4(value)) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] is not a valid IPv4 value", path, value);
    *valid = false;
  }

  for (const char *flag :
       {"/router/network/enable_compression", "/router/network/enable_E2E_routing", "/router/network/busypoll"}) {
    value = fetch(tree, flag);
    if (value == nullptr) {
      *valid = false;
    } else {
      // The result is not needed here; only the logging and the invalid mark matter.
      check_enabled(tree, flag, value, valid);
    }
  }

  path = "/router/network/tx_limit";
  value = fetch(tree, path);
  if (value == nullptr) {
    *valid = false;
  } else if (!is_integer(tree, path)) {
    not_positive(path, value, kTxLimitRange, valid);
  }

  // Its ids are read by the conversion. Serving no domain, the router
  // would pass nothing on: refused here, with the file's other faults.
  path = "/router/network/domain_filter";
  // A missing domain_filter is not refused here; only an explicit empty list is.
  if (empty_sequence(tree, path)) {
    WLOG_F("Conf  Invalid configuration: [%s] is empty: the router would serve no domain", path);
    *valid = false;
  }
}

// The ports are compared only when the non-secure channel is enabled and its port was read as an
// integer. For example, 7300 on both channels is refused.
void semantic_secure_channel(yconfig *tree, bool non_secure, bool ns_port_known, uint64_t ns_port, bool *valid) {
  const char *path = "/router/network/channels/secure/port";
  uint64_t port = 0;
  if (check_port(tree, path, valid, &port) && non_secure && ns_port_known && port == ns_port) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] non-secure and secure channels cannot use the same port number",
           path, yconfig_get(tree, path));
    *valid = false;
  }

  path = "/router/network/channels/secure/transport_security/method";
  const char *method = fetch(tree, path);
  if (method == nullptr) {
    *valid = false;
  } else {
    // The key is checked even when the method is refused, so both faults are reported in one run.
    if (!conf_is(method, "dtls-psk")) {
      WLOG_F("Conf  Invalid configuration: [%s: %s] is not a valid value. Valid value is %s", path, method,
             "dtls-psk");
      *valid = false;
    }
    fetch_key(tree, "/router/network/channels/secure/transport_security/material/key", valid);
  }
  path = "/router/network/channels/secure/passphrase_set";
  // conf_sequence_check has already logged the fault; without a sequence there are no items to
  // check.
  if (!conf_sequence_check(tree, path)) {
    *valid = false;
    return;
  }
  // Every peer must present one of these: an empty set denies them all,
  // while outgoing secure bridges work without the channel.
  if (empty_sequence(tree, path)) {
    WLOG_F("Conf  Invalid configuration: [%s] is empty: the secure channel would admit no peer", path);
    *valid = false;
  }
  const int64_t n = yconfig_length(tree, path);
  // Each passphrase is checked for length and placeholder on its own.
  for (int i = 0; i < n; ++i) fetch_passphrase(tree, conf_pathf("%s[%d]", path, i).text, valid);
}

// The non-secure port is checked only when that channel is enabled. A missing secure flag with the
// non-secure channel on ends the channel checks there; with the non-secure channel off, it also
// gets the "at least one" fault.
void semantic_channels(yconfig *tree, bool *valid) {
  const char *path = "/router/network/channels/non_secure/enabled";
  const char *value = fetch(tree, path);
  bool non_secure = false;
  if (value == nullptr) {
    *valid = false;
  } else {
    non_secure = check_enabled(tree, path, value, valid);
  }
  bool ns_port_known = false;
  uint64_t ns_port = 0;
  if (non_secure) {
    ns_port_known = check_port(tree, "/router/network/channels/non_secure/port", valid, &ns_port);
  }

  path = "/router/network/channels/secure/enabled";
  value = fetch(tree, path);
  bool secure = false;
  if (value == nullptr) {
    *valid = false;
    if (non_secure) return;
  } else {
    secure = check_enabled(tree, path, value, valid);
  }
  if (!non_secure && !secure) {
    WLOG_F("Conf  Invalid configuration: At least one of the non-secure channel and the secure channel must be activated");
    *valid = false;
    return;
  }
  if (secure) semantic_secure_channel(tree, non_secure, ns_port_known, ns_port, valid);
}

// Type none needs nothing further. Any type other than the three accepted ones is refused, and its
// levels are not examined.
void semantic_priority(yconfig *tree, bool *valid) {
  const char *path = "/router/priority/type";
  const char *type = fetch(tree, path);
  if (type == nullptr) {
    *valid = false;
    return;
  }
  if (conf_is(type, "none")) return;
  if (!is_topic_name_type(type)) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] is not a valid value. Valid values are 'none', 'topic_name', "
           "'by_topic_name'",
           path, type);
    *valid = false;
    return;
  }
  // Levels divide the transmit limit: with none they never take effect.
  const char *limit_path = "/router/network/tx_limit";
  // The test_integer guard skips a non-integer limit, which semantic_network reports already. A
  // zero limit is refused here because the conversion, as the tx_limit_0 row shows, would leave
  // priority off without a word.
  if (is_integer(tree, limit_path) && yconfig_get_uint64(tree, limit_path) == 0) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] takes effect only under a transmit limit, and [%s: %s] sets none; "
           "set tx_limit above 0, or the type to none",
           path, type, limit_path, yconfig_get(tree, limit_path));
    *valid = false;
  }
  const char *levels_path = "/router/priority/levels";
  // A non-sequence, already logged, counts as 0 levels and so also gets the minimum-count fault.
  int64_t levels = conf_sequence_check(tree, levels_path) ? yconfig_length(tree, levels_path) : 0;
  if (levels < 2) {
    WLOG_F("Conf  Invalid configuration: [/router/priority/levels] size must have a minimum of two: it has %lld; "
           "2 to %d levels are allowed",
           static_cast<long long>(levels), CONFIG_MAX_PRIO_LEVELS);
    *valid = false;
    return;
  }
  if (levels > CONFIG_MAX_PRIO_LEVELS) {
    WLOG_F("Conf  Invalid configuration: [/router/priority/levels] size must be less than %d or equal to it: it has "
           "%lld; 2 to %d levels are allowed",
           CONFIG_MAX_PRIO_LEVELS, static_cast<long long>(levels), CONFIG_MAX_PRIO_LEVELS);
    *valid = false;
    return;
  }
  // Only the presence of patterns and the integer form of each rate are checked; range and order
  // are judged in conversion.
  for (int i = 0; i < levels; ++i) {
    sequence_of_scalars(tree, conf_pathf("/router/priority/levels[%d]/patterns", i).text, valid);
    conf_path rate = conf_pathf("/router/priority/levels[%d]/rate", i);
    const char *value = fetch(tree, rate.text);
    if (value == nullptr) {
      *valid = false;
    } else if (!is_integer(tree, rate.text)) {
      not_positive(rate.text, value, kRateRange, valid);
    }
  }
}

// Why an address cannot be a peer router's, or NULL when it can be.
const char *not_unicast(const char *text) {
  uint32_t address = 0;
  if (!arch_strtoip(text, &address)) return nullptr;
  const uint32_t host = ntohl(address);
  if (host == 0) return "the unspecified address";
  if (host == UINT32_MAX) return "the broadcast address";
  if ((host >> 28) == 0xE) return "a multicast address";
  return nullptr;
}

// The peer a bridge names, when its address and port are sound.
bool bridge_peer(yconfig *tree, int i, uint32_t *address, uint64_t *port) {
  // Reads with yconfig_get, which logs nothing, so comparing against earlier entries adds no
  // repeated faults. It gives false when the address or port is not sound.
  const char *addr = yconfig_get(tree, conf_pathf("/bridging[%d]/addr", i).text);
  const conf_path port_path = conf_pathf("/bridging[%d]/port", i);
  if (addr == nullptr || !arch_strtoip(addr, address) || !is_integer(tree, port_path.text)) return false;
  *port = yconfig_get_uint64(tree, port_path.text);
  return true;
}

// Bridge i to the peer of an earlier one: the service keeps one link per
// peer address and port, so the second would be dropped without a word.
void same_peer_as_earlier(yconfig *tree, int i, bool *valid) {
  uint32_t address = 0;
  uint64_t port = 0;
  if (!bridge_peer(tree, i, &address, &port)) return;
  for (int j = 0; j < i; ++j) {
    uint32_t other = 0;
    uint64_t other_port = 0;
    if (bridge_peer(tree, j, &other, &other_port) && other == address && other_port == port) {
      WLOG_F("Conf  Invalid configuration: [/bridging[%d]: %s port %s] is already the peer of /bridging[%d]; each "
             "peer router is bridged once",
             i, yconfig_get(tree, conf_pathf("/bridging[%d]/addr", i).text),
             yconfig_get(tree, conf_pathf("/bridging[%d]/port", i).text), j);
      *valid = false;
      return;
    }
  }
}

void semantic_bridge(yconfig *tree, int i, bool *valid) {
  conf_path path = conf_pathf("/bridging[%d]/type", i);
  const char *type = fetch(tree, path.text);
  if (type == nullptr) {
    *valid = false;
  } else if (!conf_is(type, "non-secure") && !conf_is(type, "secure")) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] is not a valid value. Valid values are 'non-secure', 'secure'",
           path.text, type);
    *valid = false;
  }

  path = conf_pathf("/bridging[%d]/name", i);
  const char *name = fetch(tree, path.text);
  if (name == nullptr) *valid = false;
  // Two bridges of one name cannot be told apart in the log or by peers.
  for (int j = 0; name != nullptr && j < i; ++j) {
    if (const char *earlier = yconfig_get(tree, conf_pathf("/bridging[%d]/name", j).text);
        earlier != nullptr && strcmp(earlier, name) == 0) {
      WLOG_F("Conf  Invalid configuration: [%s: %s] is already the name of /bridging[%d]", path.text, name, j);
      *valid = false;
      break;
    }
  }

  path = conf_pathf("/bridging[%d]/addr", i);
  const char *value = fetch(tree, path.text);
  if (value == nullptr) {
    *valid = false;
  } else if (!is_ipv4(value)) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] is not a valid IPv4 value%s", path.text, value, kUnicastPeer);
    *valid = false;
  } else if (const char *kind = not_unicast(value); kind != nullptr) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] is %s%s", path.text, value, kind, kUnicastPeer);
    *valid = false;
  }

  path = conf_pathf("/bridging[%d]/port", i);
  value = fetch(tree, path.text);
  if (value == nullptr) {
    *valid = false;
  } else if (!is_integer(tree, path.text)) {
    not_positive(path.text, value, kBridgePortRange, valid);
  } else if (const uint64_t port = yconfig_get_uint64(tree, path.text); port == 0 || port > UINT16_MAX) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] is not a port%s", path.text, value, kBridgePortRange);
    *valid = false;
  }
  // Runs even when the address or port was refused; bridge_peer then returns false and the
  // comparison is skipped.
  same_peer_as_earlier(tree, i, valid);

  // A missing type is null here, so only a type of secure, in any case, goes on to the secure
  // fields.
  if (!conf_is(type, "secure")) return;
  path = conf_pathf("/bridging[%d]/transport_security/method", i);
  const char *method = fetch(tree, path.text);
  if (method == nullptr) {
    *valid = false;
  } else if (!conf_is(method, "dtls-psk")) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] is not a valid value. Valid value is 'dtls-psk'", path.text,
           method);
    *valid = false;
  } else {
    // Unlike the channel, the key is checked only when the method is dtls-psk, while the
    // passphrase below is always checked for a secure bridge.
    fetch_key(tree, conf_pathf("/bridging[%d]/transport_security/material/key", i).text, valid);
  }
  fetch_passphrase(tree, conf_pathf("/bridging[%d]/passphrase", i).text, valid);
}

}  // namespace

// Runs every check, whatever fails before it, so one run logs every fault. The version must read
// "2".
bool config_semantic_is_valid(yconfig *tree) noexcept {
  if (tree == nullptr) return false;
  bool valid = true;
  const char *version = fetch(tree, "/version");
  if (version == nullptr) {
    valid = false;
  } else if (!conf_is(version, "2")) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] is not supported version", "/version", version);
    valid = false;
  }
  scheme_fetch(tree, "/router/name", &valid);
  semantic_network(tree, &valid);
  semantic_channels(tree, &valid);

  const char *path = "/router/logging/level";
  const char *level = fetch(tree, path);
  if (level == nullptr) {
    valid = false;
  } else if (!conf_is(level, "verbose") && !conf_is(level, "debug") && !conf_is(level, "info") &&
             !conf_is(level, "warn") && !conf_is(level, "error") && !conf_is(level, "fatal")) {
    WLOG_F("Conf  Invalid configuration: [%s: %s] is not a valid value. Valid values are 'verbose', 'debug', "
           "'info', 'warn', 'error', 'fatal'",
           path, level);
    valid = false;
  }

  semantic_priority(tree, &valid);

  int32_t kind = yconfig_type(tree, "/bridging");
  // As in the scheme pass, a missing bridging is fine, and a non-sequence ends the pass with only
  // that fault.
  if (kind == YCONFIG_TYPE_NONE) return valid;
  if (kind != YCONFIG_TYPE_SEQUENCE) {
    WLOG_E("Conf  Invalid configuration. [%s] cannot be represented by sequence in yaml", "/bridging");
    return false;
  }
  int64_t bridges = yconfig_length(tree, "/bridging");
  for (int i = 0; i < bridges; ++i) semantic_bridge(tree, i, &valid);
  return valid;
}
