// What the secure link's handling (rs_dtls.cpp) shares with the intake
// (rs_rx.cpp) and the data spaces (gds.cpp); the routing core's own files
// only.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "core/gds.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_hashmap.h"
#include "rtps/rtps.h"

// ---- the intake's steps ----

// Whether a datagram begins with the n bytes of magic.
inline bool rs_starts_with(const uint8_t *data, int64_t len, const uint8_t *magic, size_t n) noexcept {
  return len >= static_cast<int64_t>(n) && memcmp(data, magic, n) == 0;
}

// Dotted text of a host-order address; empty when it cannot be formatted.
struct rs_ip_text {
  char text[16] = "";
  explicit rs_ip_text(uint32_t host) noexcept { arch_iptostr(htonl(host), text, sizeof text); }
};

// The RTPS intake of a little-endian message and of a "ZRTPS" datagram,
// shared by the plain intake (via NULL: the data space is found by the
// source address) and a secure link's (via: the data space of the DTLS
// session or client the datagram came through, held by its callback).
// 0 when handled, silent drops included; -1 when dropped with a line.
int rs_process_rtps_via(rs *s, bool external, const uint8_t *message, int64_t len, uint32_t addr, uint16_t port,
                        gds *via) noexcept;
int rs_process_zrtps_via(rs *s, bool external, const uint8_t *data, int64_t len, uint32_t addr, uint16_t port,
                         gds *via) noexcept;

// What a stranger's datagrams fail on, each named at most once a second
// with the count since its last line: a flood must not flood the log too.
enum class rs_stranger_kind : uint32_t {
  unknown_source,             // RTPS from an address with no data space
  names_a_secure_link,        // a plain inter-router message under a secure peer's prefix
  claims_a_link,              // one from a new address under a plain link's prefix
  unproven_on_a_proven_link,  // one from a proven link's address that does not echo
  rsmsg_undecompressable,
  zrtps_undecompressable,
  rsmsg_version,
  rsmsg_short,
  rtps_unreadable,
  rtps_endianness,
  leave_of_anothers,    // "participant left" for a participant another link keeps
  dispose_of_anothers,  // an endpoint's disposal for a participant another link keeps
};
inline constexpr uint32_t RS_STRANGER_KINDS = static_cast<uint32_t>(rs_stranger_kind::dispose_of_anothers) + 1;
// Whether the line of that kind is written now (its level is on, and none
// was in the last second); *count gets the failures of the kind since its
// last line, this one included.
bool rs_stranger_line_due(rs *s, rs_stranger_kind kind, int32_t level, unsigned long long *count) noexcept;

// Converts an RTPS message to little-endian in place; false after the
// line that says it cannot be.
bool rs_fit_or_drop(rs *s, uint8_t *msg, int64_t len) noexcept;

// Decompresses an inter-router datagram into msg; its length, or -1 after
// the line that says why it is dropped.
int rs_open_rsmsg(rs *s, const uint8_t *data, int64_t len, uint32_t addr, uint16_t port,
                  uint8_t (&msg)[RTPS_DATAGRAM_BUFFER]) noexcept;

// ---- data spaces ----

// Up to max data spaces for which pred holds, found under gds_lock and not
// held: only for "ev_root", which also runs the deferred frees, so none of
// them is freed before the caller returns.
template <typename Pred>
uint32_t gds_spaces_where(rs *service, Pred pred, gds **out, uint32_t max) {
  uint32_t n = 0;
  pthread_mutex_lock(&service->gds_lock);
  ql_map_view *spaces = service->gds_by_addr->value_set;
  ql_iterator it;
  spaces->iterator->init(&it, spaces);
  while (spaces->iterator->has_next(&it) && n < max) {
    auto *g = reinterpret_cast<gds *>(spaces->iterator->next(&it));
    if (pred(g)) out[n++] = g;
  }
  pthread_mutex_unlock(&service->gds_lock);
  return n;
}

// Ends the links of accepted secure peers not admitted within the
// admission limit (GDS_ADMISSION_LIMIT_NS unless the service sets its
// own); on "ev_root".
void rs_dtls_end_unadmitted(rs *service, uint64_t now) noexcept;
