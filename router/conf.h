// conf: the router configuration record and its loader. config_create
// reads the one YAML file, checks its shape and values in two passes that
// each report every fault, and converts it section by section (router,
// priority, bridging) into a record the rest of the router reads without
// locks. The tree is gone when config_create returns; the record owns copies.
#pragma once

#include <cstddef>
#include <cstdint>

struct yconfig;
struct ql_arraylist;

inline constexpr uint32_t CONFIG_MAX_DOMAIN_ID = 232;
inline constexpr int32_t CONFIG_MAX_PRIO_LEVELS = 10;
inline constexpr uint32_t CONFIG_METHOD_DTLS_PSK = 2;

struct config_bridge {
  uint32_t secure;       // 1 DTLS, 0 plain UDP
  char name[256];
  char addr[40];         // dotted IPv4 of the peer router
  uint16_t port;
  uint32_t method;       // CONFIG_METHOD_DTLS_PSK for a secure bridge, else 0
  char key[256];         // pre-shared key of a secure bridge
  char passphrase[32];   // presented to the peer; data spaces point at it
};

struct config_prio_level {
  char (*patterns)[256];  // owned; pattern_count topic-name patterns
  int32_t pattern_count;
  int32_t rate;           // 1..100, falling from level to level
  double share;           // rate * 100 / sum of the rates in use
};

struct config {
  uint32_t version;
  char router_name[256];
  char interface[256];             // the setting; stays "auto"
  char interface_address[256];     // dotted IPv4 of the chosen interface
  uint32_t netmask;                // host byte order
  char public_address_setting[40];
  char public_address[40];         // empty when no IP-echo service answered
  bool enable_compression;
  bool enable_E2E_routing;
  bool busypoll;
  uint64_t tx_limit;               // bits per second, 0 = no limit
  uint64_t domain_filter[4];       // domain d is bit d % 64 of word d / 64
  bool domain_filter_all;          // "all": a domain whose ports are taken is left out, not fatal
  bool non_secure_enabled;
  uint16_t non_secure_port;
  bool secure_enabled;
  uint16_t secure_port;
  uint32_t secure_method;          // CONFIG_METHOD_DTLS_PSK, or 0 with the channel off
  char secure_key[256];
  ql_arraylist *passphrase_set;    // owned char* copies
  uint32_t log_type;
  uint32_t log_level;
  char log_file_name[256];
  uint64_t log_file_max_size;
  uint32_t log_file_max_count;
  int32_t priority_enabled;
  config_prio_level priority_levels[CONFIG_MAX_PRIO_LEVELS];
  int32_t priority_level_count;    // 0, or 2..10
  ql_arraylist *bridges;           // owned config_bridge*
};

// Loads, validates and converts the file at path. Returns a record the
// caller owns, or NULL with the cause logged (a file that cannot be opened,
// read or parsed names the path and the reason; an allocation failure of
// the record itself is not logged). The
// configured log level is applied to the process-wide logger once the router
// section is converted and stays applied if a later section fails.
config *config_create(const char *path) noexcept;
// Accepts NULL. Frees the passphrases, bridges, pattern arrays and lists.
void config_destroy(config *cfg) noexcept;
// True when the domain id is served; never above CONFIG_MAX_DOMAIN_ID.
bool config_filter_domainId(const config *cfg, unsigned domain_id) noexcept;
// Writes the defaults into cfg and creates its two lists (a list that cannot
// be created stays NULL and is made when first needed). NULL gives NULL.
config *config_copy_default(config *cfg) noexcept;

// The section conversions, run by config_create in this order. Each returns
// false for a NULL argument or a fault that ends the load (logged unless the
// validation passes already report it).
bool config_router(yconfig *tree, config *cfg) noexcept;
bool config_priority(yconfig *tree, config *cfg) noexcept;
bool config_bridging(yconfig *tree, config *cfg) noexcept;

// The one scalar fetch: true when path names a non-empty scalar. With a
// buffer of size > 0 the buffer is zero-filled and gets at most size - 1
// characters; with size 0 the buffer (a const char**) gets a pointer into the
// tree; with no buffer it only checks. On false the fault is logged at error
// level and the buffer is untouched.
bool config_string(yconfig *tree, const char *path, void *buffer, size_t size) noexcept;

// Warns about every key the router does not read, with its path and line,
// and about every key repeated within one mapping, with both lines. Never
// fails the load: a file written for a newer version still starts.
void config_check_keys(yconfig *tree) noexcept;

// The validation passes: each logs every fault it finds, false if any.
bool config_scheme_is_valid(yconfig *tree) noexcept;
bool config_semantic_is_valid(yconfig *tree) noexcept;
