// The parser: the quick scan that classifies a message by its first entity
// submessage, the full parse into submessage views, the parameter-list
// readers and the wire-time and GUID text helpers. Views point into the
// message; nothing is copied except by rtps_load_parameterlist's copy mode.
#include "rtps/rtps.h"

#include <cstddef>
#include <cstring>

#include "foundation/arch/arch.h"
#include "foundation/log/wlog.h"
#include "rtps/rtps_private.h"

namespace {

constexpr int64_t NS_PER_S = 1000000000;

// One submessage s (its header and len body bytes lie within the message)
// as the quick scan reads it: 1 at the first entity submessage, whose ids it
// records, 0 to go on, -1 when its body is shorter than what is read of it.
int lead_step(rtps_lead *l, const uint8_t *s, uint16_t len) noexcept {
  const uint8_t *b = s + RTPS_SUBMESSAGE_HEADER_SIZE;
  switch (s[0]) {
    case RTPS_HEARTBEAT:
    case RTPS_GAP:
    case RTPS_HEARTBEAT_FRAG:
    case RTPS_ACKNACK:
    case RTPS_NACK_FRAG:
      if (len < 8) return -1;
      l->reader_id = rtps_ld_entity(b);
      l->writer_id = rtps_ld_entity(b + 4);
      l->writer_side = (s[0] == RTPS_ACKNACK || s[0] == RTPS_NACK_FRAG) ? 0 : 1;
      return 1;
    case RTPS_DATA:
    case RTPS_DATA_FRAG:
      if (len < 12) return -1;
      l->reader_id = rtps_ld_entity(b + 4);
      l->writer_id = rtps_ld_entity(b + 8);
      l->writer_side = 1;
      return 1;
    case RTPS_INFO_SRC:
      if (len < 20) return -1;
      l->src_prefix = b + 8;
      return 0;
    case RTPS_INFO_DST:
      if (len < 12) return -1;
      l->dst_prefix = b;
      return 0;
    default:
      return 0;
  }
}

int rtps_quick_scan(rtps_read_context *ctx) noexcept {
  if (ctx->cursor == nullptr || ctx->remaining < RTPS_HEADER_SIZE) return -1;
  const uint8_t *m = ctx->cursor;
  ctx->protocol_version = m + 4;
  ctx->vendor_id = m + 6;
  ctx->cursor += RTPS_HEADER_SIZE;
  ctx->remaining -= RTPS_HEADER_SIZE;
  rtps_lead l{};
  l.src_prefix = m + 8;
  // The context shows what was read, also when the scan fails.
  const auto done = [ctx, &l](int r) {
    ctx->src_prefix = l.src_prefix;
    ctx->dst_prefix = l.dst_prefix;
    ctx->reader_id = l.reader_id;
    ctx->writer_id = l.writer_id;
    ctx->writer_side = l.writer_side;
    if (r == 0) ctx->scanned = 1;
    return r;
  };
  while (ctx->remaining > 0) {
    if (ctx->remaining < RTPS_SUBMESSAGE_HEADER_SIZE) return done(-1);
    const uint8_t *s = ctx->cursor;
    // Any byte order: the scan runs on queued messages of every sender.
    const uint16_t len = rtps_ld16_order(s + 2, (s[1] & RTPS_FLAG_E) != 0);
    if (len > ctx->remaining - RTPS_SUBMESSAGE_HEADER_SIZE) return done(-1);
    const int r = lead_step(&l, s, len);
    if (r != 0) return done(r > 0 ? 0 : -1);
    ctx->cursor = s + RTPS_SUBMESSAGE_HEADER_SIZE + len;
    ctx->remaining -= RTPS_SUBMESSAGE_HEADER_SIZE + len;
  }
  return done(0);
}

// Reads the fixed part of one recorded entity submessage at body b with
// `left` bytes to the end of the message; -1 when a field lies beyond it.
int rtps_read_entity(rtps_read_context *ctx, rtps_submessage_view *v, const uint8_t *b, int64_t left) noexcept {
  switch (v->submessage_id) {
    case RTPS_ACKNACK: {
      if (left < 20) return -1;
      v->num_bits = rtps_ld32(b + 16);
      const uint64_t w = rtps_bitmap_words(v->num_bits);
      if (static_cast<uint64_t>(left) < 24 + 4 * w) return -1;
      v->sn = rtps_ld_sn(b + 8);
      v->bitmap = w != 0 ? b + 20 : nullptr;
      v->count = rtps_ld32(b + 20 + 4 * w);
      break;
    }
    case RTPS_HEARTBEAT:
      if (left < 28) return -1;
      v->sn = rtps_ld_sn(b + 8);
      v->last_sn = rtps_ld_sn(b + 16);
      v->count = rtps_ld32(b + 24);
      break;
    case RTPS_GAP: {
      if (left < 28) return -1;
      v->num_bits = rtps_ld32(b + 24);
      const uint64_t w = rtps_bitmap_words(v->num_bits);
      if (static_cast<uint64_t>(left) < 28 + 4 * w) return -1;
      v->sn = rtps_ld_sn(b + 8);
      v->bitmap_base = rtps_ld_sn(b + 16);
      v->bitmap = w != 0 ? b + 28 : nullptr;
      break;
    }
    case RTPS_NACK_FRAG: {
      if (left < 24) return -1;
      v->num_bits = rtps_ld32(b + 20);
      const uint64_t w = rtps_bitmap_words(v->num_bits);
      if (static_cast<uint64_t>(left) < 28 + 4 * w) return -1;
      v->sn = rtps_ld_sn(b + 8);
      v->bitmap_base = rtps_ld32(b + 16);
      v->bitmap = w != 0 ? b + 24 : nullptr;
      v->count = rtps_ld32(b + 24 + 4 * w);
      break;
    }
    case RTPS_HEARTBEAT_FRAG:
      if (left < 24) return -1;
      v->sn = rtps_ld_sn(b + 8);
      v->last_fragment_num = rtps_ld32(b + 16);
      v->count = rtps_ld32(b + 20);
      break;
    case RTPS_DATA_FRAG:
      if (left < 32) return -1;
      v->sn = rtps_ld_sn(b + 12);
      v->fragment_starting_num = rtps_ld32(b + 20);
      v->fragments_in_submessage = rtps_ld16(b + 24);
      v->fragment_size = rtps_ld16(b + 26);
      v->sample_size = rtps_ld32(b + 28);
      break;
    case RTPS_DATA:
      if (left < 20) return -1;
      v->sn = rtps_ld_sn(b + 12);
      break;
    default:
      return -1;
  }
  if (v->submessage_id == RTPS_DATA || v->submessage_id == RTPS_DATA_FRAG) {
    v->reader_id = rtps_ld_entity(b + 4);
    v->writer_id = rtps_ld_entity(b + 8);
  } else {
    v->reader_id = rtps_ld_entity(b);
    v->writer_id = rtps_ld_entity(b + 4);
  }
  ctx->writer_id = v->writer_id;

  // Discovery parameters; the participant-message writer's DATA carries
  // none the router uses. The lists are bounded by the message, not the DATA.
  if (v->submessage_id == RTPS_DATA && rtps_entity_is_builtin(v->writer_id) &&
      v->writer_id != RTPS_ENTITYID_P2P_MSG_WRITER) {
    ctx->cursor = b + 20;
    ctx->remaining = left - 20;
    if (v->submessage_flags & RTPS_FLAG_Q) (void)rtps_read_parameter_list(ctx);
    // A key-only payload (a disposal) holds the endpoint's GUID as a parameter.
    if (v->submessage_flags & (RTPS_FLAG_D | RTPS_FLAG_K)) {
      if (ctx->remaining < 4) return -1;
      ctx->cursor += 4;  // serialized payload header
      ctx->remaining -= 4;
      (void)rtps_read_parameter_list(ctx);
    }
  }
  return 0;
}

int rtps_full_parse(rtps_read_context *ctx) noexcept {
  if (ctx->cursor == nullptr || ctx->remaining < RTPS_HEADER_SIZE) return -1;
  const uint8_t *m = ctx->cursor;
  ctx->protocol_version = m + 4;
  ctx->vendor_id = m + 6;
  ctx->src_prefix = m + 8;
  const uint8_t *s = m + RTPS_HEADER_SIZE;
  int64_t rest = ctx->remaining - RTPS_HEADER_SIZE;
  ctx->cursor = s;
  ctx->remaining = rest;
  ctx->lead.src_prefix = ctx->src_prefix;
  int lead = 0;  // lead_step's: 0 until the first entity submessage
  const uint8_t *addressee = nullptr;  // the INFO_DST prefix in force, NULL: no one
  const uint8_t *run_addressee = nullptr;
  const uint8_t *source = m + 4;  // version, vendor and prefix in force
  const uint8_t *run_source = source;
  const uint8_t *dst_run_addressee = nullptr;

  // Entity submessages past the views' room are still read, into a view of
  // their own that is not kept: a datagram packed with many small samples
  // is routed whole, by its last writer and INFO_DST.
  rtps_submessage_view overflow;
  while (rest > 0) {
    const bool room = ctx->submessage_count < RTPS_MAX_SUBMESSAGES;
    rtps_submessage_view *v = room ? &ctx->submessages[ctx->submessage_count] : &overflow;
    *v = rtps_submessage_view{};
    v->submessage_start = s;
    v->src_prefix = source + 4;
    v->submessage_id = s[0];
    if (rest < 2) return -1;
    v->submessage_flags = s[1];
    if (!(v->submessage_flags & RTPS_FLAG_E)) {
      WLOG_E("RTPS  Failed to read data: rtps submessage endianness is not matched; guidprefix[%s]",
             rtps_guid_to_str(ctx->src_prefix, 12));
      return -1;
    }
    if (rest < RTPS_SUBMESSAGE_HEADER_SIZE) return -1;
    const uint16_t len = rtps_ld16(s + 2);
    v->octets_to_next_header = len;
    const uint8_t *b = s + RTPS_SUBMESSAGE_HEADER_SIZE;
    const int64_t left = rest - RTPS_SUBMESSAGE_HEADER_SIZE;
    // A body past the end would let later readers of the view (DATA_FRAG
    // inline QoS) leave the message.
    if (len > left) return -1;
    if (lead == 0) lead = lead_step(&ctx->lead, s, len);

    bool recorded = false;
    if (rtps_is_entity_submessage(v->submessage_id)) {
      if (rtps_read_entity(ctx, v, b, left) != 0) return -1;
      const bool reader_side = v->submessage_id == RTPS_ACKNACK || v->submessage_id == RTPS_NACK_FRAG;
      ctx->writer_prefix = reader_side ? addressee : v->src_prefix;
      recorded = true;
      if (room && ctx->announcement == 0 && v->submessage_id == RTPS_DATA &&
          v->writer_id == RTPS_ENTITYID_SPDP_WRITER)
        ctx->announcement = static_cast<uint8_t>(ctx->submessage_count + 1);
    } else if (v->submessage_id == RTPS_INFO_DST) {
      if (left < 12) return -1;
      ctx->dst_prefix = b;
      addressee = rtps_addressee(b);
    } else if (v->submessage_id == RTPS_INFO_SRC && len >= 20) {
      source = b + 4;
    }
    if (recorded && (ctx->runs == 0 || !rtps_same_addressee(addressee, run_addressee) ||
                     memcmp(source, run_source, 16) != 0)) {
      if (ctx->runs < UINT8_MAX) ctx->runs++;
      run_addressee = addressee;
      run_source = source;
    }
    if (recorded && (ctx->dst_runs == 0 || !rtps_same_addressee(addressee, dst_run_addressee))) {
      if (ctx->dst_runs < UINT8_MAX) ctx->dst_runs++;
      dst_run_addressee = addressee;
    }
    s = b + len;
    rest = left - len;
    ctx->cursor = s;
    ctx->remaining = rest;
    if (recorded && room) ctx->submessage_count++;
  }
  ctx->lead.result = lead < 0 ? -1 : 0;
  return ctx->writer_id != 0 ? 0 : -1;
}

// A string parameter is recorded only when its characters and NUL lie in
// the value, so users may read it as a C string.
bool rtps_string_fits(const uint8_t *value, uint16_t plen) noexcept {
  if (plen < 4) return false;
  const uint32_t n = rtps_ld32(value);
  return n >= 1 && n <= static_cast<uint32_t>(plen - 4) && value[4 + n - 1] == '\0';
}

void rtps_record_parameter(rtps_submessage_view *v, uint16_t pid, const uint8_t *value, uint16_t plen) noexcept {
  switch (pid) {
    case RTPS_PID_PARTICIPANT_LEASE_DURATION:
      if (plen >= 8) v->pid_lease_duration = reinterpret_cast<const rtps_wiretime *>(value);
      break;
    case RTPS_PID_TOPIC_NAME:
      if (rtps_string_fits(value, plen)) v->pid_topic_name = value;
      break;
    case RTPS_PID_TYPE_NAME:
      if (rtps_string_fits(value, plen)) v->pid_type_name = value;
      break;
    case RTPS_PID_RELIABILITY:
      if (plen >= 4) v->reliable = rtps_ld32(value) == RTPS_RELIABILITY_RELIABLE ? 1 : 0;
      break;
    case RTPS_PID_DEFAULT_UNICAST_LOCATOR:
      if (plen >= 24) v->pid_default_unicast_locator = reinterpret_cast<const rtps_locator *>(value);
      break;
    case RTPS_PID_METATRAFFIC_UNICAST_LOCATOR:
      if (plen >= 24) v->pid_metatraffic_unicast_locator = reinterpret_cast<const rtps_locator *>(value);
      break;
    case RTPS_PID_METATRAFFIC_MULTICAST_LOCATOR:
      if (plen >= 24) v->pid_metatraffic_multicast_locator = reinterpret_cast<const rtps_locator *>(value);
      break;
    case RTPS_PID_DEFAULT_MULTICAST_LOCATOR:
      if (plen >= 24) v->pid_default_multicast_locator = reinterpret_cast<const rtps_locator *>(value);
      break;
    case RTPS_PID_ENDPOINT_GUID:
      if (plen >= 16) v->pid_endpoint_guid = value;
      break;
    case RTPS_PID_KEY_HASH:
      if (plen >= 16) v->pid_key_hash = value;
      break;
    case RTPS_PID_STATUS_INFO:
      v->status_info = 1;
      break;
    default:
      break;
  }
}

}  // namespace

rtps_read_context *rtps_init_read_context(rtps_read_context *ctx, const void *data, int64_t len) noexcept {
  // The views are cleared one by one as the full parse records them, so
  // only the head needs clearing: ten kilobytes less per message.
  std::memset(static_cast<void *>(ctx), 0, offsetof(rtps_read_context, submessages));
  ctx->submessage_count = 0;
  ctx->lead = rtps_lead{};
  ctx->cursor = static_cast<const uint8_t *>(data);
  ctx->message = ctx->cursor;
  ctx->remaining = len;
  ctx->message_len = len;
  return ctx;
}

int rtps_read_message(rtps_read_context *ctx, bool quick, int64_t /*len*/) noexcept {
  if (ctx == nullptr) return -1;
  return quick ? rtps_quick_scan(ctx) : rtps_full_parse(ctx);
}

int rtps_read_parameter_list(rtps_read_context *ctx) noexcept {
  if (ctx->submessage_count >= RTPS_MAX_SUBMESSAGES) return -1;
  rtps_submessage_view *v = &ctx->submessages[ctx->submessage_count];
  while (ctx->remaining > 0) {
    if (ctx->remaining < 4) return -1;
    const uint16_t pid = rtps_ld16(ctx->cursor);
    const uint16_t plen = rtps_ld16(ctx->cursor + 2);
    ctx->cursor += 4;
    ctx->remaining -= 4;
    if (plen > ctx->remaining) {
      // The value runs past the message: nothing after it can be read.
      ctx->cursor += ctx->remaining;
      ctx->remaining = 0;
      return -1;
    }
    const uint8_t *value = ctx->cursor;
    ctx->cursor += plen;
    ctx->remaining -= plen;
    if (pid == RTPS_PID_SENTINEL) return 0;
    rtps_record_parameter(v, pid, value, plen);
  }
  return 0;
}

int64_t rtps_load_parameterlist(const uint8_t *list, int64_t len, const uint8_t **out, int64_t max,
                                bool copy) noexcept {
  if (max <= 0) return 0;
  if (list == nullptr || out == nullptr) return -1;
  int64_t n = 0;
  int64_t off = 0;
  while (n < max && off < len) {
    if (len - off < 4) goto fail;
    {
      const uint16_t pid = rtps_ld16(list + off);
      const int64_t size = 4 + static_cast<int64_t>(rtps_ld16(list + off + 2));
      if (size > len - off) goto fail;
      if (copy) {
        void *c = arch_memdup(list + off, static_cast<size_t>(size));
        if (c == nullptr) goto fail;
        out[n++] = static_cast<const uint8_t *>(c);
      } else {
        out[n++] = list + off;
      }
      off += size;
      if (pid == RTPS_PID_SENTINEL) break;
    }
  }
  return n;
fail:
  if (copy) {
    for (int64_t i = 0; i < n; ++i) {
      arch_free(const_cast<uint8_t *>(out[i]));
      out[i] = nullptr;
    }
  }
  return -1;
}

int rtps_load_DATA_FRAG(const uint8_t *sub, const uint8_t **out, int64_t max, int64_t *n,
                        const uint8_t **payload) noexcept {
  if (sub == nullptr || n == nullptr || payload == nullptr) return 0;
  if (sub[0] != RTPS_DATA_FRAG || !(sub[1] & RTPS_FLAG_E)) return 0;
  // The fixed fields only: the last fragment of a sample may carry a few bytes.
  const uint16_t len = rtps_ld16(sub + 2);
  if (len < 32) return 0;
  const uint8_t *body = sub + RTPS_SUBMESSAGE_HEADER_SIZE;
  if (!(sub[1] & RTPS_FLAG_Q)) {
    *payload = body + 32;
    return 1;
  }
  const uint8_t *p = body + 32;
  const uint8_t *end = body + len;
  while (end - p >= 4) {
    const uint16_t pid = rtps_ld16(p);
    const int64_t size = 4 + static_cast<int64_t>(rtps_ld16(p + 2));
    if (size > end - p) return 0;
    if (out != nullptr && *n < max) out[(*n)++] = p;
    p += size;
    if (pid == RTPS_PID_SENTINEL) {
      *payload = p;
      return 1;
    }
  }
  return 0;
}

const char *rtps_guid_to_str(const void *bytes, int n) noexcept {
  static thread_local char text[33];
  if (bytes == nullptr || (n != 12 && n != 16)) return text;
  static constexpr char hex[] = "0123456789abcdef";
  const auto *b = static_cast<const uint8_t *>(bytes);
  for (int i = 0; i < n; ++i) {
    text[2 * i] = hex[b[i] >> 4];
    text[2 * i + 1] = hex[b[i] & 0xf];
  }
  text[2 * n] = '\0';
  return text;
}

int64_t rtps_wiretime_to_time(const rtps_wiretime *t) noexcept {
  if (t == nullptr) return 0;
  const int32_t seconds = t->seconds;
  const uint32_t fraction = t->fraction;
  if (seconds == -1 || fraction == 0xffffffffu) return 0;
  const uint64_t frac_ns = (static_cast<uint64_t>(fraction) * NS_PER_S + (1ull << 31)) >> 32;
  return static_cast<int64_t>(seconds) * NS_PER_S + static_cast<int64_t>(frac_ns);
}

rtps_wiretime *rtps_time_to_wiretime(uint64_t ns, rtps_wiretime *out) noexcept {
  static thread_local rtps_wiretime own;
  rtps_wiretime *t = out != nullptr ? out : &own;
  t->seconds = static_cast<int32_t>(static_cast<uint32_t>(ns / NS_PER_S));
  t->fraction = static_cast<uint32_t>((((ns % NS_PER_S) << 32) + (NS_PER_S - 1)) / NS_PER_S);
  return t;
}
