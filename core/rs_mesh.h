// The rules that keep a mesh of routers free of circles and duplicates: pure
// functions of what the intake and the routing decision know of a message,
// its origin and the data spaces it could go to.
#pragma once

#include <cstdint>

#include "core/gds.h"

// Where the participant that sent a message (its source prefix) is reached,
// as read under the lock that found it.
struct rs_mesh_origin {
  bool known = false;
  uint32_t type = 0;     // its data space's kind
  uint32_t addr = 0;     // its data space's address (peers)
  bool relayed = false;  // learnt from a copy another peer passed on
};

// A message from a peer that names a local participant, not addressed to
// one: our own traffic came back.
constexpr bool rs_mesh_comes_back(bool addressed, const rs_mesh_origin &o) {
  return !addressed && o.known && o.type == static_cast<uint32_t>(GDS_TYPE_INTERNAL);
}

// A participant's announcement from its own router takes it over from a peer
// that relayed it: between peers only, and never from a secure link to a
// plain one, which anybody can write to.
constexpr bool rs_mesh_takes_over(uint32_t home_type, bool home_relayed, uint32_t by_type, bool by_relayed) {
  constexpr auto internal = static_cast<uint32_t>(GDS_TYPE_INTERNAL);
  constexpr auto secure = static_cast<uint32_t>(GDS_TYPE_SECURE);
  return home_relayed && !by_relayed && home_type != internal && by_type != internal &&
         (home_type != secure || by_type == secure);
}

// What arrived from src of a participant that is reached through another
// data space came round the mesh. Another link of the same peer host in
// the same channel (a restarted peer beside its lingering old link) is no
// other way: anybody can send a plain datagram from a secure peer's address. An
// announcement (not a disposal) takes the participant over by the rule
// above instead.
constexpr bool rs_mesh_comes_round(const rs_mesh_origin &o, bool origin_is_src, uint32_t src_type,
                                   uint32_t src_addr, bool announces, bool relayed) {
  constexpr auto internal = static_cast<uint32_t>(GDS_TYPE_INTERNAL);
  if (!o.known || origin_is_src) return false;
  if (o.type != internal && o.type == src_type && o.addr == src_addr) return false;
  return !(announces && rs_mesh_takes_over(o.type, o.relayed, src_type, relayed));
}

// A message that came round is dropped, unless it is addressed to one
// participant (it goes its way to that one alone) and is no announcement.
constexpr bool rs_mesh_drops(bool round, bool addressed, bool participant_writer) {
  return round && (!addressed || participant_writer);
}

// Whether the routing decision offers a message from src to data space u.
// Local traffic goes to every peer; a peer's to the local network and, with
// end-to-end routing, to the other peers, but only once: what another
// router passed on already (relayed) goes to the local network alone, so
// nothing goes round a mesh, whatever is known of its participants. An
// addressed message (dst) goes to the one data space it names, back to its
// source too, on the same terms.
constexpr bool rs_mesh_eligible(uint32_t src_type, uint32_t u_type, bool u_is_src, bool addressed, bool e2e,
                                bool relayed) {
  constexpr auto internal = static_cast<uint32_t>(GDS_TYPE_INTERNAL);
  if (src_type == internal) return u_type != internal;
  if (u_is_src && !addressed) return false;
  return u_type == internal || (e2e && !relayed);
}

// One of several complete links to the same peer router (a router bridged to
// this one while it names this one too holds two: its own bridge and the
// peer's session or datagrams). One carries the traffic both ways; each end
// picks it alone, and both pick the same connection.
struct rs_mesh_link {
  uint32_t type;
  bool opened_here;  // this router's own bridge
  bool live;         // heard from lately
  uint64_t key;      // network key: the last tie-break
};

// Whether link a is preferred to link b. A live link beats a silent one;
// a secure one a plain one. Between two secure links (both ends proved the
// key and the passphrase) the one the router with the lower prefix opened:
// on the other end it is the one opened there. Between two plain links the
// configured bridge: anyone can send a hello that names a prefix.
constexpr bool rs_mesh_link_beats(const rs_mesh_link &a, const rs_mesh_link &b, bool own_prefix_lower) {
  constexpr auto secure = static_cast<uint32_t>(GDS_TYPE_SECURE);
  if (a.live != b.live) return a.live;
  if (a.type != b.type) return a.type == secure;
  if (a.opened_here != b.opened_here) return a.type == secure ? a.opened_here == own_prefix_lower : a.opened_here;
  return a.key < b.key;
}
