// Builders of the messages the router writes itself (its participant
// announcement and its disposal, acknowledgements, fragment requests), the
// rewrite of relayed participant announcements so that they point at the
// router, and three rewrites nothing calls yet. All output is little-endian.
#include <cstring>

#include "foundation/arch/arch.h"
#include "foundation/log/wlog.h"
#include "rtps/rtps.h"
#include "rtps/rtps_private.h"

namespace {

constexpr uint8_t BUILT_VERSION[2] = {0x02, 0x02};
constexpr uint8_t BUILT_VENDOR[2] = {0x03, 0x02};
constexpr uint32_t BUILTIN_ENDPOINTS = 0x3f;  // participant, publications, subscriptions: announcer and detector
constexpr uint32_t MAX_BITMAP_BITS = 256;

// Sequential little-endian writer into a buffer the caller sized.
struct out_writer {
  uint8_t *p;
  void bytes(const void *src, size_t n) noexcept {
    std::memcpy(p, src, n);
    p += n;
  }
  void u8(uint8_t v) noexcept { *p++ = v; }
  void u16(uint16_t v) noexcept {
    rtps_st16(p, v);
    p += 2;
  }
  void u32(uint32_t v) noexcept {
    rtps_st32(p, v);
    p += 4;
  }
  void entity(uint32_t id) noexcept {
    rtps_st_entity(p, id);
    p += 4;
  }
  void sn(int64_t v) noexcept {
    rtps_st_sn(p, v);
    p += 8;
  }
  void sub(uint8_t id, uint8_t flags, uint16_t len) noexcept {
    u8(id);
    u8(flags);
    u16(len);
  }
  void param(uint16_t pid, uint16_t len) noexcept {
    u16(pid);
    u16(len);
  }
  void header(const uint8_t *prefix) noexcept {
    bytes(RTPS_MAGIC, 4);
    bytes(BUILT_VERSION, 2);
    bytes(BUILT_VENDOR, 2);
    bytes(prefix, 12);
  }
  void wiretime(uint64_t ns) noexcept {
    rtps_wiretime t;
    rtps_time_to_wiretime(ns, &t);
    u32(static_cast<uint32_t>(t.seconds));
    u32(t.fraction);
  }
  void info_ts_now() noexcept {
    sub(RTPS_INFO_TS, RTPS_FLAG_E, 8);
    wiretime(arch_time());
  }
  void participant_key_hash(const uint8_t *prefix) noexcept {
    param(RTPS_PID_KEY_HASH, 16);
    bytes(prefix, 12);
    entity(RTPS_ENTITYID_PARTICIPANT);
  }
  void locator(uint16_t pid, const rtps_locator *loc) noexcept {
    param(pid, sizeof(rtps_locator));
    bytes(loc, sizeof(rtps_locator));
  }
  void info_dst(const uint8_t *prefix) noexcept {
    sub(RTPS_INFO_DST, RTPS_FLAG_E, 12);
    bytes(prefix, 12);
  }
  void bitmap(const uint32_t *words, uint32_t w) noexcept {
    for (uint32_t i = 0; i < w; ++i) u32(words[i]);
  }
};

}  // namespace

int rtps_create_data_p(uint8_t *buf, size_t *len, const uint8_t *prefix, const rtps_locator *mm_locator,
                       const rtps_locator *mu_locator, const rtps_locator *dm_locator,
                       const rtps_locator *du_locator, uint64_t lease_ns) noexcept {
  const struct {
    uint16_t pid;
    const rtps_locator *loc;
  } locators[] = {{RTPS_PID_METATRAFFIC_MULTICAST_LOCATOR, mm_locator},
                  {RTPS_PID_METATRAFFIC_UNICAST_LOCATOR, mu_locator},
                  {RTPS_PID_DEFAULT_MULTICAST_LOCATOR, dm_locator},
                  {RTPS_PID_DEFAULT_UNICAST_LOCATOR, du_locator}};
  uint16_t l = 0;
  for (const auto &e : locators) l += e.loc != nullptr ? 28 : 0;

  out_writer w{buf};
  w.header(prefix);
  w.info_ts_now();
  w.sub(RTPS_DATA, RTPS_FLAG_E | RTPS_FLAG_Q | RTPS_FLAG_D, static_cast<uint16_t>(108 + l));
  w.u16(0);   // extraFlags
  w.u16(16);  // octetsToInlineQos
  w.entity(RTPS_ENTITYID_SPDP_READER);
  w.entity(RTPS_ENTITYID_SPDP_WRITER);
  w.sn(1);
  w.participant_key_hash(prefix);
  w.param(RTPS_PID_SENTINEL, 0);
  w.bytes("\x00\x03\x00\x00", 4);  // PL_CDR_LE
  w.param(RTPS_PID_PROTOCOL_VERSION, 4);
  w.bytes("\x02\x02\x00\x00", 4);
  w.param(RTPS_PID_VENDORID, 4);
  w.bytes("\x03\x02\x00\x00", 4);
  for (const auto &e : locators)
    if (e.loc != nullptr) w.locator(e.pid, e.loc);
  w.param(RTPS_PID_PARTICIPANT_LEASE_DURATION, 8);
  w.wiretime(lease_ns);
  w.param(RTPS_PID_PARTICIPANT_GUID, 16);
  w.bytes(prefix, 12);
  w.entity(RTPS_ENTITYID_PARTICIPANT);
  w.param(RTPS_PID_BUILTIN_ENDPOINT_SET, 4);
  w.u32(BUILTIN_ENDPOINTS);
  w.param(RTPS_PID_SENTINEL, 0);
  *len = static_cast<size_t>(w.p - buf);
  return 1;
}

int rtps_create_data_p_ud(uint8_t *buf, size_t *len, const uint8_t *prefix) noexcept {
  out_writer w{buf};
  w.header(prefix);
  w.info_ts_now();
  w.sub(RTPS_DATA, RTPS_FLAG_E | RTPS_FLAG_Q, 52);
  w.u16(0);
  w.u16(16);
  w.entity(RTPS_ENTITYID_UNKNOWN);
  w.entity(RTPS_ENTITYID_SPDP_WRITER);
  w.sn(2);
  w.participant_key_hash(prefix);
  w.param(RTPS_PID_STATUS_INFO, 4);
  w.bytes("\x00\x00\x00\x03", 4);  // disposed | unregistered, as octets
  w.param(RTPS_PID_SENTINEL, 0);
  *len = static_cast<size_t>(w.p - buf);
  return 1;
}

int rtps_create_acknack(uint8_t *buf, size_t *len, const rtps_acknack_info *info) noexcept {
  // The info record holds 8 bitmap words; more bits would read past it.
  const uint32_t bits = info->num_bits < MAX_BITMAP_BITS ? info->num_bits : MAX_BITMAP_BITS;
  const auto words = static_cast<uint32_t>(rtps_bitmap_words(bits));
  out_writer w{buf};
  w.header(info->src_prefix);
  w.info_dst(info->dst_prefix);
  w.sub(RTPS_ACKNACK, static_cast<uint8_t>(RTPS_FLAG_E | (info->final ? RTPS_FLAG_F : 0)), static_cast<uint16_t>(24 + 4 * words));
  w.entity(info->reader_id);
  w.entity(info->writer_id);
  w.sn(info->bitmap_base);
  w.u32(bits);
  w.bitmap(info->bitmap, words);
  w.u32(info->count);
  *len = static_cast<size_t>(w.p - buf);
  return 1;
}

int rtps_create_nack_frag(uint8_t *buf, size_t *len, const rtps_nack_frag_info *info) noexcept {
  const uint32_t bits = info->num_bits < MAX_BITMAP_BITS ? info->num_bits : MAX_BITMAP_BITS;
  const auto words = static_cast<uint32_t>(rtps_bitmap_words(bits));
  out_writer w{buf};
  w.header(info->src_prefix);
  w.info_dst(info->dst_prefix);
  w.sub(RTPS_NACK_FRAG, RTPS_FLAG_E, static_cast<uint16_t>(28 + 4 * words));
  w.entity(info->reader_id);
  w.entity(info->writer_id);
  w.sn(info->writer_sn);
  w.u32(info->bitmap_base);
  w.u32(bits);
  w.bitmap(info->bitmap, words);
  w.u32(info->count);
  *len = static_cast<size_t>(w.p - buf);
  return 1;
}

namespace {

bool rtps_is_locator_pid(uint16_t pid) noexcept {
  switch (pid) {
    case RTPS_PID_UNICAST_LOCATOR:
    case RTPS_PID_MULTICAST_LOCATOR:
    case RTPS_PID_DEFAULT_UNICAST_LOCATOR:
    case RTPS_PID_METATRAFFIC_UNICAST_LOCATOR:
    case RTPS_PID_METATRAFFIC_MULTICAST_LOCATOR:
    case RTPS_PID_DEFAULT_MULTICAST_LOCATOR:
      return true;
    default:
      return false;
  }
}

// Bounded copy from src into dst for the rewrite: every step checks both
// the bytes left in the source and the room left in the output.
struct rewrite {
  const uint8_t *src;
  size_t src_len;
  size_t in = 0;
  uint8_t *dst;
  size_t cap;
  size_t out = 0;

  bool have(size_t n) const noexcept { return src_len - in >= n; }
  bool room(size_t n) const noexcept { return cap - out >= n; }
  bool copy(size_t n) noexcept {
    if (!have(n) || !room(n)) return false;
    std::memcpy(dst + out, src + in, n);
    in += n;
    out += n;
    return true;
  }
  // Size (header included) of the parameter at `in`, 0 when it does not fit.
  size_t param_size() const noexcept {
    if (!have(4)) return 0;
    const size_t size = 4 + static_cast<size_t>(rtps_ld16(src + in + 2));
    return have(size) ? size : 0;
  }
  bool locator(uint16_t pid, const rtps_locator *loc) noexcept {
    if (!room(28)) return false;
    rtps_st16(dst + out, pid);
    rtps_st16(dst + out + 2, sizeof(rtps_locator));
    std::memcpy(dst + out + 4, loc, sizeof(rtps_locator));
    out += 28;
    return true;
  }
};

bool rtps_rewrite_data_p(rewrite &r, const rtps_locator *mm, const rtps_locator *mu, const rtps_locator *dm,
                         const rtps_locator *du) noexcept {
  if (!r.copy(RTPS_HEADER_SIZE)) return false;
  // Submessages ahead of the announcement (INFO_TS, INFO_DST, other
  // writers' DATA packed before it) pass unchanged.
  for (;;) {
    if (!r.have(RTPS_SUBMESSAGE_HEADER_SIZE)) return false;
    if (r.src[r.in] == RTPS_DATA && r.have(RTPS_SUBMESSAGE_HEADER_SIZE + 12) &&
        rtps_ld_entity(r.src + r.in + RTPS_SUBMESSAGE_HEADER_SIZE + 8) == RTPS_ENTITYID_SPDP_WRITER)
      break;
    if (!r.copy(RTPS_SUBMESSAGE_HEADER_SIZE + rtps_ld16(r.src + r.in + 2))) return false;
  }
  const uint8_t flags = r.src[r.in + 1];
  if (!(flags & RTPS_FLAG_D)) return false;
  // The DATA's own end: its lists are read within it, and what the sender
  // packed after it (endpoint announcements, heartbeats, other writers'
  // submessages) is copied on unchanged.
  const uint16_t octets = rtps_ld16(r.src + r.in + 2);
  const size_t data_end = octets == 0 ? r.src_len : r.in + RTPS_SUBMESSAGE_HEADER_SIZE + octets;
  if (data_end > r.src_len) return false;
  const size_t message_len = r.src_len;
  r.src_len = data_end;
  const size_t data_body = r.out + RTPS_SUBMESSAGE_HEADER_SIZE;
  if (!r.copy(RTPS_SUBMESSAGE_HEADER_SIZE + 20)) return false;
  if (flags & RTPS_FLAG_Q) {
    for (;;) {
      const size_t size = r.param_size();
      if (size == 0) return false;
      const bool sentinel = rtps_ld16(r.src + r.in) == RTPS_PID_SENTINEL;
      if (!r.copy(size)) return false;
      if (sentinel) break;
    }
  }
  if (!r.copy(4)) return false;  // serialized payload header
  for (;;) {
    const size_t size = r.param_size();
    if (size == 0) return false;
    const uint16_t pid = rtps_ld16(r.src + r.in);
    if (pid == RTPS_PID_SENTINEL) break;
    if (rtps_is_locator_pid(pid)) {
      r.in += size;
    } else if (!r.copy(size)) {
      return false;
    }
  }
  if (!r.locator(RTPS_PID_METATRAFFIC_MULTICAST_LOCATOR, mm) || !r.locator(RTPS_PID_METATRAFFIC_UNICAST_LOCATOR, mu) ||
      !r.locator(RTPS_PID_DEFAULT_MULTICAST_LOCATOR, dm) || !r.locator(RTPS_PID_DEFAULT_UNICAST_LOCATOR, du) ||
      !r.room(4))
    return false;
  rtps_st16(r.dst + r.out, RTPS_PID_SENTINEL);
  rtps_st16(r.dst + r.out + 2, 0);
  r.out += 4;
  // octetsToNextHeader is 16 bits: a body that grew past it cannot be sent.
  const size_t body = r.out - data_body;
  if (body > 0xffff) return false;
  rtps_st16(r.dst + data_body - 2, static_cast<uint16_t>(body));
  r.in = data_end;
  r.src_len = message_len;
  return r.copy(message_len - data_end);
}

}  // namespace

int rtps_recreate_data_p(const uint8_t *src, size_t src_len, uint8_t *dst, size_t *len,
                         const rtps_locator *mm_locator, const rtps_locator *mu_locator,
                         const rtps_locator *dm_locator, const rtps_locator *du_locator) noexcept {
  if (src != nullptr && dst != nullptr && len != nullptr && mm_locator != nullptr && mu_locator != nullptr &&
      dm_locator != nullptr && du_locator != nullptr) {
    rewrite r{src, src_len, 0, dst, *len};
    if (rtps_rewrite_data_p(r, mm_locator, mu_locator, dm_locator, du_locator)) {
      *len = r.out;
      return 1;
    }
  }
  WLOG_W("RTPS  Unexpected DATA(p) layout");
  return 0;
}

namespace {

bool rtps_is_edp_writer(uint32_t id) noexcept {
  return id == RTPS_ENTITYID_SEDP_PUB_WRITER || id == RTPS_ENTITYID_SEDP_SUB_WRITER;
}

// Pads the locator parameters of the list p[0..n) (a parameter that runs
// past n ends the walk: the rest lies in a later fragment). Returns the count.
int rtps_pad_locator_list(uint8_t *p, size_t n) noexcept {
  int padded = 0;
  size_t at = 0;
  while (n - at >= 4) {
    const uint16_t pid = rtps_ld16(p + at);
    const size_t size = 4 + static_cast<size_t>(rtps_ld16(p + at + 2));
    if (pid == RTPS_PID_SENTINEL || size > n - at) break;
    if (rtps_is_locator_pid(pid)) {
      rtps_st16(p + at, RTPS_PID_PAD);
      padded++;
    }
    at += size;
  }
  return padded;
}

}  // namespace

int rtps_pad_endpoint_locators(uint8_t *msg, size_t len) noexcept {
  if (msg == nullptr || len < RTPS_HEADER_SIZE) return -1;
  int padded = 0;
  size_t at = RTPS_HEADER_SIZE;
  while (len - at >= RTPS_SUBMESSAGE_HEADER_SIZE) {
    uint8_t *sub = msg + at;
    const size_t avail = len - at - RTPS_SUBMESSAGE_HEADER_SIZE;
    const uint16_t octets = rtps_ld16(sub + 2);
    // octetsToNextHeader 0: the last submessage, up to the end of the message.
    const size_t body = octets == 0 ? avail : octets;
    if (body > avail || !(sub[1] & RTPS_FLAG_E)) return -1;
    const bool data = sub[0] == RTPS_DATA && (sub[1] & RTPS_FLAG_D);
    const bool frag = sub[0] == RTPS_DATA_FRAG;
    // Only the first fragment tells where the parameter list starts.
    if ((data || frag) && body >= 20 && rtps_is_edp_writer(rtps_ld_entity(sub + 12)) &&
        (data || (body >= 32 && rtps_ld32(sub + 24) == 1))) {
      uint8_t *b = sub + RTPS_SUBMESSAGE_HEADER_SIZE;
      size_t p = 4 + static_cast<size_t>(rtps_ld16(b + 2));  // octetsToInlineQos counts from after it
      if (sub[1] & RTPS_FLAG_Q) {
        for (;;) {
          if (body < p || body - p < 4) return -1;
          const uint16_t pid = rtps_ld16(b + p);
          p += 4 + static_cast<size_t>(rtps_ld16(b + p + 2));
          if (pid == RTPS_PID_SENTINEL) break;
        }
      }
      // A PL_CDR_LE payload header, then the list (a converted message has no other).
      if (body >= p && body - p >= 4 && b[p] == 0x00 && b[p + 1] == 0x03)
        padded += rtps_pad_locator_list(b + p + 4, body - p - 4);
    }
    at += RTPS_SUBMESSAGE_HEADER_SIZE + body;
  }
  return padded;
}

int rtps_replace_DATA_with_GAP_and_PAD(uint8_t *data, size_t avail) noexcept {
  if (data == nullptr || avail < RTPS_SUBMESSAGE_HEADER_SIZE) return -1;
  const bool little = (data[1] & RTPS_FLAG_E) != 0;
  const size_t total = static_cast<size_t>(rtps_ld16_order(data + 2, little)) + RTPS_SUBMESSAGE_HEADER_SIZE;
  if (total < 36) {
    WLOG_D("RTPS  Failed to convert DATA with GAP[+PAD]: DATA is too small");
    return -1;
  }
  const size_t pad = total - 36;
  // A claimed size beyond the buffer, or a remainder too small for a PAD
  // header, cannot be rewritten in place.
  if (total > avail || (pad > 0 && pad < 4)) return -1;

  uint8_t reader[4], writer[4];
  std::memcpy(reader, data + 8, 4);
  std::memcpy(writer, data + 12, 4);
  uint32_t high = rtps_ld32(data + 16), low = rtps_ld32(data + 20);
  if (!little) {
    high = __builtin_bswap32(high);
    low = __builtin_bswap32(low);
  }
  out_writer w{data};
  w.sub(RTPS_GAP, RTPS_FLAG_E, 32);
  w.bytes(reader, 4);
  w.bytes(writer, 4);
  for (int i = 0; i < 2; ++i) {  // gapStart, then gapList.bitmapBase
    w.u32(high);
    w.u32(low);
  }
  w.u32(1);            // numBits
  w.u32(0x80000000u);  // the one bit: gapList.bitmapBase itself
  if (pad > 0) w.sub(RTPS_PAD, RTPS_FLAG_E, static_cast<uint16_t>(pad - 4));
  return 0;
}

int rtps_replace_DATA_FRAG_with_GAP_and_PAD(uint8_t * /*data_frag*/) noexcept { return -1; }

int rtps_write_INFO_SRC(uint8_t *buf, uint32_t reserved, const uint8_t *protocol_version, const uint8_t *vendor_id,
                        const uint8_t *prefix) noexcept {
  out_writer w{buf};
  w.sub(RTPS_INFO_SRC, RTPS_FLAG_E, 20);
  w.u32(reserved);
  w.bytes(protocol_version, 2);
  w.bytes(vendor_id, 2);
  w.bytes(prefix, 12);
  return 24;
}
