// Topic tables: per data space and domain, which endpoints of which topics
// live behind it; and the service's per-endpoint maps kept alongside.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/gds.h"
#include "core/rs_private.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_arraylist.h"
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

// The entity id of a GUID, numeric (rs_make_guid's form).
uint32_t entity_of(const uint8_t *guid) {
  return static_cast<uint32_t>(guid[12]) << 24 | static_cast<uint32_t>(guid[13]) << 16 |
         static_cast<uint32_t>(guid[14]) << 8 | guid[15];
}

// A participant's list in one of the two indexes by GUID prefix (created
// on demand when create is set), or NULL.
ql_arraylist *index_list(ql_hashmap *&index, const uint8_t *prefix, bool create) {
  if (index == nullptr) {
    if (!create) return nullptr;
    index = ql_hashmap_create(QL_TYPE_GUIDPREFIX, 0, 8);
    if (index == nullptr) return nullptr;
  }
  auto *list = reinterpret_cast<ql_arraylist *>(index->get(index, key_of(prefix)));
  if (list != nullptr || !create) return list;
  void *key = arch_memdup(prefix, 12);
  list = ql_arraylist_create(QL_TYPE_UINTPTR, 0, 2);
  if (key == nullptr || list == nullptr || !index->put(index, key_of(key), key_of(list))) {
    free(key);
    ql_arraylist_destroy(list);
    return nullptr;
  }
  return list;
}

// Takes a participant's list out of an index; the caller destroys it.
ql_arraylist *index_take(ql_hashmap *index, const uint8_t *prefix) {
  if (index == nullptr) return nullptr;
  uint64_t stored = index->get_key(index, key_of(prefix));
  if (stored == 0) return nullptr;
  auto *list = reinterpret_cast<ql_arraylist *>(index->remove(index, key_of(prefix)));
  free(reinterpret_cast<void *>(stored));
  return list;
}

// Drops the first element of a participant's list that matches, and the
// list itself once empty.
template <typename Match>
uint64_t index_drop(ql_hashmap *index, const uint8_t *prefix, Match match) {
  ql_arraylist *list = index_list(index, prefix, false);
  if (list == nullptr) return 0;
  uint64_t found = 0;
  for (uint64_t i = 0; i < list->size && found == 0; i++)
    if (match(list->elements[i])) found = list->remove_at(list, i);
  if (list->size == 0) ql_arraylist_destroy(index_take(index, prefix));
  return found;
}

// One membership of an endpoint in a topic set of a data space: what the
// removal of its participant needs to find it without walking the tables.
struct table_entry {
  uint32_t entity;
  int32_t domain;
  const char *name;  // the table's own key: alive while the set holds the GUID
};

// The table entries of a data space, and of all peers no bridge names
// together; the caller holds topic_lock.
void count_endpoints(gds *g, int64_t change) {
  g->endpoints += static_cast<uint64_t>(change);
  if (g->unknown_peer) g->rs->unknown_endpoints.fetch_add(static_cast<uint64_t>(change));
}

// Whether guid is in the set of the name; the caller holds topic_lock.
bool table_has(gds *g, int32_t domain, const uint8_t *guid, const char *topic_name) {
  ql_hashmap *table = g->topic_tables[domain];
  auto *set = table != nullptr ? reinterpret_cast<ql_hashset *>(table->get(table, key_of(topic_name))) : nullptr;
  return set != nullptr && set->contains(set, key_of(guid));
}

// Drops the set of a name once it is empty, and the table once that is
// empty, so that memory returns after churn. The caller holds topic_lock.
void drop_if_empty(gds *g, int32_t domain, uint64_t name_key, ql_hashset *set) {
  ql_hashmap *&table = g->topic_tables[domain];
  if (set->size == 0) {
    table->remove(table, name_key);
    ql_hashset_destroy(set);
    free(reinterpret_cast<void *>(name_key));
  }
  if (table->size == 0) {
    ql_hashmap_destroy(table);
    table = nullptr;
  }
}

// Removes guid from the set of name in the domain's table; the caller holds
// topic_lock. Returns the table's key of the name, or 0 when the GUID was
// not there.
uint64_t table_remove(gds *g, int32_t domain, const char *name, const uint8_t *guid) {
  ql_hashmap *table = g->topic_tables[domain];
  if (table == nullptr) return 0;
  uint64_t name_key = table->get_key(table, key_of(name));
  auto *set = reinterpret_cast<ql_hashset *>(table->get(table, key_of(name)));
  uint64_t stored = set != nullptr ? set->get(set, key_of(guid)) : 0;
  if (stored == 0) return 0;
  set->remove(set, key_of(guid));
  free(reinterpret_cast<void *>(stored));
  count_endpoints(g, -1);
  drop_if_empty(g, domain, name_key, set);
  return name_key;
}

// Enters guid under the name in the domain's table, with the index entry
// that lets the removal of its participant find it; false when it was
// there already or memory ran out. The caller holds topic_lock.
bool table_add(gds *space, int32_t domain, const uint8_t *guid, const char *topic_name) {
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
    auto *e = static_cast<table_entry *>(malloc(sizeof(table_entry)));
    ql_arraylist *list = copy != nullptr && e != nullptr ? index_list(space->endpoint_index, guid, true) : nullptr;
    if (e != nullptr) *e = {entity_of(guid), domain, reinterpret_cast<const char *>(table->get_key(table, key_of(topic_name)))};
    // An endpoint is entered only with its index entry, which lets the
    // removal of its participant find it.
    added = list != nullptr && list->add(list, key_of(e));
    if (added && !set->add(set, key_of(copy))) {
      list->remove(list, key_of(e));
      added = false;
    }
    if (added) count_endpoints(space, 1);
    if (!added) {
      free(copy);
      free(e);
      if (list != nullptr && list->size == 0) ql_arraylist_destroy(index_take(space->endpoint_index, guid));
    }
  }
  if (set != nullptr && set->size == 0) drop_if_empty(space, domain, table->get_key(table, key_of(topic_name)), set);
  else if (table != nullptr && table->size == 0) {
    ql_hashmap_destroy(table);
    table = nullptr;
  }
  return added;
}

}  // namespace

bool gds_add_topic(gds *space, int32_t domain, const uint8_t *guid, const char *topic_name,
                   const char *type_name) noexcept {
  if (space == nullptr || guid == nullptr || topic_name == nullptr || type_name == nullptr || topic_name[0] == 0 ||
      type_name[0] == 0 || memcmp(guid, RTPS_GUID_NIL, 16) == 0 || !valid_domain(domain))
    return false;
  rs *s = space->rs;
  pthread_mutex_lock(&space->topic_lock);
  // A stranger's endpoints fill their share, not the memory.
  const bool full = space->unknown_peer && s->unknown_endpoints.load() >= GDS_MAX_UNKNOWN_ENDPOINTS &&
                    !table_has(space, domain, guid, topic_name);
  const bool added = !full && table_add(space, domain, guid, topic_name);
  pthread_mutex_unlock(&space->topic_lock);
  if (full) {
    if (wlog_on(WLOG_DEBUG))
      WLOG_D(GDS_TAG "Topic refused: unknown peers hold %lu endpoints(GUID[%s])",
             static_cast<unsigned long>(GDS_MAX_UNKNOWN_ENDPOINTS), rtps_guid_to_str(guid, 16));
    return false;
  }
  if (added)
    WLOG_I(GDS_TAG "Topic added(%s GUID[%s] TOPIC_NAME[%s] TYPE_NAME[%s])", kind_word(guid),
           rtps_guid_to_str(guid, 16), wlog_escaped(topic_name).text, wlog_escaped(type_name).text);

  pthread_mutex_lock(&s->endpoint_lock);
  bool ok = true;
  if (!s->topic_names->contains_key(s->topic_names, key_of(guid))) {
    char *name = arch_strdup(topic_name);
    ql_arraylist *list = index_list(s->endpoints_by_prefix, guid, true);
    ok = name != nullptr && list != nullptr && put_endpoint(s->topic_names, guid, key_of(name));
    if (ok && !list->add(list, entity_of(guid))) {
      s->topic_names->remove(s->topic_names, key_of(guid));
      ok = false;
    }
    if (!ok) free(name);
    if (list != nullptr && list->size == 0) ql_arraylist_destroy(index_take(s->endpoints_by_prefix, guid));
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
  if (found) {
    uint32_t entity = entity_of(guid);
    index_drop(s->endpoints_by_prefix, guid, [&](uint64_t v) { return v == entity; });
  }
  if (name != nullptr) {
    memcpy(topic, name, strnlen(name, sizeof topic - 1));
    rs_defer_free(s, free, name);
  }
  take_endpoint(s, s->compression_stats, guid, &found);
  take_endpoint(s, s->prio_levels, guid, &found);
  pthread_mutex_unlock(&s->endpoint_lock);

  bool removed = false;
  pthread_mutex_lock(&space->topic_lock);
  uint64_t name_key = topic[0] != 0 ? table_remove(space, domain, topic, guid) : 0;
  if (name_key != 0) {
    removed = true;
    uint32_t entity = entity_of(guid);
    const auto *kept = reinterpret_cast<const char *>(name_key);
    free(reinterpret_cast<table_entry *>(index_drop(space->endpoint_index, guid, [&](uint64_t v) {
      auto *e = reinterpret_cast<const table_entry *>(v);
      return e->entity == entity && e->domain == domain && e->name == kept;
    })));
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

uint32_t gds_topic_readers(gds *space, int32_t domain, const char *topic_name, uint8_t (*out)[12],
                           uint32_t max) noexcept {
  if (space == nullptr || topic_name == nullptr || topic_name[0] == 0 || !valid_domain(domain)) return 0;
  uint32_t n = 0;
  pthread_mutex_lock(&space->topic_lock);
  ql_hashmap *table = space->topic_tables[domain];
  auto *set = table != nullptr ? reinterpret_cast<ql_hashset *>(table->get(table, key_of(topic_name))) : nullptr;
  if (set != nullptr) {
    ql_iterator it;
    set->iterator->init(&it, set);
    while (set->iterator->has_next(&it)) {
      const auto *guid = reinterpret_cast<const uint8_t *>(set->iterator->next(&it));
      if (guid == nullptr || kind_word(guid)[0] != 'S') continue;
      if (n < max) memcpy(out[n], guid, 12);
      n++;
    }
  }
  pthread_mutex_unlock(&space->topic_lock);
  return n;
}

void gds_forget_table_endpoints(gds *space, std::span<const uint8_t *const> prefixes) noexcept {
  // An application that leaves may dispose of its endpoints after its
  // participant, or not at all: their removal is logged here as it would
  // be for a disposal, once per endpoint, after the lock.
  std::vector<std::array<uint8_t, 16>> removed;
  pthread_mutex_lock(&space->topic_lock);
  for (const uint8_t *prefix : prefixes) {
    ql_arraylist *list = index_take(space->endpoint_index, prefix);
    const size_t first = removed.size();
    for (uint64_t i = 0; list != nullptr && i < list->size; i++) {
      auto *e = reinterpret_cast<table_entry *>(list->elements[i]);
      std::array<uint8_t, 16> guid;
      rs_make_guid(guid.data(), prefix, e->entity);
      if (table_remove(space, e->domain, e->name, guid.data()) != 0 &&
          std::find(removed.begin() + static_cast<std::ptrdiff_t>(first), removed.end(), guid) == removed.end())
        removed.push_back(guid);
      free(e);
    }
    ql_arraylist_destroy(list);
  }
  pthread_mutex_unlock(&space->topic_lock);
  for (const auto &guid : removed)
    WLOG_I(GDS_TAG "Topic removed(%s GUID[%s])", kind_word(guid.data()), rtps_guid_to_str(guid.data(), 16));
}

void gds_move_table_endpoints(gds *from, gds *to, const uint8_t *prefix) noexcept {
  if (from == nullptr || to == nullptr || from == to || prefix == nullptr) return;
  struct moved {
    std::array<uint8_t, 16> guid;
    int32_t domain;
    std::string name;
  };
  std::vector<moved> list;
  // Taken out whole, then entered: the two data spaces' locks are never held together.
  pthread_mutex_lock(&from->topic_lock);
  ql_arraylist *entries = index_take(from->endpoint_index, prefix);
  for (uint64_t i = 0; entries != nullptr && i < entries->size; i++) {
    auto *e = reinterpret_cast<table_entry *>(entries->elements[i]);
    moved m{{}, e->domain, e->name};
    rs_make_guid(m.guid.data(), prefix, e->entity);
    if (table_remove(from, e->domain, e->name, m.guid.data()) != 0) list.push_back(std::move(m));
    free(e);
  }
  ql_arraylist_destroy(entries);
  pthread_mutex_unlock(&from->topic_lock);
  pthread_mutex_lock(&to->topic_lock);
  for (const moved &m : list) table_add(to, m.domain, m.guid.data(), m.name.c_str());
  pthread_mutex_unlock(&to->topic_lock);
}

void gds_forget_endpoints(rs *service, std::span<const uint8_t *const> prefixes, void (*defer)(void *ctx, void *ptr),
                          void *ctx) noexcept {
  pthread_mutex_lock(&service->endpoint_lock);
  for (const uint8_t *prefix : prefixes) {
    ql_arraylist *list = index_take(service->endpoints_by_prefix, prefix);
    for (uint64_t i = 0; list != nullptr && i < list->size; i++) {
      uint8_t guid[16];
      rs_make_guid(guid, prefix, static_cast<uint32_t>(list->elements[i]));
      for (ql_hashmap *map : {service->topic_names, service->compression_stats, service->prio_levels}) {
        uint64_t stored = map->get_key(map, key_of(guid));
        if (stored == 0) continue;
        uint64_t value = map->remove(map, key_of(guid));
        defer(ctx, reinterpret_cast<void *>(stored));
        if (map == service->topic_names) defer(ctx, reinterpret_cast<void *>(value));
      }
    }
    ql_arraylist_destroy(list);
  }
  pthread_mutex_unlock(&service->endpoint_lock);
}

void gds_release_topics(gds *space) noexcept {
  count_endpoints(space, -static_cast<int64_t>(space->endpoints));
  for (ql_hashmap *&table : space->topic_tables) {
    if (table == nullptr) continue;
    rs_map_each(table, [](uint64_t name, uint64_t value) {
      auto *set = reinterpret_cast<ql_hashset *>(value);
      ql_iterator it;
      set->iterator->init(&it, set);
      while (set->iterator->has_next(&it)) free(reinterpret_cast<void *>(set->iterator->next(&it)));
      ql_hashset_destroy(set);
      free(reinterpret_cast<void *>(name));
    });
    ql_hashmap_destroy(table);
    table = nullptr;
  }
  gds_release_index(space->endpoint_index, true);
  space->endpoint_index = nullptr;
}

void gds_release_index(ql_hashmap *index, bool free_elements) noexcept {
  if (index == nullptr) return;
  rs_map_each(index, [free_elements](uint64_t prefix, uint64_t value) {
    auto *list = reinterpret_cast<ql_arraylist *>(value);
    for (uint64_t i = 0; free_elements && i < list->size; i++) free(reinterpret_cast<void *>(list->elements[i]));
    ql_arraylist_destroy(list);
    free(reinterpret_cast<void *>(prefix));
  });
  ql_hashmap_destroy(index);
}
