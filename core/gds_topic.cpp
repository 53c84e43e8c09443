// Topic tables: per data space and domain, which endpoints of which topics
// live behind it; and the service's per-endpoint maps kept alongside.
#include <cstdlib>
#include <cstring>

#include "core/gds.h"
#include "core/rs_private.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/containers/ql_hashset.h"
#include "foundation/log/wlog.h"
#include "rtps/rtps.h"

namespace {

bool valid_domain(int32_t domain) { return domain >= 0 && domain < static_cast<int32_t>(RS_DOMAIN_COUNT); }

const char *kind_word(const uint8_t *guid) {
  uint8_t k = guid[15] & 0x0F;
  return k == 4 || k == 7 ? "SUBSCRIPTION" : "PUBLICATION";
}

uint64_t key_of(const void *p) { return reinterpret_cast<uint64_t>(p); }

// Enters a heap copy of guid with value under map unless it is a key already.
bool put_endpoint(ql_hashmap *map, const uint8_t *guid, uint64_t value) {
  if (map->contains_key(map, key_of(guid))) return true;
  void *copy = arch_memdup(guid, 16);
  if (copy == nullptr) return false;
  if (!map->put(map, key_of(copy), value)) {
    free(copy);
    return false;
  }
  return true;
}

// Removes guid's entry; the stored key is freed later, since the routing
// decision may still use what it found under it.
uint64_t take_endpoint(rs *s, ql_hashmap *map, const uint8_t *guid, bool *found) {
  uint64_t stored = map->get_key(map, key_of(guid));
  *found = stored != 0;
  if (!*found) return 0;
  uint64_t value = map->remove(map, key_of(guid));
  rs_defer_free(s, free, reinterpret_cast<void *>(stored));
  return value;
}

}  // namespace

bool gds_add_topic(gds *space, int32_t domain, const uint8_t *guid, const char *topic_name,
                   const char *type_name) noexcept {
  if (space == nullptr || guid == nullptr || topic_name == nullptr || type_name == nullptr || topic_name[0] == 0 ||
      type_name[0] == 0 || memcmp(guid, RTPS_GUID_NIL, 16) == 0 || !valid_domain(domain))
    return false;
  rs *s = space->rs;
  pthread_mutex_lock(&space->topic_lock);
  ql_hashmap *&table = space->topic_tables[domain];
  if (table == nullptr) table = ql_hashmap_create(QL_TYPE_STRING, 0, 8);
  auto *set = table ? reinterpret_cast<ql_hashset *>(table->get(table, key_of(topic_name))) : nullptr;
  if (table != nullptr && set == nullptr) {
    char *name = arch_strdup(topic_name);
    set = ql_hashset_create(QL_TYPE_GUID, 0, 8);
    if (name == nullptr || set == nullptr || !table->put(table, key_of(name), key_of(set))) {
      free(name);
      ql_hashset_destroy(set);
      set = nullptr;
    }
  }
  bool added = false;
  if (set != nullptr && !set->contains(set, key_of(guid))) {
    void *copy = arch_memdup(guid, 16);
    added = copy != nullptr && set->add(set, key_of(copy));
    if (!added) free(copy);
  }
  pthread_mutex_unlock(&space->topic_lock);
  if (added)
    WLOG_I(GDS_TAG "Topic added(%s GUID[%s] TOPIC_NAME[%s] TYPE_NAME[%s])", kind_word(guid),
           rtps_guid_to_str(guid, 16), wlog_escaped(topic_name).text, wlog_escaped(type_name).text);

  pthread_mutex_lock(&s->endpoint_lock);
  bool ok = true;
  if (!s->topic_names->contains_key(s->topic_names, key_of(guid))) {
    char *name = arch_strdup(topic_name);
    ok = name != nullptr && put_endpoint(s->topic_names, guid, key_of(name));
    if (!ok) free(name);
  }
  ok = ok && put_endpoint(s->compression_stats, guid, 0);
  ok = ok && put_endpoint(s->prio_levels, guid, static_cast<uint64_t>(rs_get_prio_level_by_pattern(s, topic_name)));
  pthread_mutex_unlock(&s->endpoint_lock);
  if (!ok) {
    WLOG_E(GDS_TAG "Failed to add topic(GUID[%s] TOPIC_NAME[%s] TYPE_NAME[%s])", rtps_guid_to_str(guid, 16),
           wlog_escaped(topic_name).text, wlog_escaped(type_name).text);
    return false;
  }
  return true;
}

bool gds_remove_topic(gds *space, int32_t domain, const uint8_t *guid) noexcept {
  if (space == nullptr || guid == nullptr || memcmp(guid, RTPS_GUID_NIL, 16) == 0 || !valid_domain(domain))
    return false;
  rs *s = space->rs;
  char topic[256] = "";
  bool found = false;
  pthread_mutex_lock(&s->endpoint_lock);
  auto *name = reinterpret_cast<char *>(take_endpoint(s, s->topic_names, guid, &found));
  if (name != nullptr) {
    memcpy(topic, name, strnlen(name, sizeof topic - 1));
    rs_defer_free(s, free, name);
  }
  take_endpoint(s, s->compression_stats, guid, &found);
  take_endpoint(s, s->prio_levels, guid, &found);
  pthread_mutex_unlock(&s->endpoint_lock);

  bool removed = false;
  pthread_mutex_lock(&space->topic_lock);
  ql_hashmap *table = space->topic_tables[domain];
  if (table != nullptr && topic[0] != 0) {
    auto *set = reinterpret_cast<ql_hashset *>(table->get(table, key_of(topic)));
    uint64_t stored = set != nullptr ? set->get(set, key_of(guid)) : 0;
    if (stored != 0) {
      set->remove(set, key_of(guid));
      free(reinterpret_cast<void *>(stored));
      removed = true;
    }
  }
  pthread_mutex_unlock(&space->topic_lock);
  if (removed) WLOG_I(GDS_TAG "Topic removed(%s GUID[%s])", kind_word(guid), rtps_guid_to_str(guid, 16));
  return removed;
}

bool gds_has_topic_reader(gds *space, int32_t domain, const char *topic_name) noexcept {
  if (space == nullptr || topic_name == nullptr || topic_name[0] == 0 || !valid_domain(domain)) return false;
  pthread_mutex_lock(&space->topic_lock);
  ql_hashmap *table = space->topic_tables[domain];
  auto *set = table != nullptr ? reinterpret_cast<ql_hashset *>(table->get(table, key_of(topic_name))) : nullptr;
  bool any = set != nullptr && set->size > 0;
  pthread_mutex_unlock(&space->topic_lock);
  return any;
}
