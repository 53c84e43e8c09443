// rs_ref: one routed message shared by every queue that holds it. The
// routing decision copies a message once; each holder owns one count and
// the holder that drops the last one frees the buffer.
#pragma once

#include <atomic>
#include <cstdint>

struct rs;
struct rtps_read_context;

// What the intake's parse learnt of a message, carried with its copy so
// that the routing decision, the queues and the flushes read it instead of
// parsing again. Places are offsets into the copy; -1 for none.
struct rs_ref_view {
  int32_t domain;      // found when the message was routed; -1 when none
  uint32_t writer_id;  // of the last entity submessage
  int32_t writer_prefix;  // the participant of that writer (rtps_read_context's)
  int32_t dst;         // the prefix of the last INFO_DST
  bool addressed;      // that INFO_DST is there and not all zeros
  // As a scan up to the first entity submessage reads it (the queues and
  // the compression history go by that one).
  bool lead_ok;
  uint8_t lead_writer_side;
  bool lead_addressed;
  uint32_t lead_writer_id;
  int32_t lead_src;  // the header's prefix, or an INFO_SRC's before it
  int32_t lead_dst;
  // A participant announcement that is not a disposal: rewritten before it
  // reaches the local network.
  bool participant_announcement;
  // A DATA or DATA_FRAG of the endpoint announcement writers: its locators
  // are padded on the local network.
  bool endpoint_announcement;
  // Routed from a peer: a participant announcement is marked as relayed
  // for another peer.
  bool from_peer;
  uint8_t origin[12];  // from a peer: the router where it entered the network
  bool ready;
};

struct rs_ref {
  uint8_t *data;  // owned; a copy sits in the record's own allocation, behind it
  int64_t len;    // > 0
  std::atomic<int32_t> refcount;
  rs_ref_view view;  // filled before the reference is shared
};

// A new reference with count 1, or NULL for absent bytes or len <= 0 (no
// line) or when memory runs out (fatal line). With copy false the record
// takes ownership of data, which must come from malloc. Its view is empty.
rs_ref *ref_create(const void *data, int64_t len, bool copy) noexcept;
// Adds a holder; NULL (with a fatal line) when the buffer was already
// released. NULL in, NULL out.
rs_ref *ref_acquire(rs_ref *ref) noexcept;
// Drops a holder; the last one frees the buffer. NULL does nothing.
void ref_release(rs_ref *ref) noexcept;

// Fills the view from a full parse of the bytes the reference was copied
// from (ctx->message), and the message's domain.
void ref_describe(rs_ref *ref, const rtps_read_context &ctx, int32_t domain) noexcept;
// The view, parsing the copy first when nobody described it (a reference
// made outside the routing decision). Call before the reference is shared.
const rs_ref_view &ref_view(rs *service, rs_ref *ref) noexcept;
// The bytes at an offset of the view, or NULL for -1.
inline const uint8_t *ref_at(const rs_ref *ref, int32_t offset) noexcept {
  return offset < 0 ? nullptr : ref->data + offset;
}
