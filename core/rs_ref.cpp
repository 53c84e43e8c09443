/*
 * Creates, shares and frees reference-counted copies of routed messages, and records what a parse
 * learnt of each. ref_create makes a record with count 1, ref_acquire and ref_release move the
 * count, and the release that drops it to zero frees both the bytes and the record. ref_describe
 * fills the view from a parse context as offsets into the message; ref_view runs both parses
 * itself when no view was filled.
 */
#include "core/rs_ref.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/rs.h"
#include "foundation/log/wlog.h"
#include "rtps/rtps.h"

namespace {

// A copy lives right behind its record: one allocation per routed message.
uint8_t *inline_bytes(rs_ref *ref) { return reinterpret_cast<uint8_t *>(ref + 1); }

// A missing or all-zero prefix counts as no addressee.
bool named(const uint8_t *prefix) { return prefix != nullptr && memcmp(prefix, RTPS_GUIDPREFIX_NIL, 12) != 0; }

bool is_endpoint_writer(uint32_t id) {
  return id == RTPS_ENTITYID_SEDP_PUB_WRITER || id == RTPS_ENTITYID_SEDP_SUB_WRITER;
}

}  // namespace

rs_ref *ref_create(const void *data, int64_t len, bool copy) noexcept {
  if (data == nullptr || len <= 0) return nullptr;
  // With copy the bytes share the record's block: len 100 means one malloc of sizeof(rs_ref) +
  // 100.
  void *mem = malloc(sizeof(rs_ref) + (copy ? static_cast<size_t>(len) : 0));
  if (mem == nullptr) {
    WLOG_F(RS_TAG "out of memory: Cannot allocate rs ref");
    return nullptr;
  }
  // Placement new starts the atomic's lifetime in raw malloc memory; ref_release ends it with the
  // explicit destructor before free.
  auto *ref = new (mem) rs_ref;
  if (copy) {
    ref->data = inline_bytes(ref);
    memcpy(ref->data, data, static_cast<size_t>(len));
  } else {
    ref->data = static_cast<uint8_t *>(const_cast<void *>(data));
  }
  ref->len = len;
  ref->refcount.store(1);
  ref->view = rs_ref_view{};
  return ref;
}

rs_ref *ref_acquire(rs_ref *ref) noexcept {
  if (ref == nullptr) return nullptr;
  if (ref->refcount.fetch_add(1) <= 0) {
    WLOG_F(RS_TAG "Race Condition Detected");
    return nullptr;
  }
  return ref;
}

void ref_release(rs_ref *ref) noexcept {
  if (ref == nullptr) return;
  if (ref->refcount.fetch_sub(1) == 1) {
    // Only an adopted buffer needs its own free; inline bytes go with the record.
    if (ref->data != inline_bytes(ref)) free(ref->data);
    ref->~rs_ref();
    free(ref);
  }
}

void ref_describe(rs_ref *ref, const rtps_read_context &ctx, int32_t domain) noexcept {
  // Turns a pointer into ctx.message into an offset, -1 for none: a prefix 20 bytes in gives 20,
  // valid against ref->data when those are the same bytes.
  const auto at = [&ctx](const uint8_t *p) { return p == nullptr ? -1 : static_cast<int32_t>(p - ctx.message); };
  rs_ref_view &v = ref->view;
  v.domain = domain;
  v.writer_id = ctx.writer_id;
  v.writer_prefix = at(ctx.writer_prefix);
  v.dst = at(ctx.dst_prefix);
  v.addressed = named(ctx.dst_prefix);
  v.lead_ok = ctx.lead.result == 0;
  v.lead_writer_side = ctx.lead.writer_side;
  v.lead_addressed = named(ctx.lead.dst_prefix);
  v.lead_writer_id = ctx.lead.writer_id;
  v.lead_src = at(ctx.lead.src_prefix);
  v.lead_dst = at(ctx.lead.dst_prefix);
  // Cyclone DDS packs other writers' submessages before and after a
  // participant announcement, so its DATA, wherever it stands, not the last
  // writer, tells whether the message announces a participant.
  const rtps_submessage_view *announcement = nullptr;
  bool any_data = false;
  v.endpoint_announcement = false;
  for (uint16_t i = 0; i < ctx.submessage_count; i++) {
    const rtps_submessage_view &s = ctx.submessages[i];
    if ((s.submessage_id == RTPS_DATA || s.submessage_id == RTPS_DATA_FRAG) && is_endpoint_writer(s.writer_id))
      v.endpoint_announcement = true;
    if (s.submessage_id != RTPS_DATA) continue;
    any_data = true;
    if (announcement == nullptr && s.writer_id == RTPS_ENTITYID_SPDP_WRITER) announcement = &s;
  }
  // An SPDP DATA anywhere decides by its status_info (0 announces); with no DATA at all, the last
  // writer being the SPDP writer decides.
  v.participant_announcement = announcement != nullptr ? announcement->status_info == 0
                                                       : !any_data && ctx.writer_id == RTPS_ENTITYID_SPDP_WRITER;
  v.ready = true;
}

const rs_ref_view &ref_view(rs *service, rs_ref *ref) noexcept {
  if (ref->view.ready) return ref->view;
  rtps_read_context ctx;
  // The scan's reading stands also where the full parse fails early.
  rtps_read_message(rtps_init_read_context(&ctx, ref->data, ref->len), true, ref->len);
  // The scan's lead is saved with result 0 when it scanned, -1 when not, because the full parse
  // below reuses and resets ctx.
  rtps_lead lead{ctx.src_prefix, ctx.dst_prefix, ctx.writer_id, ctx.reader_id, ctx.writer_side,
                 static_cast<int8_t>(ctx.scanned ? 0 : -1)};
  rtps_read_message(rtps_init_read_context(&ctx, ref->data, ref->len), false, ref->len);
  ctx.lead = lead;
  ref_describe(ref, ctx, extract_domain(service, &ctx));
  return ref->view;
}
