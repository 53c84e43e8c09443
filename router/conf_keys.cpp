// The keys of a configuration file against the keys the router reads. An
// unknown key only warns, so that a file written for a newer version still
// starts, but a misspelt section must not pass without a word; a repeated
// key warns too, since only its first value is ever read.
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "foundation/log/wlog.h"
#include "foundation/yconfig/yconfig.h"
#include "router/conf_private.h"

namespace {

// One known key. children: the keys of the mapping below it (ending in an
// empty name), or nullptr for a scalar or a sequence of scalars; items: the
// value is a sequence whose items are such mappings.
struct key_rule {
  const char *name;
  const key_rule *children;
  bool items;
};

constexpr key_rule kMaterial[] = {{"key", nullptr, false}, {}};
constexpr key_rule kTransportSecurity[] = {{"method", nullptr, false}, {"material", kMaterial, false}, {}};
constexpr key_rule kNonSecure[] = {{"enabled", nullptr, false}, {"port", nullptr, false}, {}};
constexpr key_rule kSecure[] = {{"enabled", nullptr, false},
                                {"port", nullptr, false},
                                {"transport_security", kTransportSecurity, false},
                                {"passphrase_set", nullptr, false},
                                {}};
constexpr key_rule kChannels[] = {{"non_secure", kNonSecure, false}, {"secure", kSecure, false}, {}};
constexpr key_rule kNetwork[] = {{"interface", nullptr, false},
                                 {"public_address", nullptr, false},
                                 {"enable_compression", nullptr, false},
                                 {"enable_E2E_routing", nullptr, false},
                                 {"busypoll", nullptr, false},
                                 {"tx_limit", nullptr, false},
                                 {"domain_filter", nullptr, false},
                                 {"channels", kChannels, false},
                                 {}};
constexpr key_rule kLogging[] = {{"level", nullptr, false}, {}};
constexpr key_rule kLevel[] = {{"patterns", nullptr, false}, {"rate", nullptr, false}, {}};
constexpr key_rule kPriority[] = {{"type", nullptr, false}, {"levels", kLevel, true}, {}};
constexpr key_rule kRouter[] = {{"name", nullptr, false},
                                {"network", kNetwork, false},
                                {"logging", kLogging, false},
                                {"priority", kPriority, false},
                                {}};
constexpr key_rule kBridge[] = {{"type", nullptr, false},
                                {"name", nullptr, false},
                                {"addr", nullptr, false},
                                {"port", nullptr, false},
                                {"transport_security", kTransportSecurity, false},
                                {"passphrase", nullptr, false},
                                {}};
constexpr key_rule kRoot[] = {{"version", nullptr, false}, {"router", kRouter, false}, {"bridging", kBridge, true}, {}};

const key_rule *find_rule(const key_rule *rules, const char *key) {
  for (const key_rule *r = rules; r->name != nullptr; ++r) {
    if (strcmp(r->name, key) == 0) return r;
  }
  return nullptr;
}

// Warns about the keys of the mapping at path ("" for the root) that rules
// do not know or that repeat an earlier key, and descends into known ones.
// The depth is that of the rules, whatever the file nests.
void check_mapping(yconfig *tree, const char *path, const key_rule *rules) {
  const char *key = nullptr;
  size_t line = 0;
  // The line of each key's first pair; the texts live in the tree.
  std::unordered_map<std::string_view, size_t> first_lines;
  for (int32_t i = 0; yconfig_pair_key(tree, path, i, &key, &line); ++i) {
    if (key == nullptr) {
      WLOG_W("Conf  Unknown key [%s/?] at line %zu is ignored: it is not a scalar", path, line);
      continue;
    }
    const auto [first, fresh] = first_lines.try_emplace(key, line);
    if (!fresh) {
      WLOG_W("Conf  Duplicate key [%s/%s] at lines %zu and %zu: the one at line %zu is used", path, key,
             first->second, line, first->second);
      continue;
    }
    const key_rule *rule = find_rule(rules, key);
    if (rule == nullptr) {
      WLOG_W("Conf  Unknown key [%s/%s] at line %zu is ignored", path, key, line);
      continue;
    }
    if (rule->children == nullptr) continue;
    conf_path child = conf_pathf("%s/%s", path, key);
    if (!rule->items) {
      if (yconfig_type(tree, child.text) == YCONFIG_TYPE_MAPPING) check_mapping(tree, child.text, rule->children);
      continue;
    }
    const int32_t n = yconfig_type(tree, child.text) == YCONFIG_TYPE_SEQUENCE ? yconfig_length(tree, child.text) : 0;
    for (int32_t k = 0; k < n; ++k) {
      conf_path item = conf_pathf("%s[%d]", child.text, k);
      if (yconfig_type(tree, item.text) == YCONFIG_TYPE_MAPPING) check_mapping(tree, item.text, rule->children);
    }
  }
}

}  // namespace

void config_check_keys(yconfig *tree) noexcept {
  if (tree != nullptr) check_mapping(tree, "", kRoot);
}
