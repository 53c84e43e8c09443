// Parts of a message by addressee, and by source: one sender may pack
// submessages for several participants into one datagram when they share an
// address (a router's, for every participant behind it), each group behind
// its own INFO_DST; Cyclone DDS also packs the messages of several of its
// participants into one datagram, each behind an INFO_SRC naming its own.
// Each part is a message of its own (split by source, its header names its
// source) that a receiver reads as it would have read those submessages in
// the whole.
// Nothing is allocated: the caller gives the buffer.
#include <cstring>

#include "rtps/rtps.h"
#include "rtps/rtps_private.h"

namespace {

// The submessages that set what a receiver reads later ones with, besides
// the addressee: a part repeats the latest of each kind ahead of its own.
// Replayed in their order, the latest of each kind leave the receiver as
// the whole prefix did, also where one resets another (INFO_SRC clears the
// time and the reply locators).
constexpr uint8_t kContextIds[4] = {RTPS_INFO_SRC, RTPS_INFO_TS, RTPS_INFO_REPLY, RTPS_INFO_REPLY_IP4};

int context_slot(uint8_t id) noexcept {
  for (int k = 0; k < 4; k++)
    if (kContextIds[k] == id) return k;
  return -1;
}

// Bytes of the submessage at offset at (its header included), or -1 when it
// does not fit the message.
int64_t submessage_size(const rtps_split *sp, int64_t at) noexcept {
  if (sp->len - at < RTPS_SUBMESSAGE_HEADER_SIZE) return -1;
  const uint8_t *s = sp->message + at;
  const int64_t n = rtps_ld16_order(s + 2, (s[1] & RTPS_FLAG_E) != 0);
  if (n > sp->len - at - RTPS_SUBMESSAGE_HEADER_SIZE) return -1;
  return RTPS_SUBMESSAGE_HEADER_SIZE + n;
}

// Whether the source an INFO_SRC names (version, vendor, prefix) is the one
// in force (NULL: the header's). An INFO_SRC repeating it, as the routers'
// relay mark does, does not cut.
bool same_source(const rtps_split *sp, const uint8_t *from, const uint8_t *in_force) noexcept {
  return memcmp(from, in_force != nullptr ? in_force : sp->message + 4, 16) == 0;
}

}  // namespace

void rtps_split_init(rtps_split *sp, const uint8_t *message, int64_t len, bool by_source) noexcept {
  sp->message = message;
  sp->len = message != nullptr ? len : 0;
  sp->pos = RTPS_HEADER_SIZE;
  sp->addressee = nullptr;
  sp->addressed_at = -1;
  sp->source = nullptr;
  sp->by_source = by_source;
  for (int64_t &c : sp->context) c = -1;
  sp->cuts = nullptr;
  sp->cut_count = 0;
  sp->next_cut = 0;
}

void rtps_split_cut_at(rtps_split *sp, const int64_t *cuts, uint16_t count) noexcept {
  sp->cuts = cuts;
  sp->cut_count = cuts != nullptr ? count : 0;
  sp->next_cut = 0;
}

int64_t rtps_split_next(rtps_split *sp, uint8_t *out, size_t cap) noexcept {
  if (sp->len < RTPS_HEADER_SIZE) return -1;
  int64_t start = sp->pos;
  int64_t lead[4];
  memcpy(lead, sp->context, sizeof lead);
  // The INFO_DST in force where the part starts, replayed unless the part
  // starts at one of its own: a part cut at a new source keeps its addressee.
  int64_t lead_dst = sp->addressed_at;
  const uint8_t *addressee = sp->addressee;
  const uint8_t *source = sp->source;
  bool entities = false;
  int64_t at = sp->pos;
  while (at < sp->len) {
    const int64_t size = submessage_size(sp, at);
    if (size < 0) return -1;
    while (sp->next_cut < sp->cut_count && sp->cuts[sp->next_cut] < at) sp->next_cut++;
    if (entities && sp->next_cut < sp->cut_count && sp->cuts[sp->next_cut] == at) break;
    const uint8_t *s = sp->message + at;
    if (s[0] == RTPS_INFO_DST) {
      if (size < RTPS_SUBMESSAGE_HEADER_SIZE + 12) return -1;
      const uint8_t *to = rtps_addressee(s + RTPS_SUBMESSAGE_HEADER_SIZE);
      if (entities && !rtps_same_addressee(to, addressee)) break;
      if (!entities) {
        // An INFO_DST with nothing of its own after it is superseded: the
        // part starts at the last one before its first entity submessage.
        start = at;
        memcpy(lead, sp->context, sizeof lead);
        lead_dst = -1;
      }
      addressee = to;
      sp->addressed_at = at;
    } else if (const int k = context_slot(s[0]); k >= 0) {
      if (s[0] == RTPS_INFO_SRC) {
        if (size < RTPS_SUBMESSAGE_HEADER_SIZE + 20) return -1;
        const uint8_t *from = s + RTPS_SUBMESSAGE_HEADER_SIZE + 4;  // version, vendor, prefix
        if (sp->by_source && entities && !same_source(sp, from, source)) break;
        source = from;
      }
      sp->context[k] = at;
    } else if (rtps_is_entity_submessage(s[0])) {
      entities = true;
    }
    at += size;
  }
  sp->pos = at;
  sp->addressee = addressee;
  sp->source = source;
  if (!entities) return 0;

  // Ahead of the part: the context submessages in force, in message order.
  int64_t order[5];
  int count = 0;
  const auto place = [&order, &count](int64_t off) {
    if (off < 0) return;
    int i = count++;
    for (; i > 0 && order[i - 1] > off; i--) order[i] = order[i - 1];
    order[i] = off;
  };
  for (int64_t off : lead) place(off);
  place(lead_dst);
  int64_t total = RTPS_HEADER_SIZE + (at - start);
  for (int i = 0; i < count; i++) total += submessage_size(sp, order[i]);
  if (out == nullptr || static_cast<uint64_t>(total) > cap) return -1;
  uint8_t *w = out;
  memcpy(w, sp->message, RTPS_HEADER_SIZE);
  // The header names the part's source, so that a receiver keying on it
  // (the routers' intake and discovery do) sees whose submessages these are.
  if (sp->by_source && source != nullptr) memcpy(w + 4, source, 16);
  w += RTPS_HEADER_SIZE;
  for (int i = 0; i < count; i++) {
    const int64_t size = submessage_size(sp, order[i]);
    memcpy(w, sp->message + order[i], static_cast<size_t>(size));
    w += size;
  }
  memcpy(w, sp->message + start, static_cast<size_t>(at - start));
  return total;
}
