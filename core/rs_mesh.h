// How a message crosses a network of routers (chains, rings, meshes, hubs
// of hubs): its origin router sends it to every peer; each router passes
// what a peer sent on to its local network and to its other peers, marked
// with the count of routers that passed it on, until it has crossed
// RS_MESH_MAX_HOPS links. Nothing circles: a participant is fed from the one
// link it was learnt through (its home; copies from elsewhere came round and
// are dropped: reverse-path forwarding keyed on the writer's participant), a
// message goes back nowhere it came from, and what comes marked from a
// participant known nowhere goes no further than the local network. Nothing
// crosses twice: once a second each router tells each peer which
// participants it is fed through it (the routes message: those homed there
// that another router passed on, and those another peer asked it for), and
// a peer that tells gets a user writer's traffic from other peers only if
// it asked for it.
// When a link falls silent its participants move to a spare link that also
// passed their announcements on, so their traffic takes the other path, and
// come back with their own router's next announcement. What peers tell
// (spare paths, what they are fed through us, which of two links to one
// router is chosen) is learnt from secure links and from configured bridges
// whose peer proved its address only, and expires unless told again.
//
// The rules here are pure functions of what the intake and the routing
// decision know of a message, its origin and the data spaces it could go to.
#pragma once

#include <cstdint>

#include "core/gds_kind.h"

// Links a message crosses at most, its first included.
inline constexpr uint32_t RS_MESH_MAX_HOPS = 16;
// A link is live while it was heard from within three hello periods.
inline constexpr uint64_t RS_MESH_LIVE_NS = 3000000000ULL;
// What a peer's routes message asked for lasts this long: three of its periods.
inline constexpr uint64_t RS_MESH_ROUTES_NS = 3000000000ULL;
// A spare path lasts this long after the announcement that showed it: past
// the announcement period of common DDS implementations.
inline constexpr uint64_t RS_MESH_SPARE_NS = 60000000000ULL;
// Peers that ask for one participant's traffic, remembered one by one.
inline constexpr uint32_t RS_MESH_WANTED = 8;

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
// that relayed it: between peers only, never from a secure link to a plain
// one, which anybody can write to, and only over a link we learn from
// (rs_mesh_learns_from): a plain link no bridge names takes nothing over.
constexpr bool rs_mesh_takes_over(uint32_t home_type, bool home_relayed, uint32_t by_type, bool by_relayed,
                                  bool by_learns) {
  constexpr auto internal = static_cast<uint32_t>(GDS_TYPE_INTERNAL);
  constexpr auto secure = static_cast<uint32_t>(GDS_TYPE_SECURE);
  return home_relayed && !by_relayed && by_learns && home_type != internal && by_type != internal &&
         (home_type != secure || by_type == secure);
}

// What arrived from src of a participant that is reached through another
// data space came round the mesh. Another secure link we learn from of the
// same peer host (a restarted peer beside its lingering old link) is no
// other way: anybody can send a plain datagram from a secure peer's
// address, and two plain links at one address are two routers. An announcement
// (not a disposal) takes the participant over by the rule above instead.
constexpr bool rs_mesh_comes_round(const rs_mesh_origin &o, bool origin_is_src, uint32_t src_type,
                                   uint32_t src_addr, bool src_learns, bool announces, bool relayed) {
  constexpr auto secure = static_cast<uint32_t>(GDS_TYPE_SECURE);
  if (!o.known || origin_is_src) return false;
  if (o.type == secure && o.type == src_type && o.addr == src_addr && src_learns) return false;
  return !(announces && rs_mesh_takes_over(o.type, o.relayed, src_type, relayed, src_learns));
}

// A message that came round is dropped, unless it is addressed to one
// participant (it goes its way to that one alone) and is no announcement.
constexpr bool rs_mesh_drops(bool round, bool addressed, bool participant_writer) {
  return round && (!addressed || participant_writer);
}

// Whether the routing decision offers a message from src to data space u.
// Local traffic goes to every peer; a peer's to the local network and, with
// end-to-end routing, to the other peers while it has crossed fewer than
// RS_MESH_MAX_HOPS links (hops: those crossed so far, 0 for the origin
// router's own). What was passed on already (hops above 0) from a writer
// known nowhere came round a participant's removal or precedes its
// announcement: it goes to the local network alone, so a disposal does not
// go round a ring. An addressed message (dst) goes to the one data space it
// names, back to its source too, on the same terms.
constexpr bool rs_mesh_eligible(uint32_t src_type, uint32_t u_type, bool u_is_src, bool addressed, bool e2e,
                                uint32_t hops, bool origin_known = true) {
  constexpr auto internal = static_cast<uint32_t>(GDS_TYPE_INTERNAL);
  if (src_type == internal) return u_type != internal;
  if (u_is_src && !addressed) return false;
  if (u_type == internal) return true;
  return e2e && hops + 1 < RS_MESH_MAX_HOPS && (hops == 0 || origin_known || addressed);
}

// Whether what a link tells (a spare path, the participants it is fed
// through us, the router it reaches) is learnt: over a secure link, whose
// peer proved the passphrase, or from a configured plain bridge whose peer
// proved it receives at the link's address (gds_is_proven). Anybody can
// send a plain datagram.
constexpr bool rs_mesh_learns_from(uint32_t type, bool proven_bridge) {
  constexpr auto secure = static_cast<uint32_t>(GDS_TYPE_SECURE);
  constexpr auto plain = static_cast<uint32_t>(GDS_TYPE_NON_SECURE);
  return type == secure || (type == plain && proven_bridge);
}

// What one participant's record keeps of the paths around it (under the
// service's participant lock). Times are monotonic ns.
struct rs_mesh_paths {
  // Another link we learn from that also passed its announcement on.
  uint64_t spare_key = 0;
  uint64_t spare_until = 0;
  // Peers whose routes message asked for its traffic, and until when.
  uint64_t wanted_key[RS_MESH_WANTED] = {};
  uint64_t wanted_until[RS_MESH_WANTED] = {};
  // More peers asked than there are slots: every peer gets it until then.
  uint64_t all_until = 0;

  // A marked copy of its announcement came over link key.
  constexpr void note_spare(uint64_t key, bool learns, uint64_t now) {
    if (!learns) return;
    spare_key = key;
    spare_until = now + RS_MESH_SPARE_NS;
  }

  // Link key's routes message named it.
  constexpr void note_wanted(uint64_t key, bool learns, uint64_t now) {
    if (!learns) return;
    uint32_t slot = RS_MESH_WANTED;
    for (uint32_t i = 0; i < RS_MESH_WANTED; i++) {
      if (wanted_key[i] == key) {
        slot = i;
        break;
      }
      if (slot == RS_MESH_WANTED && wanted_until[i] <= now) slot = i;
    }
    if (slot == RS_MESH_WANTED) {
      all_until = now + RS_MESH_ROUTES_NS;
      return;
    }
    wanted_key[slot] = key;
    wanted_until[slot] = now + RS_MESH_ROUTES_NS;
  }

  constexpr bool wanted_by(uint64_t key, uint64_t now) const {
    if (all_until > now) return true;
    for (uint32_t i = 0; i < RS_MESH_WANTED; i++)
      if (wanted_key[i] == key && wanted_until[i] > now) return true;
    return false;
  }

  // Some peer asked for its traffic: this router passes it on, so it asks
  // the link it is fed through for it too.
  constexpr bool wanted_by_any(uint64_t now) const {
    if (all_until > now) return true;
    for (uint32_t i = 0; i < RS_MESH_WANTED; i++)
      if (wanted_until[i] > now) return true;
    return false;
  }

  // The link its traffic moves to when its home link falls silent, or 0.
  constexpr uint64_t spare_for(uint64_t home_key, bool home_live, uint64_t now) const {
    return !home_live && spare_key != 0 && spare_key != home_key && spare_until > now ? spare_key : 0;
  }
};

// Whether a peer's message of a writer is offered to peer u (key), once the
// rules above let it go there. A peer that sent no routes message lately
// (it speaks none, or we learn nothing from it) gets all, as routing end to
// end has it; one that did gets a user writer's traffic only when it asked
// for that writer's participant. Discovery traffic always goes: it is how
// peers learn of participants and of spare paths.
constexpr bool rs_mesh_offers(const rs_mesh_paths &p, uint64_t u_key, uint64_t u_routes_until, bool builtin,
                              uint64_t now) {
  return builtin || u_routes_until <= now || p.wanted_by(u_key, now);
}

// Whether a user writer's message (src may offer it to u by the rules above)
// goes to u: where a reader of its topic is reached, or to a peer that asked
// for the writer's participant. In a ring the link a reader was learnt
// through need not be the one its router takes the writer's traffic from:
// that router asks for it, and each router on the way asks in turn.
constexpr bool rs_mesh_reads(bool builtin, bool topic_reader, bool asked) {
  return builtin || topic_reader || asked;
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
  bool learns;       // secure, or a configured bridge proven at its address (rs_mesh_learns_from)
};

// Whether link a is preferred to link b. A link we learn nothing from (a
// plain one no bridge names: anybody's hello can name any prefix) never
// beats one we learn from, whatever its state. Otherwise a live link beats a
// silent one; a secure one a plain one. Between two secure links (both ends
// proved the key and the passphrase) the one the router with the lower
// prefix opened: on the other end it is the one opened there. Between two
// plain links the configured bridge.
constexpr bool rs_mesh_link_beats(const rs_mesh_link &a, const rs_mesh_link &b, bool own_prefix_lower) {
  constexpr auto secure = static_cast<uint32_t>(GDS_TYPE_SECURE);
  if (a.learns != b.learns) return a.learns;
  if (a.live != b.live) return a.live;
  if (a.type != b.type) return a.type == secure;
  if (a.opened_here != b.opened_here) return a.type == secure ? a.opened_here == own_prefix_lower : a.opened_here;
  return a.key < b.key;
}

// Whether a link that lost the choice becomes standby (offered nothing, its
// participants handed to the chosen one): only beside a chosen link we
// learn from. A stranger's link is never chosen over a link we learn from,
// nor puts aside another that no bridge names.
constexpr bool rs_mesh_stands_by(bool chosen, const rs_mesh_link &best) { return !chosen && best.learns; }
