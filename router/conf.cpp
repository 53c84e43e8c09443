// The configuration record: its defaults, its release, the domain filter
// lookup, the load that runs the validation passes and the three section
// conversions, and the router section's conversion, which settles the
// interface, the public address, the domain filter and the channels and
// then applies the configured log level.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "foundation/arch/arch.h"
#include "foundation/arch/arch_nicinfo.h"
#include "foundation/containers/ql_arraylist.h"
#include "foundation/log/wlog.h"
#include "foundation/yconfig/yconfig.h"
#include "router/conf_private.h"

namespace {

// Copies at most n - 1 characters and zero-fills the rest of the n-byte
// record field, so it always ends in a terminator.
void copy_text(char *dst, size_t n, const char *src) {
  // strnlen stops at n - 1, so a longer source is cut. A 300-character name in a 256-byte field
  // keeps its first 255 characters. The memset then writes n - len bytes, always at least one,
  // which gives the terminator and clears the tail.
  const size_t len = strnlen(src, n - 1);
  memcpy(dst, src, len);
  memset(dst + len, 0, n - len);
}

// Domain d sets bit d % 64 of word d / 64. For example, d = 70 sets bit 6 of word 1. The four
// words could hold ids 0 to 255, but callers set only ids up to CONFIG_MAX_DOMAIN_ID.
void serve_domain(config *cfg, unsigned d) { cfg->domain_filter[d / 64] |= uint64_t{1} << (d % 64); }

// One domain id of the filter: fits 8 bits unsigned and is at most 232.
// Both refusals name the item and its value as written ("" when empty).
bool add_domain(yconfig *tree, config *cfg, const char *path) {
  // The raw text is fetched only for the messages. An absent or empty value is shown as a pair of
  // double quotes, so the message still names something.
  const char *value = yconfig_get(tree, path);
  if (value == nullptr || value[0] == '\0') value = "\"\"";
  // The 8-bit check runs first, so its message covers words, negatives and ids from 256 up. "256"
  // and "-1" get it, while "0xFF" (255) passes it and meets the range check below instead.
  if ((yconfig_get_datatypes(tree, path) & YCONFIG_DT_UINT8) == 0) {
    WLOG_E("Conf  Invalid configuration. [/router/network/domain_filter] value not valid to use domain_filter. "
           "[%s: %s]: valid values are all, a domain id from 0 to %u, or a list of domain ids",
           path, value, CONFIG_MAX_DOMAIN_ID);
    return false;
  }
  // After the 8-bit check, reading 32 bits cannot lose the value. The load tests show "010" read
  // as 8 and "0x40" as 64.
  uint32_t id = yconfig_get_uint32(tree, path);
  if (id > CONFIG_MAX_DOMAIN_ID) {
    WLOG_F("Conf  domain_filter value must be less than %u or equal to it: [%s: %s] is above the largest domain id",
           CONFIG_MAX_DOMAIN_ID, path, value);
    return false;
  }
  serve_domain(cfg, id);
  return true;
}

// Bits accumulate in cfg's zeroed filter. In a list such as [1, 2, 300], ids 1 and 2 are set
// before the third element fails the load.
bool convert_domain_filter(yconfig *tree, config *cfg) {
  const char *path = "/router/network/domain_filter";
  switch (yconfig_type(tree, path)) {
    case YCONFIG_TYPE_STR: {
      // In the load tests conf_is matches "ALL" as well. Any other text goes on to be read as a
      // single id.
      if (conf_is(yconfig_get(tree, path), "all")) {
        // All 233 ids from 0 to 232 are set, and domain_filter_all records that the set came from
        // "all" rather than from a list.
        for (unsigned d = 0; d <= CONFIG_MAX_DOMAIN_ID; ++d) serve_domain(cfg, d);
        cfg->domain_filter_all = true;
        return true;
      }
      return add_domain(tree, cfg, path);
    }
    case YCONFIG_TYPE_SEQUENCE: {
      // Elements are checked in order, and the first refused one ends the load. Its message
      // carries the element's own path, such as "/router/network/domain_filter[1]".
      int64_t n = yconfig_length(tree, path);
      for (int i = 0; i < n; ++i) {
        if (!add_domain(tree, cfg, conf_pathf("%s[%d]", path, i).text)) return false;
      }
      return true;
    }
    // An absent key arrives here. A mapping, or a tagged scalar such as "!!int 5", falls to the
    // default branch.
    case YCONFIG_TYPE_NONE:
      WLOG_E("Conf  Invalid configuration. [/router/network/domain_filter] is undefined.");
      return false;
    default:
      WLOG_E("Conf  Invalid configuration. [/router/network/domain_filter] not valid to represent domain_filter.");
      return false;
  }
}

// Sets *loopback for an interface that serves this host alone.
bool choose_interface(yconfig *tree, config *cfg, bool *loopback) {
  // With size 0, setting points into the tree, so it is used only while the tree lives.
  const char *setting = nullptr;
  if (!config_string(tree, "/router/network/interface", &setting, 0)) return false;
  arch_nicinfo nic{};
  // "auto" passes NULL, which leaves the choice to arch_nicinfo_get. Any other setting is handed
  // over to be matched.
  if (!arch_nicinfo_get(conf_is(setting, "auto") ? nullptr : setting, &nic)) {
    WLOG_F("Conf  There isn't any sufficient network interface");
    return false;
  }
  *loopback = nic.loopback != 0;
  // interface_address gets the address the lookup reports. cfg->interface is never written here,
  // so it keeps the default "auto" even when a name is given.
  copy_text(cfg->interface_address, sizeof cfg->interface_address, nic.address);
  uint32_t mask = 0;
  // ntohl turns the parsed mask into host order, so a /24 interface gives 0xFFFFFF00. A mask that
  // cannot be parsed leaves netmask 0 instead of failing the load.
  cfg->netmask = arch_strtoip(nic.netmask, &mask) ? ntohl(mask) : 0;
  return true;
}

bool resolve_public_address(yconfig *tree, config *cfg) {
  // With size > 0, config_string zero-fills the 40-byte field and copies at most 39 characters. A
  // missing or empty setting fails the router section.
  if (!config_string(tree, "/router/network/public_address", cfg->public_address_setting,
                     sizeof cfg->public_address_setting)) {
    return false;
  }
  const char *setting = cfg->public_address_setting;
  if (conf_is(setting, "public")) {
    // The services are asked in array order, and the first address returned ends the lookup. The
    // second is therefore asked only when the first gives nothing.
    for (int i = 0; i < 2; ++i) {
      WLOG_I("Conf  Getting Public IP from %s", conf_ip_echo_hosts[i]);
      if (arch_get_public_ip(conf_ip_echo_hosts[i], cfg->public_address) != nullptr) return true;
    }
    // After two unanswered lookups the field is cleared, so public_address is an empty string.
    memset(cfg->public_address, 0, sizeof cfg->public_address);
    // The router still starts; its identity then carries the all-ones
    // address in place of a public one.
    WLOG_W("Conf  No public IP from %s or %s: peers will be given no public address for this router "
           "(255.255.255.255 in its identity)",
           conf_ip_echo_hosts[0], conf_ip_echo_hosts[1]);
  } else if (conf_is(setting, "private")) {
    // "private" reuses the interface address, which is why choose_interface must run before this
    // function.
    copy_text(cfg->public_address, sizeof cfg->public_address, cfg->interface_address);
  } else {
    // Any other text is taken as the address itself, cut to 39 characters.
    copy_text(cfg->public_address, sizeof cfg->public_address, setting);
  }
  return true;
}

// Adds a copy of every passphrase; an allocation failure fails the load
// rather than leaving a peer's passphrase silently missing.
bool convert_passphrases(yconfig *tree, config *cfg) {
  // config_copy_default leaves the list NULL when creating it fails, so it is made here on first
  // need.
  if (cfg->passphrase_set == nullptr) {
    cfg->passphrase_set = ql_arraylist_create(QL_TYPE_STRING, 0, 2);
    if (cfg->passphrase_set == nullptr) {
      WLOG_E("Conf  out of memory: Cannot create arraylist");
      return false;
    }
  }
  const char *path = "/router/network/channels/secure/passphrase_set";
  // When the passphrase_set sequence is absent the channel simply has no passphrases, and the load
  // goes on.
  if (!conf_sequence_check(tree, path)) return true;
  int64_t n = yconfig_length(tree, path);
  for (int i = 0; i < n; ++i) {
    const char *text = nullptr;
    // An element that config_string refuses is skipped rather than ending the load; config_string
    // logs it.
    if (!config_string(tree, conf_pathf("%s[%d]", path, i).text, &text, 0)) continue;
    // text points into the tree, which config_create destroys before it returns. The record
    // therefore keeps heap copies, which config_destroy frees.
    char *copy = strdup(text);
    ql_arraylist *list = cfg->passphrase_set;
    // A copy the list did not take has no other owner, so it is freed here. When strdup itself
    // failed, copy is NULL and free does nothing.
    if (copy == nullptr || !list->add(list, reinterpret_cast<uintptr_t>(copy))) {
      free(copy);
      WLOG_E("Conf  out of memory: Cannot allocate passphrase");
      return false;
    }
  }
  return true;
}

bool convert_channels(yconfig *tree, config *cfg) {
  // Both channels are read whether enabled or not, and each port is cut to 16 bits by the cast.
  cfg->non_secure_enabled = yconfig_get_bool(tree, "/router/network/channels/non_secure/enabled");
  cfg->non_secure_port = static_cast<uint16_t>(yconfig_get_uint32(tree, "/router/network/channels/non_secure/port"));
  cfg->secure_enabled = yconfig_get_bool(tree, "/router/network/channels/secure/enabled");
  cfg->secure_port = static_cast<uint16_t>(yconfig_get_uint32(tree, "/router/network/channels/secure/port"));
  // With the secure channel off, secure_method stays 0, the key stays empty and no passphrase is
  // copied.
  if (!cfg->secure_enabled) return true;

  const char *method = yconfig_get(tree, "/router/network/channels/secure/transport_security/method");
  // Only "dtls-psk" is accepted; any other method, or none, fails the router section.
  if (!conf_is(method, "dtls-psk")) return false;
  cfg->secure_method = CONFIG_METHOD_DTLS_PSK;
  // The key fills at most 255 characters of its 256-byte field; the secure_channel test loads a
  // key of exactly that length.
  if (!config_string(tree, "/router/network/channels/secure/transport_security/material/key", cfg->secure_key,
                     sizeof cfg->secure_key)) {
    return false;
  }
  return convert_passphrases(tree, cfg);
}

void log_summary(const config *cfg) {
  char mask[16] = "";
  // htonl undoes the ntohl in choose_interface. If formatting fails, the mask line shows empty.
  if (!arch_iptostr(htonl(cfg->netmask), mask, sizeof mask)) mask[0] = '\0';
  WLOG_I("Conf  Interface Address:           %s", cfg->interface_address);
  WLOG_I("Conf  Interface Subnet Mask:       %s", mask);
  WLOG_I("Conf  Public Address:              %s", cfg->public_address);
  WLOG_I("Conf  Enabled Channels:");
  if (cfg->non_secure_enabled) WLOG_I("Conf  - Non Secure: Port %u", cfg->non_secure_port);
  if (cfg->secure_enabled) WLOG_I("Conf  - Secure:     Port %u", cfg->secure_port);
}

void apply_log_level(yconfig *tree, config *cfg) {
  // Without a logging mapping, both the logger and the record keep their levels; the record's
  // default is code 4.
  if (yconfig_type(tree, "/router/logging") != YCONFIG_TYPE_MAPPING) return;
  struct level_name {
    const char *name;
    int32_t logger;
    uint32_t code;
  };
  // "fatal" is logger level 6 but record code 5: the record numbers the
  // configuration's names, the logger its letters.
  static constexpr level_name kLevels[] = {
      {"verbose", WLOG_VERBOSE, 0}, {"debug", WLOG_DEBUG, 1}, {"info", WLOG_INFO, 2},
      {"warn", WLOG_WARN, 3},       {"error", WLOG_ERROR, 4}, {"fatal", WLOG_FATAL, 5},
  };
  // An absent level, or a name that matches none of the six, leaves both levels unchanged. "FATAL"
  // matches "fatal" and gives code 5.
  const char *value = yconfig_get(tree, "/router/logging/level");
  for (const level_name &l : kLevels) {
    if (conf_is(value, l.name)) {
      // The process-wide logger changes here, and config_create does not restore it when a later
      // section fails.
      wlog_set_level(WLOG_GLOBAL_INSTANCE, l.logger);
      cfg->log_level = l.code;
      return;
    }
  }
}

// The load's own cause, before the process entry's fatal line, which
// cannot tell a missing file from a YAML slip.
void log_load_error(const char *path, const yconfig_error &error) {
  // The branch order matters. An open failure is tested first; after that, any nonzero errno is
  // reported as a read failure whatever the code says.
  if (error.code == YCONFIG_ERR_OPEN) {
    WLOG_E("Conf  Cannot open configuration file '%s': %s", path, strerror(error.system_error));
  } else if (error.system_error != 0) {
    WLOG_E("Conf  Cannot read configuration file '%s': %s", path, strerror(error.system_error));
  } else if (error.code == YCONFIG_ERR_PARSE && error.line != 0) {
    WLOG_E("Conf  Configuration file '%s' is not valid YAML: line %zu, column %zu: %s", path, error.line,
           error.column, error.reason);
  } else if (error.code == YCONFIG_ERR_PARSE) {
    WLOG_E("Conf  Configuration file '%s' is not valid YAML: %s", path, error.reason);
  } else {
    // YCONFIG_ERR_PARSER is given in words. Any other code is passed to strerror as an errno
    // value.
    WLOG_E("Conf  Cannot load configuration file '%s': %s", path,
           error.code == YCONFIG_ERR_PARSER ? "the YAML parser cannot be set up" : strerror(error.code));
  }
}

}  // namespace

config *config_copy_default(config *cfg) noexcept {
  if (cfg == nullptr) return nullptr;
  // Zeroing first gives every unset field a zero default: an empty domain filter, both channels
  // off and no priority levels.
  memset(cfg, 0, sizeof *cfg);
  cfg->version = 2;
  copy_text(cfg->interface, sizeof cfg->interface, "auto");
  copy_text(cfg->public_address_setting, sizeof cfg->public_address_setting, "private");
  cfg->enable_E2E_routing = true;
  // Code 4 is "error" in apply_log_level's table.
  cfg->log_level = 4;
  copy_text(cfg->log_file_name, sizeof cfg->log_file_name, "viderezedu.log");
  cfg->log_file_max_size = 10485760;
  cfg->log_file_max_count = 8;
  // Either list stays NULL if its creation fails. config_destroy skips a NULL list, and
  // convert_passphrases creates its list when missing.
  cfg->passphrase_set = ql_arraylist_create(QL_TYPE_UINTPTR, 0, 2);
  cfg->bridges = ql_arraylist_create(QL_TYPE_UINTPTR, 0, 4);
  return cfg;
}

void config_destroy(config *cfg) noexcept {
  if (cfg == nullptr) return;
  if (ql_arraylist *list = cfg->passphrase_set) {
    // Each element is a malloc-family pointer stored as an integer; it is freed before the list
    // that holds it.
    for (uint64_t i = 0; i < list->size; ++i) free(reinterpret_cast<char *>(list->get(list, i)));
    ql_arraylist_destroy(list);
  }
  if (ql_arraylist *list = cfg->bridges) {
    for (uint64_t i = 0; i < list->size; ++i) free(reinterpret_cast<config_bridge *>(list->get(list, i)));
    ql_arraylist_destroy(list);
  }
  // The loop is bounded by both the count and the array size, so a count above 10 cannot index
  // past priority_levels.
  for (int32_t i = 0; i < cfg->priority_level_count && i < CONFIG_MAX_PRIO_LEVELS; ++i) {
    free(cfg->priority_levels[i].patterns);
  }
  // cfg itself is freed as well, so only a malloc-family record, such as config_create's calloc
  // one, may be passed.
  free(cfg);
}

bool config_filter_domainId(const config *cfg, unsigned domain_id) noexcept {
  if (cfg == nullptr || domain_id > CONFIG_MAX_DOMAIN_ID) return false;
  return (cfg->domain_filter[domain_id / 64] >> (domain_id % 64)) & 1;
}

bool config_router(yconfig *tree, config *cfg) noexcept {
  if (tree == nullptr || cfg == nullptr) return false;
  // A file without a router section fails here with no message of its own.
  if (yconfig_type(tree, "/router") == YCONFIG_TYPE_NONE) return false;
  // The result is ignored, so a missing name does not fail the load.
  config_string(tree, "/router/name", cfg->router_name, sizeof cfg->router_name);
  bool loopback = false;
  // The interface is chosen first, because "private" copies interface_address and the warning
  // below compares the two addresses.
  if (!choose_interface(tree, cfg, &loopback)) return false;
  if (!resolve_public_address(tree, cfg)) return false;
  // Warned, not refused: a router beside its applications on one host, which
  // opens the bridges itself, still works.
  if (loopback) {
    // The clause about peers is added only when public_address equals interface_address, as with
    // "private" on lo. An explicit public address gets the shorter warning.
    WLOG_W("Conf  [/router/network/interface: %s] is a loopback interface: only applications on this host are "
           "served%s",
           yconfig_get(tree, "/router/network/interface"),
           strcmp(cfg->public_address, cfg->interface_address) == 0
               ? ", and peers are given this router's loopback address, which they cannot reach"
               : "");
  }
  cfg->enable_compression = yconfig_get_bool(tree, "/router/network/enable_compression");
  cfg->enable_E2E_routing = yconfig_get_bool(tree, "/router/network/enable_E2E_routing");
  cfg->busypoll = yconfig_get_bool(tree, "/router/network/busypoll");
  cfg->tx_limit = yconfig_get_uint64(tree, "/router/network/tx_limit");
  // A failure here returns before apply_log_level, so a fault inside the router section leaves the
  // logger's level as it was.
  if (!convert_domain_filter(tree, cfg)) return false;
  if (!convert_channels(tree, cfg)) return false;
  // The summary is logged before the level changes, so its info lines appear even when the file
  // sets "fatal".
  log_summary(cfg);
  apply_log_level(tree, cfg);
  return true;
}

config *config_create(const char *path) noexcept {
  if (path == nullptr) return nullptr;
  yconfig_error error;
  yconfig *tree = yconfig_create_explained(path, &error);
  if (tree == nullptr) {
    log_load_error(path, error);
    return nullptr;
  }
  // config_check_keys only warns. Its lines come before any conversion output.
  config_check_keys(tree);
  // The semantic pass runs only on a tree the scheme pass accepted, and each pass logs every fault
  // it finds.
  if (!config_scheme_is_valid(tree)) {
    WLOG_E("Conf  Configuration scheme is not valid");
    yconfig_destroy(tree);
    return nullptr;
  }
  if (!config_semantic_is_valid(tree)) {
    WLOG_E("Conf  Configuration has semantic error");
    yconfig_destroy(tree);
    return nullptr;
  }
  config *cfg = static_cast<config *>(calloc(1, sizeof(config)));
  if (cfg == nullptr) {
    yconfig_destroy(tree);
    return nullptr;
  }
  config_copy_default(cfg);
  // The sections run in order and stop at the first false. The tree is destroyed either way, so
  // anything the record keeps must be a copy.
  bool ok = config_router(tree, cfg) && config_priority(tree, cfg) && config_bridging(tree, cfg);
  yconfig_destroy(tree);
  if (!ok) {
    // config_destroy also frees whatever the sections had added before one failed.
    config_destroy(cfg);
    return nullptr;
  }
  return cfg;
}
