// The keys of a configuration file against the keys the router reads. An
// unknown key only warns, so that a file written for a newer version still
// starts, but a misspelt section must not pass without a word; a repeated
// key warns too, since only its first value is ever read.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "foundation/log/wlog.h"
#include "foundation/yconfig/yconfig.h"
#include "router/conf_private.h"

namespace {

// Every key the router reads, by its path: "/" before each key, "[]" for the
// items of a sequence of mappings.
constexpr std::string_view kKnownKeys[] = {
    "/version",
    "/router",
    "/router/name",
    "/router/network",
    "/router/network/interface",
    "/router/network/public_address",
    "/router/network/enable_compression",
    "/router/network/enable_E2E_routing",
    "/router/network/busypoll",
    "/router/network/tx_limit",
    "/router/network/domain_filter",
    "/router/network/channels",
    "/router/network/channels/non_secure",
    "/router/network/channels/non_secure/enabled",
    "/router/network/channels/non_secure/port",
    "/router/network/channels/secure",
    "/router/network/channels/secure/enabled",
    "/router/network/channels/secure/port",
    "/router/network/channels/secure/transport_security",
    "/router/network/channels/secure/transport_security/method",
    "/router/network/channels/secure/transport_security/material",
    "/router/network/channels/secure/transport_security/material/key",
    "/router/network/channels/secure/passphrase_set",
    "/router/logging",
    "/router/logging/level",
    "/router/priority",
    "/router/priority/type",
    "/router/priority/levels",
    "/router/priority/levels[]/patterns",
    "/router/priority/levels[]/rate",
    "/bridging",
    "/bridging[]/type",
    "/bridging[]/name",
    "/bridging[]/addr",
    "/bridging[]/port",
    "/bridging[]/transport_security",
    "/bridging[]/transport_security/method",
    "/bridging[]/transport_security/material",
    "/bridging[]/transport_security/material/key",
    "/bridging[]/passphrase",
};

bool is_known(std::string_view rule) {
  return std::find(std::begin(kKnownKeys), std::end(kKnownKeys), rule) != std::end(kKnownKeys);
}

// Whether a known key lies below rule, after sep ("/" in a mapping, "[]/"
// in the items of a sequence): only then is the file's node looked into.
bool has_keys_below(std::string_view rule, std::string_view sep) {
  return std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys), [&](std::string_view k) {
    return k.size() > rule.size() + sep.size() && k.starts_with(rule) && k.substr(rule.size()).starts_with(sep);
  });
}

// Warns about the keys of the mapping at path ("" for the root) that are
// not known under rule (its path with "[]" for item indices) or that
// repeat an earlier key, and descends into known ones. The depth is that
// of the known keys, whatever the file nests.
void check_mapping(yconfig *tree, const char *path, const char *rule) {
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
    // A key holding the separators of a path names none of the known ones.
    conf_path key_rule = conf_pathf("%s/%s", rule, key);
    if (strpbrk(key, "/[]") != nullptr || !is_known(key_rule.text)) {
      WLOG_W("Conf  Unknown key [%s/%s] at line %zu is ignored", path, key, line);
      continue;
    }
    conf_path child = conf_pathf("%s/%s", path, key);
    const auto type = yconfig_type(tree, child.text);
    if (type == YCONFIG_TYPE_MAPPING && has_keys_below(key_rule.text, "/"))
      check_mapping(tree, child.text, key_rule.text);
    if (type != YCONFIG_TYPE_SEQUENCE || !has_keys_below(key_rule.text, "[]/")) continue;
    conf_path items_rule = conf_pathf("%s[]", key_rule.text);
    const int32_t n = yconfig_length(tree, child.text);
    for (int32_t k = 0; k < n; ++k) {
      conf_path item = conf_pathf("%s[%d]", child.text, k);
      if (yconfig_type(tree, item.text) == YCONFIG_TYPE_MAPPING) check_mapping(tree, item.text, items_rule.text);
    }
  }
}

}  // namespace

void config_check_keys(yconfig *tree) noexcept {
  if (tree != nullptr) check_mapping(tree, "", "");
}
