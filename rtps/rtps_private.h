// Byte access shared by the codec's own files: unaligned loads and stores in
// a stated byte order. Received datagrams promise no alignment, so every
// multi-byte access goes through memcpy.
#pragma once

#include <cstdint>
#include <cstring>

#include "rtps/rtps.h"

inline uint16_t rtps_ld16(const uint8_t *p) noexcept {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t rtps_ld32(const uint8_t *p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t rtps_ld16_order(const uint8_t *p, bool little) noexcept {
  return little ? rtps_ld16(p) : __builtin_bswap16(rtps_ld16(p));
}
// Entity ids are octet arrays; the system holds them with the first octet most significant.
inline uint32_t rtps_ld_entity(const uint8_t *p) noexcept { return __builtin_bswap32(rtps_ld32(p)); }
inline int64_t rtps_ld_sn(const uint8_t *p) noexcept {
  return static_cast<int64_t>((static_cast<uint64_t>(rtps_ld32(p)) << 32) | rtps_ld32(p + 4));
}

inline void rtps_st16(uint8_t *p, uint16_t v) noexcept { std::memcpy(p, &v, 2); }
inline void rtps_st32(uint8_t *p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }
inline void rtps_st_entity(uint8_t *p, uint32_t id) noexcept { rtps_st32(p, __builtin_bswap32(id)); }
inline void rtps_st_sn(uint8_t *p, int64_t sn) noexcept {
  rtps_st32(p, static_cast<uint32_t>(static_cast<uint64_t>(sn) >> 32));
  rtps_st32(p + 4, static_cast<uint32_t>(static_cast<uint64_t>(sn)));
}

inline void rtps_swap16(uint8_t *p) noexcept { rtps_st16(p, __builtin_bswap16(rtps_ld16(p))); }
inline void rtps_swap32(uint8_t *p) noexcept { rtps_st32(p, __builtin_bswap32(rtps_ld32(p))); }

// Bitmap words for numBits, in 64 bits so that a lying count cannot wrap.
inline uint64_t rtps_bitmap_words(uint32_t num_bits) noexcept { return (static_cast<uint64_t>(num_bits) + 31) / 32; }

// Submessages of a reader or writer, as opposed to those that set how the
// ones after them are read.
inline bool rtps_is_entity_submessage(uint8_t id) noexcept {
  switch (id) {
    case RTPS_ACKNACK:
    case RTPS_HEARTBEAT:
    case RTPS_GAP:
    case RTPS_NACK_FRAG:
    case RTPS_HEARTBEAT_FRAG:
    case RTPS_DATA:
    case RTPS_DATA_FRAG:
      return true;
    default:
      return false;
  }
}

// The participant an INFO_DST body names: NULL for the prefix of zeros,
// which addresses no one.
inline const uint8_t *rtps_addressee(const uint8_t *info_dst_body) noexcept {
  static constexpr uint8_t nil[12] = {};
  return std::memcmp(info_dst_body, nil, 12) == 0 ? nullptr : info_dst_body;
}
inline bool rtps_same_addressee(const uint8_t *a, const uint8_t *b) noexcept {
  return a == b || (a != nullptr && b != nullptr && std::memcmp(a, b, 12) == 0);
}
