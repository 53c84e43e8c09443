// The priority and bridging sections. Both run after the router section,
// whose transmit limit, public address and channels they read. A rate fault
// ends the load; a faulty bridge entry is only skipped with a warning, so
// the router still runs with the bridges that are sound.
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/containers/ql_arraylist.h"
#include "foundation/log/wlog.h"
#include "foundation/yconfig/yconfig.h"
#include "router/conf_private.h"

namespace {

// Frees the pattern arrays of levels [0, count) and forgets them, so the
// config_destroy that follows a failed load cannot free them again.
void drop_levels(config *cfg, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    free(cfg->priority_levels[i].patterns);
    cfg->priority_levels[i] = config_prio_level{};
  }
  cfg->priority_level_count = 0;
}

// A scalar as written; "" for none (a direct caller's tree may lack it).
const char *written(yconfig *tree, const char *path) {
  const char *text = yconfig_get(tree, path);
  return text != nullptr ? text : "";
}

// Each refusal names the rate as written and the range; the order fault
// names the previous level's too.
bool check_rate(yconfig *tree, const config *cfg, int i, int64_t rate) {
  const conf_path path = conf_pathf("/router/priority/levels[%d]/rate", i);
  const char *value = written(tree, path.text);
  if (rate > 100) {
    WLOG_F("Conf  rate of priority level[%d] must not be greater than 100: [%s: %s]; rates are 1 to 100", i,
           path.text, value);
    return false;
  }
  if (i > 0 && rate >= cfg->priority_levels[i - 1].rate) {
    const conf_path previous = conf_pathf("/router/priority/levels[%d]/rate", i - 1);
    WLOG_F("Conf  rate of priority level[%d] must be less than previous level: [%s: %s] is not below [%s: %s]; "
           "rates fall from level to level within 1 to 100",
           i, path.text, value, previous.text, written(tree, previous.text));
    return false;
  }
  if (rate <= 0) {
    WLOG_F("Conf  rate of priority level[%d] must be greater than '0': [%s: %s]; rates are 1 to 100", i, path.text,
           value);
    return false;
  }
  return true;
}

bool read_patterns(yconfig *tree, config_prio_level *level, int i) {
  conf_path path = conf_pathf("/router/priority/levels[%d]/patterns", i);
  if (!conf_sequence_check(tree, path.text)) return true;
  int64_t n = yconfig_length(tree, path.text);
  if (n <= 0) return true;
  level->patterns = static_cast<char(*)[256]>(calloc(static_cast<size_t>(n), sizeof *level->patterns));
  if (level->patterns == nullptr) {
    WLOG_E("Conf  out of memory: Cannot allocate memory");
    return false;
  }
  level->pattern_count = static_cast<int32_t>(n);
  for (int j = 0; j < n; ++j) {
    config_string(tree, conf_pathf("%s[%d]", path.text, j).text, level->patterns[j], sizeof level->patterns[j]);
  }
  return true;
}

bool append_bridge(config *cfg, config_bridge *bridge) {
  if (cfg->bridges == nullptr) {
    cfg->bridges = ql_arraylist_create(QL_TYPE_UINTPTR, 0, 2);
    if (cfg->bridges == nullptr) {
      WLOG_E("Conf  out of memory: Cannot create arraylist");
      return false;
    }
  }
  ql_arraylist *list = cfg->bridges;
  if (!list->add(list, reinterpret_cast<uintptr_t>(bridge))) {
    WLOG_E("Conf  out of memory: Cannot add bridge");
    return false;
  }
  return true;
}

bool is_self(const config *cfg, const config_bridge *b) {
  if (strcasecmp(b->addr, cfg->public_address) != 0) return false;
  return (cfg->non_secure_enabled && b->port == cfg->non_secure_port) ||
         (cfg->secure_enabled && b->port == cfg->secure_port);
}

// Fills the rest of an entry. False drops it, with the warning logged.
bool convert_bridge(yconfig *tree, config_bridge *b, int i) {
  const char *type = yconfig_get(tree, conf_pathf("/bridging[%d]/type", i).text);
  if (conf_is(type, "non-secure")) return true;
  if (!conf_is(type, "secure")) {
    WLOG_W("Conf  Bridge '%s' specified unknown type '%s'", b->name, type != nullptr ? type : "");
    return false;
  }
  b->secure = 1;
  const char *method = yconfig_get(tree, conf_pathf("/bridging[%d]/transport_security/method", i).text);
  if (!conf_is(method, "dtls-psk")) {
    WLOG_W("Conf  Bridge '%s' specified unknown method type %s", b->name, method != nullptr ? method : "");
    return false;
  }
  b->method = CONFIG_METHOD_DTLS_PSK;
  const char *key = nullptr;
  config_string(tree, conf_pathf("/bridging[%d]/transport_security/material/key", i).text, &key, 0);
  if (key != nullptr && strlen(key) > CONF_MAX_KEY_LENGTH) {
    WLOG_W("Conf  Bridge '%s' PSK exceeds maximum length %zu", b->name, CONF_MAX_KEY_LENGTH);
    return false;
  }
  if (key != nullptr) strcpy(b->key, key);
  config_string(tree, conf_pathf("/bridging[%d]/passphrase", i).text, b->passphrase, sizeof b->passphrase);
  return true;
}

}  // namespace

bool config_priority(yconfig *tree, config *cfg) noexcept {
  if (tree == nullptr || cfg == nullptr) return false;
  if (yconfig_type(tree, "/router/priority") != YCONFIG_TYPE_MAPPING) return false;
  if (cfg->tx_limit == 0) {
    cfg->priority_enabled = 0;
    return true;
  }
  const char *type = nullptr;
  if (!config_string(tree, "/router/priority/type", &type, 0)) return false;
  if (conf_is(type, "none")) {
    cfg->priority_enabled = 0;
    return true;
  }
  if (!conf_is(type, "topic_name") && !conf_is(type, "by_topic_name")) {
    WLOG_F("Conf  priority type specified unknown type '%s'", type);
    return false;
  }
  cfg->priority_enabled = 1;

  const char *levels_path = "/router/priority/levels";
  if (!conf_sequence_check(tree, levels_path)) return true;
  int64_t count = yconfig_length(tree, levels_path);
  // The record holds ten levels; validation keeps files within that, and
  // this guard keeps a direct caller from writing past the array.
  if (count > CONFIG_MAX_PRIO_LEVELS) {
    WLOG_F("Conf  Invalid configuration: [/router/priority/levels] size must be less than %d", CONFIG_MAX_PRIO_LEVELS);
    return false;
  }
  if (count < 1) return true;
  cfg->priority_level_count = static_cast<int32_t>(count);

  int64_t sum = 0;
  for (int i = 0; i < count; ++i) {
    config_prio_level *level = &cfg->priority_levels[i];
    // Compared as the whole integer written, so 2^32 + 1 cannot pose as 1.
    int64_t rate = yconfig_get_int64(tree, conf_pathf("/router/priority/levels[%d]/rate", i).text);
    if (!check_rate(tree, cfg, i, rate)) {
      drop_levels(cfg, i);
      return false;
    }
    level->rate = static_cast<int32_t>(rate);
    if (!read_patterns(tree, level, i)) {
      drop_levels(cfg, i + 1);
      return false;
    }
    sum += rate;
  }
  for (int i = 0; i < count; ++i) {
    config_prio_level *level = &cfg->priority_levels[i];
    level->share = static_cast<double>(level->rate) * 100.0 / static_cast<double>(sum);
  }
  return true;
}

bool config_bridging(yconfig *tree, config *cfg) noexcept {
  if (tree == nullptr || cfg == nullptr) return false;
  int32_t kind = yconfig_type(tree, "/bridging");
  if (kind == YCONFIG_TYPE_NONE) return true;
  if (kind != YCONFIG_TYPE_SEQUENCE) return false;
  int64_t n = yconfig_length(tree, "/bridging");
  for (int i = 0; i < n; ++i) {
    config_bridge *b = static_cast<config_bridge *>(calloc(1, sizeof(config_bridge)));
    if (b == nullptr) {
      WLOG_E("Conf  out of memory: Cannot allocate bridge");
      return false;
    }
    config_string(tree, conf_pathf("/bridging[%d]/name", i).text, b->name, sizeof b->name);
    config_string(tree, conf_pathf("/bridging[%d]/addr", i).text, b->addr, sizeof b->addr);
    // Read whole: cutting to 16 bits would turn 72836 into 7300 and bridge
    // to a port nobody configured.
    const uint64_t port = yconfig_get_uint64(tree, conf_pathf("/bridging[%d]/port", i).text);
    if (port > UINT16_MAX) {
      WLOG_W("Conf  Bridge '%s' port %" PRIu64 " exceeds maximum %u", b->name, port, unsigned{UINT16_MAX});
      free(b);
      continue;
    }
    b->port = static_cast<uint16_t>(port);
    if (is_self(cfg, b)) {
      WLOG_W("Conf  Ignoring self-bridging configuration name[%s] address[%s] port[%u]", b->name, b->addr,
             static_cast<unsigned>(b->port));
      free(b);
      continue;
    }
    if (!convert_bridge(tree, b, i)) {
      free(b);
      continue;
    }
    if (!append_bridge(cfg, b)) {
      free(b);
      return false;
    }
    WLOG_I("Conf  %s Bridge '%s' added", b->secure ? "Secure" : "Non-Secure", b->name);
  }
  return true;
}
