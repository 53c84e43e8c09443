// In-place conversion of big-endian submessages to little-endian, so that
// the full parse and everything downstream read one byte order. Octet
// arrays (entity ids, prefixes, key hashes, representation ids) keep their
// order. Every swap is bounded by the end of the message.
#include "rtps/rtps.h"
#include "rtps/rtps_private.h"

namespace {

// Body of one big-endian submessage; `left` counts from the body to the end
// of the message (not of the submessage).
struct body_swapper {
  uint8_t *b;
  int64_t left;
  bool ok = true;

  void w32(uint64_t off) noexcept {
    if (!ok || off + 4 > static_cast<uint64_t>(left)) {
      ok = false;
      return;
    }
    rtps_swap32(b + off);
  }
  void w16(uint64_t off) noexcept {
    if (!ok || off + 2 > static_cast<uint64_t>(left)) {
      ok = false;
      return;
    }
    rtps_swap16(b + off);
  }
  // Swaps the numBits word at off and returns the bitmap word count after it.
  uint64_t num_bits(uint64_t off) noexcept {
    w32(off);
    return ok ? rtps_bitmap_words(rtps_ld32(b + off)) : 0;
  }
  void words(uint64_t off, uint64_t n) noexcept {
    for (uint64_t i = 0; i < n && ok; ++i) w32(off + 4 * i);
  }
  // A big-endian parameter list at body offset off; returns the bytes it took.
  int64_t plist(int64_t off) noexcept {
    if (!ok) return 0;
    const int64_t offered = left - off;
    const int64_t r = rtps_fit_parameter_endianness(b + off, offered);
    if (r < 0 || r > offered) ok = false;
    return ok ? r : 0;
  }
};

int rtps_fit_body(uint8_t id, uint8_t flags, uint16_t len, uint8_t *b, int64_t left) noexcept {
  body_swapper s{b, left};
  switch (id) {
    case RTPS_ACKNACK: {
      s.w32(8);
      s.w32(12);
      const uint64_t w = s.num_bits(16);
      s.words(20, w);
      s.w32(20 + 4 * w);
      break;
    }
    case RTPS_HEARTBEAT:
      for (uint64_t off = 8; off <= 24; off += 4) s.w32(off);
      break;
    case RTPS_GAP: {
      for (uint64_t off = 8; off <= 20; off += 4) s.w32(off);
      s.words(28, s.num_bits(24));
      break;
    }
    case RTPS_NACK_FRAG: {
      s.w32(8);
      s.w32(12);
      s.w32(16);
      const uint64_t w = s.num_bits(20);
      s.words(24, w);
      s.w32(24 + 4 * w);
      break;
    }
    case RTPS_HEARTBEAT_FRAG:
      for (uint64_t off = 8; off <= 20; off += 4) s.w32(off);
      break;
    case RTPS_INFO_DST:
      if (left < 12) return -1;
      break;
    case RTPS_INFO_TS:
      if (len >= 8) {
        s.w32(0);
        s.w32(4);
      }
      break;
    case RTPS_DATA: {
      s.w16(0);
      s.w16(2);
      s.w32(12);
      s.w32(16);
      int64_t off = 20;
      if (flags & RTPS_FLAG_Q) off += s.plist(off);
      if (s.ok && (flags & RTPS_FLAG_D)) {
        if (left - off < 4) return -1;
        // PL_CDR_BE payloads become PL_CDR_LE; user data (CDR) is the
        // reader's business and stays in the writer's order.
        if (b[off] == 0x00 && b[off + 1] == 0x02) {
          s.plist(off + 4);
          if (s.ok) b[off + 1] = 0x03;
        }
      }
      break;
    }
    case RTPS_DATA_FRAG:
      s.w16(0);
      s.w16(2);
      s.w32(12);
      s.w32(16);
      s.w32(20);
      s.w16(24);
      s.w16(26);
      s.w32(28);
      if (flags & RTPS_FLAG_Q) s.plist(32);
      break;
    default:
      break;
  }
  return s.ok ? 0 : -1;
}

}  // namespace

int rtps_fit_endianness(uint8_t *message, int64_t len) noexcept {
  if (message == nullptr || len < RTPS_HEADER_SIZE) return -1;
  int64_t off = RTPS_HEADER_SIZE;
  while (off < len) {
    const int64_t rest = len - off;
    if (rest < 2) return -1;
    uint8_t *s = message + off;
    if (s[1] & RTPS_FLAG_E) {
      if (rest < RTPS_SUBMESSAGE_HEADER_SIZE) return -1;
    } else {
      s[1] |= RTPS_FLAG_E;
      if (rest < RTPS_SUBMESSAGE_HEADER_SIZE) return -1;
      rtps_swap16(s + 2);
      if (rtps_fit_body(s[0], s[1], rtps_ld16(s + 2), s + 4, rest - 4) != 0) return -1;
    }
    const uint16_t sublen = rtps_ld16(s + 2);
    if (sublen > rest - RTPS_SUBMESSAGE_HEADER_SIZE) return -1;
    off += RTPS_SUBMESSAGE_HEADER_SIZE + sublen;
  }
  return 0;
}

int64_t rtps_fit_parameter_endianness(uint8_t *list, int64_t len) noexcept {
  if (len <= 0) return 0;
  if (list == nullptr || len == 1) return -1;
  int64_t consumed = 0;
  while (consumed < len) {
    uint8_t *p = list + consumed;
    const int64_t rest = len - consumed;
    if (rest < 2) return -1;
    rtps_swap16(p);
    if (rest < 4) return -1;
    rtps_swap16(p + 2);
    const uint16_t pid = rtps_ld16(p);
    const uint16_t plen = rtps_ld16(p + 2);
    const int64_t value_left = rest - 4;
    consumed += 4;
    switch (pid) {
      case RTPS_PID_TOPIC_NAME:
      case RTPS_PID_TYPE_NAME:
      case RTPS_PID_RELIABILITY:
        if (value_left < 4) return -1;
        // A word beyond the parameter's own length belongs to the next entry.
        if (plen >= 4) rtps_swap32(p + 4);
        break;
      case RTPS_PID_PARTICIPANT_LEASE_DURATION:
      case RTPS_PID_DEFAULT_UNICAST_LOCATOR:
      case RTPS_PID_METATRAFFIC_UNICAST_LOCATOR:
      case RTPS_PID_METATRAFFIC_MULTICAST_LOCATOR:
      case RTPS_PID_DEFAULT_MULTICAST_LOCATOR:
        if (value_left < 8) return -1;
        if (plen >= 8) {
          rtps_swap32(p + 4);
          rtps_swap32(p + 8);
        }
        break;
      default:
        break;
    }
    if (plen > value_left) return -1;
    consumed += plen;
    if (pid == RTPS_PID_SENTINEL) break;
  }
  return consumed;
}
