// The endpoint discovery reader: a reliable reader of both SEDP writers of
// every known participant. Per writer it keeps the highest contiguous
// sequence number received and a window of what lies above it: which
// samples came out of order, and the samples collecting fragments (rs_ref
// copies of their DATA_FRAG submessages, reassembled once every fragment is
// in). A sample is reported once when it completes and freed at once; a
// GAP, or a sample dropped as malformed, counts as received. Every number
// here comes from the network: nothing is addressed or allocated before it
// has been checked against the limits in rsdp.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/rs.h"
#include "core/rs_ref.h"
#include "discovery/rsdp.h"
#include "discovery/rsdp_private.h"
#include "discovery/rsdp_replay.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_arrayqueue.h"
#include "foundation/log/wlog.h"

namespace {

constexpr size_t REPLY_BUFFER = 256;
constexpr int64_t MAX_PARAMETERS = 128;
constexpr uint64_t ACK_INTERVAL_NS = 1000000;
constexpr uint64_t MAX_REPLY_BITS = 256;
constexpr size_t NAME_MAX_CHARS = 255;

// One SEDP writer of one participant, as every handler sees it.
struct edp_reader {
  rsdp *participant;
  rsdp_dpinfo *dp;
  rsdp_edp_state *state;
  uint32_t reader_id;
  uint32_t writer_id;
};

// The window entry of sn: RSDP_RECEIVED at or below acked_sn, 0 (missing)
// beyond the entries held.
uint64_t entry_of(const rsdp_edp_state *s, uint64_t sn) noexcept {
  const auto acked = static_cast<uint64_t>(s->acked_sn);
  if (sn <= acked) return RSDP_RECEIVED;
  return rsdp_array_get(s->topicinfos, sn - acked - 1);
}

bool received(const rsdp_edp_state *s, uint64_t sn) noexcept { return entry_of(s, sn) == RSDP_RECEIVED; }

rsdp_topicinfo *collecting_at(const rsdp_edp_state *s, uint64_t sn) noexcept {
  const uint64_t e = entry_of(s, sn);
  return e > RSDP_RECEIVED ? reinterpret_cast<rsdp_topicinfo *>(e) : nullptr;
}

// The window position of sn, or RSDP_WINDOW when sn is not above acked_sn
// or too far above it to be held.
uint64_t window_position(const rsdp_edp_state *s, uint64_t sn) noexcept {
  const auto acked = static_cast<uint64_t>(s->acked_sn);
  return sn > acked && sn - acked - 1 < RSDP_WINDOW ? sn - acked - 1 : RSDP_WINDOW;
}

rs_ref *fragment_at(const rsdp_topicinfo *t, uint64_t f) noexcept {
  return reinterpret_cast<rs_ref *>(rsdp_array_get(t->fragments, f));
}

void set_bit(uint32_t bitmap[8], uint64_t k) noexcept { bitmap[k / 32] |= 1u << (31 - k % 32); }

uint64_t fragment_cost(const rs_ref *ref) noexcept { return sizeof(rs_ref) + static_cast<uint64_t>(ref->len); }

void release_fragments(rsdp_topicinfo *t) noexcept {
  if (t->fragments == nullptr) return;
  for (uint64_t f = 0; f < t->fragments->size; f++) {
    rs_ref *ref = fragment_at(t, f);
    if (ref == nullptr) continue;
    if (t->owner_dpinfo != nullptr) rsdp_unhold(t->owner_dpinfo, fragment_cost(ref));
    ref_release(ref);
    t->fragments->set(t->fragments, static_cast<int32_t>(f), 0);
  }
}

// Forgets the record collecting fragments at window position k.
void forget_collecting(rsdp_dpinfo *dp, ql_arrayqueue *a, uint64_t k) noexcept {
  auto *t = reinterpret_cast<rsdp_topicinfo *>(a->set(a, static_cast<int32_t>(k), 0));
  rsdp_topicinfo_destroy(t);
  dp->collecting--;
}

// Moves acked_sn up to `to` (everything up to it is received or
// irrelevant), then over every received entry that follows.
void advance(rsdp_dpinfo *dp, rsdp_edp_state *s, uint64_t to) noexcept {
  ql_arrayqueue *a = s->topicinfos;
  auto acked = static_cast<uint64_t>(s->acked_sn);
  while (a->size > 0 && (acked < to || a->peek(a) == RSDP_RECEIVED)) {
    if (a->peek(a) > RSDP_RECEIVED) forget_collecting(dp, a, 0);
    a->dequeue(a);
    acked++;
  }
  if (acked < to) acked = to;
  s->acked_sn = static_cast<int64_t>(acked);
}

// Counts sn as received: a reported, dropped or irrelevant sample.
void mark_received(rsdp_dpinfo *dp, rsdp_edp_state *s, uint64_t sn) noexcept {
  const uint64_t k = window_position(s, sn);
  if (k == RSDP_WINDOW || !rsdp_array_extend(dp, s->topicinfos, k)) return;
  ql_arrayqueue *a = s->topicinfos;
  if (a->get(a, static_cast<int32_t>(k)) > RSDP_RECEIVED) forget_collecting(dp, a, k);
  a->set(a, static_cast<int32_t>(k), RSDP_RECEIVED);
}

// The record collecting the fragments of sn, made with room for fragments
// 1..n when there is none yet; NULL when sn is received or out of the
// window.
rsdp_topicinfo *collecting_topicinfo(const edp_reader &r, uint64_t sn, uint32_t n, uint32_t announced) noexcept {
  rsdp_edp_state *s = r.state;
  const uint64_t k = window_position(s, sn);
  if (k == RSDP_WINDOW || !rsdp_array_extend(r.dp, s->topicinfos, k)) return nullptr;
  const uint64_t e = s->topicinfos->get(s->topicinfos, static_cast<int32_t>(k));
  if (e == RSDP_RECEIVED) return nullptr;
  if (e != 0) return reinterpret_cast<rsdp_topicinfo *>(e);
  if (!rsdp_hold(r.dp, sizeof(rsdp_topicinfo))) return nullptr;
  auto *t = static_cast<rsdp_topicinfo *>(calloc(1, sizeof(rsdp_topicinfo)));
  if (t == nullptr) {
    rsdp_unhold(r.dp, sizeof(rsdp_topicinfo));
    WLOG_F(RSDP_TAG "out of memory: Cannot allocate topic info");
    return nullptr;
  }
  t->seq = static_cast<int64_t>(sn);
  t->owner_dpinfo = r.dp;
  t->touched = arch_monotime();
  t->fragment_count = announced;
  t->fragments = rsdp_array_create(r.dp, uint64_t{n} + 2);
  if (t->fragments == nullptr || !rsdp_array_extend(r.dp, t->fragments, n)) {
    rsdp_topicinfo_destroy(t);
    return nullptr;
  }
  rsdp_dpinfo_store_topicinfo(r.dp, r.writer_id, t->seq, t, false);
  return t;
}

void reply_ids(const edp_reader &r, uint8_t src_prefix[12], uint8_t dst_prefix[12], uint32_t *reader_id,
               uint32_t *writer_id) noexcept {
  rsdp_reply_prefix(r.dp, src_prefix);
  memcpy(dst_prefix, r.dp->participant_prefix, 12);
  *reader_id = r.reader_id;
  *writer_id = r.writer_id;
}

// Asks for the fragments of t missing among 1..last; nothing when none is.
void nack_fragments(const edp_reader &r, const rsdp_topicinfo *t, uint32_t last) noexcept {
  uint32_t f = 1;
  while (f <= last && fragment_at(t, f) != nullptr) f++;
  if (f > last) return;
  uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{f} + MAX_REPLY_BITS - 1, last));
  while (fragment_at(t, end) != nullptr) end--;

  rtps_nack_frag_info info{};
  reply_ids(r, info.src_prefix, info.dst_prefix, &info.reader_id, &info.writer_id);
  info.writer_sn = t->seq;
  info.bitmap_base = f;
  info.num_bits = end - f + 1;
  for (uint32_t k = 0; k < info.num_bits; k++)
    if (fragment_at(t, f + k) == nullptr) set_bit(info.bitmap, k);
  info.count = ++r.state->ack_count;
  uint8_t buf[REPLY_BUFFER];
  size_t len = 0;
  rtps_create_nack_frag(buf, &len, &info);
  WLOG_D(RSDP_TAG "Sending EDP NACK_FRAG seq[%lu] base[%u] numbits[%u] count[%u]",
         static_cast<unsigned long>(info.writer_sn), info.bitmap_base, info.num_bits, info.count);
  rsdp_send_unicast(r.dp, buf, len);
  r.state->ack_time = arch_monotime();
}

void on_heartbeat(const edp_reader &r, const rtps_submessage_view *v) noexcept {
  WLOG_D(RSDP_TAG "Processing EDP HEARTBEAT start[%lu] last[%lu] count[%u]", static_cast<unsigned long>(v->sn),
         static_cast<unsigned long>(v->last_sn), v->count);
  rsdp_edp_state *s = r.state;
  // A first sequence number below 1, or a last one below the first but one,
  // is no valid heartbeat.
  if (v->sn < 1 || v->last_sn < v->sn - 1) return;
  if (v->count <= s->hb_count) return;
  s->first_sn = v->sn;
  s->last_sn = v->last_sn;
  s->hb_count = v->count;
  const auto first = static_cast<uint64_t>(s->first_sn);
  const auto last = static_cast<uint64_t>(s->last_sn);
  // The writer no longer has what lies below its first sequence number.
  advance(r.dp, s, first - 1);

  uint64_t i = static_cast<uint64_t>(s->acked_sn) + 1;
  while (i <= last && received(s, i)) i++;
  const bool missing = i <= last;
  // A final heartbeat asks for no answer when nothing is missing.
  if (!missing && (v->submessage_flags & RTPS_FLAG_F)) return;
  if (arch_monotime() - s->ack_time <= ACK_INTERVAL_NS) return;

  rtps_acknack_info info{};
  reply_ids(r, info.src_prefix, info.dst_prefix, &info.reader_id, &info.writer_id);
  if (!missing) {
    info.bitmap_base = static_cast<int64_t>(std::max(i, last + 1));
    info.final = true;
  } else {
    uint64_t end = last - i >= MAX_REPLY_BITS ? i + MAX_REPLY_BITS - 1 : last;
    while (received(s, end)) end--;
    info.bitmap_base = static_cast<int64_t>(i);
    info.num_bits = static_cast<uint32_t>(end - i + 1);
    for (uint64_t k = 0; k < info.num_bits; k++)
      if (!received(s, i + k)) set_bit(info.bitmap, k);
  }
  info.count = ++s->ack_count;
  uint8_t buf[REPLY_BUFFER];
  size_t len = 0;
  rtps_create_acknack(buf, &len, &info);
  WLOG_D(RSDP_TAG "Sending EDP ACKNACK base[%lu] numbits[%u] count[%u]", static_cast<unsigned long>(info.bitmap_base),
         info.num_bits, info.count);
  rsdp_send_unicast(r.dp, buf, len);
  s->ack_time = arch_monotime();

  // A writer may answer the acknowledgement of a fragmented sample with its
  // first fragment only and wait for a fragment request (Cyclone DDS does):
  // ask for the rest of the first sample that is collecting fragments.
  for (uint64_t k = 0; k < info.num_bits; k++) {
    const rsdp_topicinfo *t = collecting_at(s, i + k);
    if (t != nullptr && t->fragments != nullptr && t->fragments->size > 1) {
      nack_fragments(r, t, static_cast<uint32_t>(t->fragments->size - 1));
      break;
    }
  }
}

// gapStart up to the gap list's base, and every number set in its bitmap,
// are irrelevant to this reader: they count as received. A GAP addressed to
// another participant says nothing about what this reader may miss.
void on_gap(const edp_reader &r, const rtps_read_context *ctx, const rtps_submessage_view *v) noexcept {
  WLOG_D(RSDP_TAG "Processing EDP GAP start[%lu] base[%lu] numbits[%u]", static_cast<unsigned long>(v->sn),
         static_cast<unsigned long>(v->bitmap_base), v->num_bits);
  if (v->sn < 1 || v->bitmap_base < v->sn) return;
  uint8_t own[12];
  rsdp_reply_prefix(r.dp, own);
  if (ctx->dst_prefix != nullptr && memcmp(ctx->dst_prefix, RTPS_GUIDPREFIX_NIL, 12) != 0 &&
      memcmp(ctx->dst_prefix, own, 12) != 0)
    return;
  rsdp_edp_state *s = r.state;
  const auto start = static_cast<uint64_t>(v->sn);
  const auto base = static_cast<uint64_t>(v->bitmap_base);
  if (start <= static_cast<uint64_t>(s->acked_sn) + 1) {
    advance(r.dp, s, base - 1);
  } else {
    const uint64_t end = std::min(base, start + RSDP_WINDOW);
    for (uint64_t sn = start; sn < end; sn++) mark_received(r.dp, s, sn);
  }
  const uint32_t bits = std::min<uint32_t>(v->num_bits, MAX_REPLY_BITS);
  for (uint32_t k = 0; k < bits; k++) {
    uint32_t word;
    memcpy(&word, v->bitmap + 4 * (k / 32), 4);
    if (word & (1u << (31 - k % 32))) mark_received(r.dp, s, base + k);
  }
  advance(r.dp, s, 0);
}

void on_heartbeat_frag(const edp_reader &r, const rtps_submessage_view *v) noexcept {
  WLOG_D(RSDP_TAG "Processing EDP HEARTBEAT_FRAG seq[%lu.1-%u] count[%u]", static_cast<unsigned long>(v->sn),
         v->last_fragment_num, v->count);
  if (v->last_fragment_num > RSDP_MAX_FRAGMENTS) return;
  rsdp_topicinfo *t =
      collecting_topicinfo(r, static_cast<uint64_t>(v->sn), v->last_fragment_num, v->last_fragment_num);
  if (t == nullptr) return;
  if (v->count <= t->hbfrag_count) return;
  t->fragment_count = std::max(t->fragment_count, v->last_fragment_num);
  t->hbfrag_count = v->count;
  if (!rsdp_array_extend(r.dp, t->fragments, t->fragment_count)) return;
  nack_fragments(r, t, t->fragment_count);
}

// A name parameter's characters: at most avail bytes, 255 kept, up to a NUL.
void copy_name(char out[256], const uint8_t *chars, size_t avail) noexcept {
  const size_t n = strnlen(reinterpret_cast<const char *>(chars), std::min(avail, NAME_MAX_CHARS));
  memcpy(out, chars, n);
  out[n] = '\0';
}

void drop_sample(const edp_reader &r, int64_t sn, const char *why) noexcept {
  WLOG_W(RSDP_TAG "Dropping EDP sample seq[%lu] of GUIDPREFIX[%s]: %s", static_cast<unsigned long>(sn),
         rtps_guid_to_str(r.dp->participant_prefix, 12), why);
}

// The one place every complete endpoint sample is reported.
void report_sample(rsdp_dpinfo *dp, rsdp_topicinfo *t) noexcept {
  if (t->ud)
    WLOG_I(RSDP_TAG "Stored topicinfo(UD) GUID[%s]", rtps_guid_to_str(t->endpoint_guid, 16));
  else
    WLOG_I(RSDP_TAG "Stored topicinfo GUID[%s] topic_name[%s] type_name[%s]", rtps_guid_to_str(t->endpoint_guid, 16),
           wlog_escaped(t->topic_name).text, wlog_escaped(t->type_name).text);
  rsdp *p = dp->owner;
  const bool kept = p->on_topicinfo == nullptr || p->on_topicinfo(t, p->user_data);
  // A disposal drops the endpoint whatever the answer.
  if (kept || t->ud) rsdp_replay_note(dp, t);
}

// Fills t from a DATA; false, with the reason, when it names no endpoint.
bool read_data(rsdp_topicinfo *t, const rtps_submessage_view *v, const char **why) noexcept {
  if (v->status_info) {
    t->ud = 1;
    // Cyclone DDS names the endpoint in a key payload, not a key hash.
    const uint8_t *guid = v->pid_key_hash != nullptr ? v->pid_key_hash : v->pid_endpoint_guid;
    *why = "disposal without a key hash";
    if (guid == nullptr) return false;
    memcpy(t->endpoint_guid, guid, 16);
    return true;
  }
  // Without an endpoint GUID parameter the key hash names the endpoint.
  const uint8_t *guid = v->pid_endpoint_guid != nullptr ? v->pid_endpoint_guid : v->pid_key_hash;
  *why = "no endpoint GUID, topic name or type name";
  if (guid == nullptr || v->pid_topic_name == nullptr || v->pid_type_name == nullptr) return false;
  memcpy(t->endpoint_guid, guid, 16);
  // The parser records a name only when its characters and NUL lie inside it.
  copy_name(t->topic_name, v->pid_topic_name + 4, NAME_MAX_CHARS);
  copy_name(t->type_name, v->pid_type_name + 4, NAME_MAX_CHARS);
  t->reliable = v->reliable;
  return true;
}

// A DATA of a sequence number that is received, or whose fragments are
// being collected, is dropped; a sample that names no endpoint counts as
// received all the same, so that it is not asked for again.
void on_data(const edp_reader &r, const rtps_submessage_view *v) noexcept {
  WLOG_D(RSDP_TAG "Processing EDP DATA seq[%lu]", static_cast<unsigned long>(v->sn));
  rsdp_edp_state *s = r.state;
  const auto sn = static_cast<uint64_t>(v->sn);
  const uint64_t k = window_position(s, sn);
  if (k == RSDP_WINDOW || entry_of(s, sn) != 0 || !rsdp_array_extend(r.dp, s->topicinfos, k)) return;
  rsdp_topicinfo t{};
  t.seq = v->sn;
  t.complete = 1;
  t.owner_dpinfo = r.dp;
  if (v->octets_to_next_header != 0) {
    t.wire = v->submessage_start;
    t.wire_len = RTPS_SUBMESSAGE_HEADER_SIZE + uint32_t{v->octets_to_next_header};
  }
  const char *why = nullptr;
  if (read_data(&t, v, &why))
    report_sample(r.dp, &t);
  else
    drop_sample(r, v->sn, why);
  mark_received(r.dp, s, sn);
  advance(r.dp, s, 0);
}

uint16_t param_id(const uint8_t *entry) noexcept { return static_cast<uint16_t>(entry[0] | entry[1] << 8); }
uint16_t param_len(const uint8_t *entry) noexcept { return static_cast<uint16_t>(entry[2] | entry[3] << 8); }
uint32_t param_u32(const uint8_t *value) noexcept {
  uint32_t x;
  memcpy(&x, value, 4);
  return x;
}

bool names_endpoint(const uint8_t *entry) noexcept {
  const uint16_t pid = param_id(entry);
  return (pid == RTPS_PID_KEY_HASH || pid == RTPS_PID_ENDPOINT_GUID) && param_len(entry) >= 16;
}

// Reads the reassembled sample (payload header, then a parameter list) into
// t; false when it is not a complete endpoint announcement.
bool read_sample(rsdp_topicinfo *t, uint8_t *sample, uint32_t size, bool have_guid, const char **why) noexcept {
  *why = "malformed parameter list";
  if (size < 4) return false;
  const int64_t list_len = int64_t{size} - 4;
  if (sample[0] == 0x00 && sample[1] == 0x02) {  // PL_CDR_BE: read like a converted message
    if (rtps_fit_parameter_endianness(sample + 4, list_len) < 0) return false;
    sample[1] = 0x03;
  }
  const uint8_t *table[MAX_PARAMETERS];
  const int64_t count = rtps_load_parameterlist(sample + 4, list_len, table, MAX_PARAMETERS, false);
  if (count < 0) return false;
  if (count < MAX_PARAMETERS && (count == 0 || param_id(table[count - 1]) != RTPS_PID_SENTINEL)) {
    *why = "no sentinel inside the sample";
    return false;
  }
  for (int64_t k = 0; k < count; k++) {
    const uint8_t *e = table[k];
    const uint16_t len = param_len(e);
    const uint8_t *value = e + 4;
    switch (param_id(e)) {
      case RTPS_PID_KEY_HASH:
      case RTPS_PID_ENDPOINT_GUID:
        if (!have_guid && len >= 16) {
          memcpy(t->endpoint_guid, value, 16);
          have_guid = true;
        }
        break;
      case RTPS_PID_TOPIC_NAME:
        if (len >= 4) copy_name(t->topic_name, value + 4, std::min<uint64_t>(param_u32(value), len - 4u));
        break;
      case RTPS_PID_TYPE_NAME:
        if (len >= 4) copy_name(t->type_name, value + 4, std::min<uint64_t>(param_u32(value), len - 4u));
        break;
      case RTPS_PID_RELIABILITY:
        if (len >= 4) t->reliable = param_u32(value) == RTPS_RELIABILITY_RELIABLE ? 1 : 0;
        break;
      default:
        break;
    }
  }
  *why = "no endpoint GUID, topic name or type name";
  return have_guid && t->topic_name[0] != '\0' && t->type_name[0] != '\0';
}

// Every fragment 1..n is stored: copy their payloads into one sample and
// read it. A fragment that cannot give its share is dropped so that the
// writer is asked for it again; a sample that reads wrong is dropped whole.
void reassemble(const edp_reader &r, rsdp_topicinfo *t, uint32_t fs, uint32_t ss, uint32_t n) noexcept {
  auto *sample = static_cast<uint8_t *>(malloc(ss));
  if (sample == nullptr) {
    WLOG_E(RSDP_TAG "out of memory: Cannot allocate edp parameter list buffer");
    return;
  }
  const uint8_t *table[MAX_PARAMETERS];
  int64_t count = 0;
  for (uint32_t j = 1; j <= n; j++) {
    rs_ref *frag = fragment_at(t, j);
    const uint8_t *payload = nullptr;
    const uint64_t offset = uint64_t{j - 1} * fs;
    const uint64_t share = std::min<uint64_t>(fs, ss - offset);
    if (rtps_load_DATA_FRAG(frag->data, table, MAX_PARAMETERS, &count, &payload) != 1 ||
        static_cast<uint64_t>(frag->data + frag->len - payload) < share) {
      rsdp_unhold(r.dp, fragment_cost(frag));
      ref_release(frag);
      t->fragments->set(t->fragments, static_cast<int32_t>(j), 0);
      free(sample);
      return;
    }
    memcpy(sample + offset, payload, share);
  }
  bool have_guid = false;
  for (int64_t k = 0; k < count && !have_guid; k++) {
    if (names_endpoint(table[k])) {
      memcpy(t->endpoint_guid, table[k] + 4, 16);
      have_guid = true;
    }
  }
  const char *why = nullptr;
  const bool ok = read_sample(t, sample, ss, have_guid, &why);
  if (!ok) {
    free(sample);
    drop_sample(r, t->seq, why);
    mark_received(r.dp, r.state, static_cast<uint64_t>(t->seq));
    advance(r.dp, r.state, 0);
    return;
  }
  release_fragments(t);
  rsdp_array_destroy(r.dp, t->fragments);
  t->fragments = nullptr;
  t->fragment_count = 0;
  t->hbfrag_count = 0;
  t->complete = 1;
  t->wire = sample;
  t->wire_len = ss;
  t->wire_sample = 1;
  rsdp_dpinfo_store_topicinfo(r.dp, r.writer_id, t->seq, t, true);
  free(sample);
}

void on_data_frag(const edp_reader &r, const rtps_submessage_view *v) noexcept {
  if (v->fragments_in_submessage != 1) {
    WLOG_E(RSDP_TAG "Dropping unexpected DATA_FRAG: fragmentsInSubmessage is not 1");
    return;
  }
  const uint32_t fs = v->fragment_size;
  const uint32_t ss = v->sample_size;
  const uint32_t f = v->fragment_starting_num;
  WLOG_D(RSDP_TAG "Processing EDP DATA_FRAG seq[%lu.%u] count[%u] size[%u] total_size[%u]",
         static_cast<unsigned long>(v->sn), f, 1u, fs, ss);
  if (fs == 0 || ss == 0 || ss > RSDP_MAX_SAMPLE_SIZE) return;
  const uint32_t n = (ss + fs - 1) / fs;
  if (n > RSDP_MAX_FRAGMENTS) return;
  rsdp_topicinfo *t = collecting_topicinfo(r, static_cast<uint64_t>(v->sn), n, 0);
  if (t == nullptr) return;
  if (!rsdp_array_extend(r.dp, t->fragments, n)) return;
  if (f < 1 || f > n || fragment_at(t, f) != nullptr) return;
  // A fragment that cannot give its share of the sample is not kept: the
  // writer is asked for it again.
  const uint8_t *payload = nullptr;
  int64_t no_entries = 0;
  const uint8_t *end = v->submessage_start + RTPS_SUBMESSAGE_HEADER_SIZE + v->octets_to_next_header;
  const uint64_t share = std::min<uint64_t>(fs, ss - uint64_t{f - 1} * fs);
  if (rtps_load_DATA_FRAG(v->submessage_start, nullptr, 0, &no_entries, &payload) != 1 ||
      static_cast<uint64_t>(end - payload) < share)
    return;

  const int64_t len = int64_t{v->octets_to_next_header} + RTPS_SUBMESSAGE_HEADER_SIZE;
  if (!rsdp_hold(r.dp, sizeof(rs_ref) + static_cast<uint64_t>(len))) return;
  rs_ref *ref = ref_create(v->submessage_start, len, true);
  if (ref == nullptr) {
    rsdp_unhold(r.dp, sizeof(rs_ref) + static_cast<uint64_t>(len));
    return;
  }
  t->fragments->set(t->fragments, static_cast<int32_t>(f), reinterpret_cast<uint64_t>(ref));
  t->touched = arch_monotime();
  for (uint32_t j = 1; j <= n; j++)
    if (fragment_at(t, j) == nullptr) return;
  reassemble(r, t, fs, ss, n);
}

}  // namespace

void rsdp_edp_handle(rsdp *p, const rtps_read_context *ctx, const rtps_submessage_view *v) noexcept {
  const uint8_t id = v->submessage_id;
  if (id != RTPS_HEARTBEAT && id != RTPS_HEARTBEAT_FRAG && id != RTPS_DATA && id != RTPS_DATA_FRAG && id != RTPS_GAP)
    return;
  rsdp_dpinfo *dp = rsdp_find_dpinfo(p, ctx->src_prefix);
  if (dp == nullptr) return;
  dp->last_heard = arch_monotime();
  dp->edp_heard = true;
  const bool pub = v->writer_id == RTPS_ENTITYID_SEDP_PUB_WRITER;
  const edp_reader r{p, dp, pub ? &dp->pub_state : &dp->sub_state,
                     pub ? RTPS_ENTITYID_SEDP_PUB_READER : RTPS_ENTITYID_SEDP_SUB_READER, v->writer_id};
  switch (id) {
    case RTPS_HEARTBEAT:
      on_heartbeat(r, v);
      break;
    case RTPS_HEARTBEAT_FRAG:
      on_heartbeat_frag(r, v);
      break;
    case RTPS_GAP:
      on_gap(r, ctx, v);
      break;
    case RTPS_DATA:
      on_data(r, v);
      break;
    default:
      on_data_frag(r, v);
      break;
  }
}

void rsdp_dpinfo_store_topicinfo(rsdp_dpinfo *dp, uint32_t writer_id, int64_t seq, rsdp_topicinfo *t,
                                 bool overwrite) noexcept {
  if (t == nullptr) return;
  rsdp_edp_state *state = writer_id == RTPS_ENTITYID_SEDP_PUB_WRITER   ? &dp->pub_state
                          : writer_id == RTPS_ENTITYID_SEDP_SUB_WRITER ? &dp->sub_state
                                                                       : nullptr;
  const auto sn = static_cast<uint64_t>(seq);
  const uint64_t k = state != nullptr ? window_position(state, sn) : RSDP_WINDOW;
  if (k == RSDP_WINDOW || !rsdp_array_extend(dp, state->topicinfos, k)) {
    rsdp_topicinfo_destroy(t);
    return;
  }
  ql_arrayqueue *a = state->topicinfos;
  const uint64_t held = a->get(a, static_cast<int32_t>(k));
  const auto mine = reinterpret_cast<uint64_t>(t);
  if (held == RSDP_RECEIVED || (held != 0 && held != mine && !overwrite)) {
    rsdp_topicinfo_destroy(t);
    return;
  }
  if (held > RSDP_RECEIVED && held != mine) forget_collecting(dp, a, k);
  if (!t->complete) {
    if (held != mine) {
      a->set(a, static_cast<int32_t>(k), mine);
      dp->collecting++;
    }
    return;
  }
  report_sample(dp, t);
  if (held == mine)
    forget_collecting(dp, a, k);
  else
    rsdp_topicinfo_destroy(t);
  mark_received(dp, state, sn);
  advance(dp, state, 0);
}

void rsdp_topicinfo_destroy(rsdp_topicinfo *t) noexcept {
  if (t == nullptr) return;
  release_fragments(t);
  if (t->owner_dpinfo != nullptr) {
    rsdp_array_destroy(t->owner_dpinfo, t->fragments);
    rsdp_unhold(t->owner_dpinfo, sizeof(rsdp_topicinfo));
  } else {
    ql_arrayqueue_destroy(t->fragments);
  }
  free(t);
}

void rsdp_edp_give_up(rsdp_dpinfo *dp, uint64_t before, bool all) noexcept {
  for (rsdp_edp_state *s : {&dp->pub_state, &dp->sub_state}) {
    ql_arrayqueue *a = s->topicinfos;
    if (a == nullptr) continue;
    for (uint64_t k = 0; k < a->size && dp->collecting > 0; k++) {
      const uint64_t e = a->get(a, static_cast<int32_t>(k));
      if (e > RSDP_RECEIVED && (all || reinterpret_cast<rsdp_topicinfo *>(e)->touched < before))
        forget_collecting(dp, a, k);
    }
  }
}

void rsdp_edp_clear(rsdp_dpinfo *dp, rsdp_edp_state *s) noexcept {
  if (s->topicinfos == nullptr) return;
  rsdp_edp_give_up(dp, 0, true);
  rsdp_array_destroy(dp, s->topicinfos);
  s->topicinfos = nullptr;
}
