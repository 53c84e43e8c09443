// The latest announcement of every live participant and endpoint of the
// local network, as the discovery participant read it, kept so that a peer
// router that appears or restarts can be told of what was announced long
// before it came (rs_replay_if_new). Written on "rsdp_thread", read by the
// thread that meets the peer; the store's own lock guards it.
#include "discovery/rsdp_replay.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/rs.h"
#include "core/rs_ref.h"
#include "discovery/rsdp_private.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_hashmap.h"
#include "rtps/rtps.h"

struct rsdp_replay {
  pthread_mutex_t lock;
  ql_hashmap *latest;  // GUID (heap copy) -> rs_ref* of the message to send
  rsdp_replay_fn on_first;
  void *on_first_arg;
};

namespace {

constexpr uint8_t kVersion[2] = {0x02, 0x02};
// A rebuilt sample must fit one datagram with its headers.
constexpr size_t kMaxMessage = 65000;

rsdp_replay *store_of(const rsdp *p) { return p != nullptr && p->owner != nullptr ? p->owner->replay : nullptr; }

constexpr uint8_t kParticipantEntity[4] = {0x00, 0x00, 0x01, 0xc1};

bool is_participant(const uint8_t *guid) { return memcmp(guid + 12, kParticipantEntity, 4) == 0; }

// The writer that announced an endpoint: readers (kinds 4 and 7) by the
// subscriptions writer.
uint32_t announcer_of(const uint8_t *guid) {
  const uint8_t kind = guid[15] & 0x0f;
  return kind == 0x04 || kind == 0x07 ? RTPS_ENTITYID_SEDP_SUB_WRITER : RTPS_ENTITYID_SEDP_PUB_WRITER;
}

void release_entry(uint64_t key, uint64_t value) {
  free(reinterpret_cast<void *>(key));
  ref_release(reinterpret_cast<rs_ref *>(value));
}

uint64_t cost_of(uint64_t value) {
  return rsdp_replay_cost(static_cast<uint64_t>(reinterpret_cast<const rs_ref *>(value)->len));
}

// Replaces guid's message by msg (taking it), counting it against the
// participant's share first: nothing is kept beyond it. The first message
// of a GUID goes to on_first too, outside the lock.
void put(rsdp_replay *r, rsdp_dpinfo *dp, const uint8_t *guid, rs_ref *msg) {
  if (msg == nullptr) return;
  const uint64_t cost = rsdp_replay_cost(static_cast<uint64_t>(msg->len));
  if (!rsdp_hold(dp, cost)) {
    ref_release(msg);
    return;
  }
  pthread_mutex_lock(&r->lock);
  ql_hashmap *m = r->latest;
  const uint64_t stored = m->get_key(m, reinterpret_cast<uint64_t>(guid));
  if (stored != 0) {
    const uint64_t old = m->get(m, stored);
    const uint64_t old_cost = cost_of(old);
    ref_release(reinterpret_cast<rs_ref *>(old));
    m->update(m, stored, reinterpret_cast<uint64_t>(msg));
    pthread_mutex_unlock(&r->lock);
    rsdp_unhold(dp, old_cost);
    return;
  }
  void *copy = arch_memdup(guid, 16);
  rs_ref *first = nullptr;
  bool kept = copy != nullptr && m->put(m, reinterpret_cast<uint64_t>(copy), reinterpret_cast<uint64_t>(msg));
  if (!kept)
    release_entry(reinterpret_cast<uint64_t>(copy), reinterpret_cast<uint64_t>(msg));
  else if (r->on_first != nullptr)
    first = ref_acquire(msg);
  pthread_mutex_unlock(&r->lock);
  if (!kept) rsdp_unhold(dp, cost);
  if (first == nullptr) return;
  r->on_first(r->on_first_arg, first->data, first->len);
  ref_release(first);
}

// Removes the entries whose GUID starts with the first n bytes of guid;
// what they cost, as counted.
uint64_t drop(rsdp_replay *r, const uint8_t *guid, size_t n) {
  uint64_t freed = 0;
  pthread_mutex_lock(&r->lock);
  ql_hashmap *m = r->latest;
  ql_iterator it;
  m->entry_set->iterator->init(&it, m->entry_set);
  while (m->entry_set->iterator->has_next(&it)) {
    auto *e = reinterpret_cast<ql_map_entry *>(m->entry_set->iterator->next(&it));
    if (memcmp(reinterpret_cast<const uint8_t *>(e->key), guid, n) != 0) continue;
    const uint64_t key = e->key, value = e->value;
    m->entry_set->iterator->remove(&it);
    freed += cost_of(value);
    release_entry(key, value);
  }
  pthread_mutex_unlock(&r->lock);
  return freed;
}

// A message of one submessage (or the DATA built around a sample) from the
// participant prefix.
rs_ref *message(const uint8_t *prefix, const uint8_t vendor[2], const uint8_t *version, const uint8_t *sub,
                size_t sub_len) {
  if (sub_len + RTPS_HEADER_SIZE > kMaxMessage) return nullptr;
  uint8_t buf[kMaxMessage];
  memcpy(buf, RTPS_MAGIC, 4);
  memcpy(buf + 4, version, 2);
  memcpy(buf + 6, vendor, 2);
  memcpy(buf + 8, prefix, 12);
  memcpy(buf + RTPS_HEADER_SIZE, sub, sub_len);
  return ref_create(buf, static_cast<int64_t>(RTPS_HEADER_SIZE + sub_len), true);
}

// A DATA of the endpoint announcement writer carrying the reassembled
// sample: what came in fragments goes out whole.
size_t data_around(uint8_t *out, size_t cap, uint32_t writer_id, int64_t sn, const uint8_t *sample, size_t n) {
  const size_t padded = (n + 3) & ~size_t{3};
  const size_t body = 20 + padded;
  if (body > 0xffff || body + 4 > cap) return 0;
  const uint32_t reader_id = writer_id == RTPS_ENTITYID_SEDP_PUB_WRITER ? RTPS_ENTITYID_SEDP_PUB_READER
                                                                         : RTPS_ENTITYID_SEDP_SUB_READER;
  memset(out, 0, body + 4);
  out[0] = RTPS_DATA;
  out[1] = RTPS_FLAG_E | RTPS_FLAG_D;
  out[2] = static_cast<uint8_t>(body);
  out[3] = static_cast<uint8_t>(body >> 8);
  out[6] = 16;  // octetsToInlineQos
  for (int i = 0; i < 4; i++) {
    out[8 + i] = static_cast<uint8_t>(reader_id >> (24 - 8 * i));
    out[12 + i] = static_cast<uint8_t>(writer_id >> (24 - 8 * i));
  }
  const auto u = static_cast<uint64_t>(sn);
  for (int i = 0; i < 4; i++) {
    out[16 + i] = static_cast<uint8_t>(u >> (32 + 8 * i));
    out[20 + i] = static_cast<uint8_t>(u >> (8 * i));
  }
  memcpy(out + 24, sample, n);
  return body + 4;
}

}  // namespace

rsdp_replay *rsdp_replay_create(rsdp_replay_fn on_first, void *arg) noexcept {
  auto *r = static_cast<rsdp_replay *>(calloc(1, sizeof(rsdp_replay)));
  if (r == nullptr) return nullptr;
  r->on_first = on_first;
  r->on_first_arg = arg;
  r->latest = ql_hashmap_create(QL_TYPE_GUID, 0, 8);
  if (r->latest == nullptr) {
    free(r);
    return nullptr;
  }
  pthread_mutex_init(&r->lock, nullptr);
  return r;
}

void rsdp_replay_destroy(rsdp_replay *r) noexcept {
  if (r == nullptr) return;
  drop(r, RTPS_GUID_NIL, 0);
  ql_hashmap_destroy(r->latest);
  pthread_mutex_destroy(&r->lock);
  free(r);
}

void rsdp_replay_keep_participant(rsdp_dpinfo *dp, const rtps_read_context *ctx, const rtps_submessage_view *v) noexcept {
  rsdp_replay *r = store_of(dp->owner);
  if (r == nullptr || v->octets_to_next_header == 0) return;
  uint8_t guid[16];
  memcpy(guid, ctx->src_prefix, 12);
  memcpy(guid + 12, kParticipantEntity, 4);
  put(r, dp, guid,
      message(ctx->src_prefix, ctx->vendor_id, ctx->protocol_version, v->submessage_start,
              RTPS_SUBMESSAGE_HEADER_SIZE + size_t{v->octets_to_next_header}));
}

void rsdp_replay_forget_participant(rsdp *p, const uint8_t *prefix) noexcept {
  // The participant's own count goes with it (rsdp_dpinfo_destroy), or is
  // given back here when it stays.
  rsdp_replay *r = store_of(p);
  if (r == nullptr) return;
  const uint64_t freed = drop(r, prefix, 12);
  if (rsdp_dpinfo *dp = rsdp_find_dpinfo(p, prefix); dp != nullptr) rsdp_unhold(dp, std::min(freed, dp->held_bytes));
}

void rsdp_replay_note(rsdp_dpinfo *dp, const rsdp_topicinfo *t) noexcept {
  rsdp_replay *r = store_of(dp->owner);
  if (r == nullptr) return;
  if (t->ud) {
    rsdp_unhold(dp, std::min(drop(r, t->endpoint_guid, 16), dp->held_bytes));
    return;
  }
  if (!dp->recorded || t->wire == nullptr || t->wire_len == 0) return;
  const uint8_t vendor[2] = {static_cast<uint8_t>(dp->vendor_id), static_cast<uint8_t>(dp->vendor_id >> 8)};
  if (!t->wire_sample) {
    put(r, dp, t->endpoint_guid, message(dp->participant_prefix, vendor, kVersion, t->wire, t->wire_len));
    return;
  }
  auto *sub = static_cast<uint8_t *>(malloc(kMaxMessage));
  if (sub == nullptr) return;
  const size_t n = data_around(sub, kMaxMessage - RTPS_HEADER_SIZE, announcer_of(t->endpoint_guid), t->seq, t->wire, t->wire_len);
  if (n > 0) put(r, dp, t->endpoint_guid, message(dp->participant_prefix, vendor, kVersion, sub, n));
  free(sub);
}

uint64_t rsdp_replay_each(rsdp_replay *r, bool (*fn)(void *arg, const uint8_t *msg, int64_t len),
                          void *arg) noexcept {
  if (r == nullptr) return 0;
  uint64_t sent = 0;
  pthread_mutex_lock(&r->lock);
  ql_hashmap *m = r->latest;
  // Participants first: the peer files an endpoint under its participant.
  for (bool participants : {true, false}) {
    ql_iterator it;
    m->entry_set->iterator->init(&it, m->entry_set);
    while (m->entry_set->iterator->has_next(&it)) {
      auto *e = reinterpret_cast<ql_map_entry *>(m->entry_set->iterator->next(&it));
      const auto *guid = reinterpret_cast<const uint8_t *>(e->key);
      if (is_participant(guid) != participants) continue;
      auto *msg = reinterpret_cast<const rs_ref *>(e->value);
      if (fn(arg, msg->data, msg->len)) {
        sent++;
        continue;
      }
      const uint64_t key = e->key, value = e->value;
      m->entry_set->iterator->remove(&it);
      release_entry(key, value);
    }
  }
  pthread_mutex_unlock(&r->lock);
  return sent;
}

uint64_t rsdp_replay_size(rsdp_replay *r, uint64_t *bytes) noexcept {
  uint64_t n = 0, total = 0;
  if (r != nullptr) {
    pthread_mutex_lock(&r->lock);
    n = r->latest->size;
    ql_iterator it;
    ql_map_view *values = r->latest->value_set;
    values->iterator->init(&it, values);
    while (values->iterator->has_next(&it)) total += cost_of(values->iterator->next(&it));
    pthread_mutex_unlock(&r->lock);
  }
  if (bytes != nullptr) *bytes = total;
  return n;
}
