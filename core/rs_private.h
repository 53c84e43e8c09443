// Shared among the routing core's own files only.
#pragma once

#include <atomic>
#include <cstring>

#include "core/rs.h"
#include "core/rs_mesh.h"
#include "foundation/containers/ql_hashmap.h"

struct rsdp_dpinfo;
struct rsdp_topicinfo;
struct gds;
struct gds_participant;
struct dtls_server;
struct dtls_session;
struct dtls_client;

// Calls fn(key, value) for every entry of a map, which fn must not change:
// for freeing what keys and values point to before the map is cleared or
// destroyed.
template <typename Fn>
void rs_map_each(ql_hashmap *map, Fn fn) {
  ql_iterator it;
  map->entry_set->iterator->init(&it, map->entry_set);
  while (map->entry_set->iterator->has_next(&it)) {
    auto *e = reinterpret_cast<ql_map_entry *>(map->entry_set->iterator->next(&it));
    fn(e->key, e->value);
  }
}

// A GUID as the wire carries it, the one form every GUID map is keyed by:
// the prefix (none: zeros), then the entity id, numeric as the parser
// reads it, big-endian.
inline void rs_make_guid(uint8_t out[16], const uint8_t *prefix, uint32_t entity) noexcept {
  // Whole copies, not a byte loop that tests the prefix at every byte: the
  // routing decision makes several keys per message.
  if (prefix != nullptr)
    memcpy(out, prefix, 12);
  else
    memset(out, 0, 12);
  for (int i = 0; i < 4; i++) out[12 + i] = static_cast<uint8_t>(entity >> (24 - 8 * i));
}

// The places where a thread goes on with a record after the lock that
// found it. Tests stop a thread at one for longer than the deferred free's
// delay: whatever it still uses there must be held.
enum class rs_stall_at : uint8_t { participant_moves, topic_info, replay, rsmsg, start_up, link_callback, link_accept, receive };
inline std::atomic<void (*)(rs_stall_at)> rs_stall_hook{nullptr};
inline void rs_stall(rs_stall_at at) noexcept {
  if (auto *fn = rs_stall_hook.load(std::memory_order_relaxed)) fn(at);
}

// Polls is_started for up to RS_THREAD_START_LIMIT_NS (5 s).
bool rs_wait_started(bool (*is_started)(void *), void *arg) noexcept;

// The service's locks and maps, first step of its creation. False when any
// could not be made (the teardown frees what was).
bool rs_create_maps_and_locks(rs *s) noexcept;

// The participant of a GUID prefix, or NULL; the caller holds participant_lock.
gds_participant *rs_find_participant(rs *s, const uint8_t *prefix) noexcept;
// The domain of the participant with this GUID prefix; false when unknown.
bool rs_participant_domain(rs *s, const uint8_t *prefix, int32_t *domain) noexcept;

// A datagram that came through a secure data space's own DTLS link: it is
// that data space's, and only inter-router messages pass until it is complete.
int rs_process_link_traffic(gds *space, uint8_t *data, int64_t len, uint32_t addr, uint16_t port) noexcept;

// Sends the local network's latest announcements to a peer data space that
// has just become complete, or is complete and speaks with a router prefix
// it was not told under (a restart). Only for a message that proves the
// peer's address answers (a secure link's, or a hello's answer): a plain
// source may be forged. On the peer's receiving thread.
void rs_replay_if_new(gds *peer, const uint8_t *sender_prefix, bool was_complete) noexcept;
// Relays a local announcement the replay store keeps for the first time to
// every peer (arg: the service).
void rs_replay_first(void *service, const uint8_t *msg, int64_t len);

// Receiving threads.
void *rs_internal_rx_thread_run(void *arg);
void *rs_endpoint_rx_thread_run(void *arg);
// True on "rs_internal_rx" and "rs_endpoint_rx".
bool rs_on_receiving_thread() noexcept;
// What routing one message needs of the map and of its relay mark, read
// once by the intake and handed to the routing decision.
struct rs_route_view {
  rs_mesh_view mesh;      // the tree rooted at its origin (rs_mesh_view_of)
  const uint8_t *marked;  // the origin router its mark names, into the message; NULL: none
  uint32_t hops;          // routers that passed it on; 0 from the local network
  uint8_t by[12];         // the peer router it came over; zeros from the local network
};
// The view of a message from src: its tree rooted at the origin its mark
// names, or where it came in.
void rs_route_view_of(rs *s, gds *src, const uint8_t *msg, size_t len, rs_route_view *v) noexcept;
// Whether a message from a peer, viewed in v, is taken
// (rs_mesh_view_takes_from); never this router's own traffic come back.
bool rs_mesh_takes(const rs *s, const rs_route_view &v) noexcept;
// What the intake read of a message's participants, under the one lock it
// took for them, for the routing decision not to look up again.
struct rs_known {
  int32_t domain = -1;          // the source's participant's, else the addressee's; -1: neither tells
  bool dst_known = false;       // the addressee is a participant known here
  uint8_t dst_origin[12] = {};  // the router it entered the network at, when dst_known
  // The last writer's stored topic was read already (a packed message's
  // writers were compared): topic is it, NULL when none is stored.
  bool topic_read = false;
  const char *topic = nullptr;  // into topic_copy
  char topic_copy[256];
};
// As rs_schedule_parsed, with the view the intake made of the message
// (NULL: the decision makes it) and what it read of its participants
// (NULL: the decision looks them up).
void rs_schedule_viewed(rs *service, gds *src, gds *dst, const rtps_read_context &ctx, const rs_route_view *view,
                        const rs_known *known) noexcept;
// True on a receiving thread while it handles a batch that more datagrams
// wait behind.
bool rs_receiving_backlog() noexcept;
// True while a DTLS thread hands a link's datagram to the intake.
bool rs_on_link_thread() noexcept;

// Discovery participant callbacks; user data is the service. True when the
// participant or endpoint is kept in the internal data space.
bool rs_on_dpinfo(rsdp_dpinfo *info, void *user_data);
bool rs_on_topicinfo(rsdp_topicinfo *info, void *user_data);
// When the intake last heard from the participant (monotonic ns), 0 when
// it is not known; user data is the service.
uint64_t rs_on_heard(const uint8_t *prefix, void *user_data);

// The secure channel's server: start (true on success), stop when running,
// destroy when present.
bool rs_dtls_server_start(rs *s) noexcept;
void rs_dtls_server_stop(rs *s) noexcept;
void rs_dtls_server_destroy(rs *s) noexcept;

// The secure side of a data space. A secure bridge gets its DTLS client
// (false when it cannot be made); detach stops callbacks from reaching the
// data space; release destroys the client or lets the session go.
bool rs_dtls_client_attach(gds *space) noexcept;
void rs_dtls_detach(gds *space) noexcept;
void rs_dtls_release(gds *space) noexcept;
bool rs_dtls_client_is_connected(gds *space) noexcept;
void rs_dtls_client_connect(gds *space, uint64_t timeout_ns) noexcept;
// Ends a secure bridge's connection; its disconnect callback reconnects.
void rs_dtls_client_drop(gds *space) noexcept;
// Ends the link of a peer the DTLS server accepted (a secure data space
// with a session) that was refused admission: its data space goes, and
// with penalize its address is ignored for a while that grows with each
// refusal.
void rs_dtls_end_link(gds *space, bool penalize) noexcept;
// One datagram as one DTLS record; bytes written, or <= 0. A datagram over
// the link's largest is counted and not sent (EMSGSIZE). Never waits: a
// full relay or socket fails with errno EAGAIN.
int64_t rs_dtls_write(gds *space, const uint8_t *data, int64_t len) noexcept;
// The largest datagram the secure link carries as one record; 0 while it
// is down or the data space has no secure link.
size_t rs_dtls_max_datagram(gds *space) noexcept;
// Waits up to timeout_ms for room to write the link; true when there is
// (or there is no link to wait for).
bool rs_dtls_wait_writable(gds *space, int timeout_ms) noexcept;

// The transport's callbacks of the secure channel.
bool rs_dtls_server_on_accept(dtls_server *server, dtls_session *session) noexcept;
void rs_dtls_session_on_data(dtls_session *session, uint8_t *data, size_t length) noexcept;
void rs_dtls_session_on_disconnect(dtls_session *session) noexcept;
void rs_dtls_client_on_connect(dtls_client *client, bool ok) noexcept;
void rs_dtls_client_on_disconnect(dtls_client *client) noexcept;
void rs_dtls_client_on_data(dtls_client *client, uint8_t *data, size_t length) noexcept;
// The session of a peer (host-order address and port), or NULL.
dtls_session *rs_dtls_server_get_session(dtls_server *server, uint32_t addr, uint16_t port) noexcept;
