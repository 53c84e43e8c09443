// The replay store: the latest announcement of each live participant and
// endpoint of the local network, fed by the discovery participant and sent
// to a peer router that appears or restarts, as if relayed. The routing
// service owns it (rs::replay); the discovery participant reaches it
// through its owner and does nothing when there is none.
#pragma once

#include <cstdint>

#include "discovery/rsdp.h"

struct rsdp_replay;
using rsdp_replay_fn = void (*)(void *arg, const uint8_t *msg, int64_t len);

// on_first gets the first message kept for each participant and endpoint
// (a peer that was up all along may have missed it: a restarted router
// learns its network anew long after the announcements were made).
rsdp_replay *rsdp_replay_create(rsdp_replay_fn on_first, void *arg) noexcept;
// Accepts NULL.
void rsdp_replay_destroy(rsdp_replay *store) noexcept;

// Hooks of the discovery participant, on "rsdp_thread", for participants
// the routing core keeps. A participant's announcement (v, one alive DATA
// of ctx) replaces its last one; forgetting a participant drops it with its
// endpoints. What is kept counts against the participant's share of the
// discovery budget (rsdp_hold): beyond it nothing new is kept.
void rsdp_replay_keep_participant(rsdp_dpinfo *info, const rtps_read_context *ctx,
                                  const rtps_submessage_view *v) noexcept;
void rsdp_replay_forget_participant(rsdp *participant, const uint8_t *prefix) noexcept;
// A complete endpoint sample as reported: a disposal drops the endpoint,
// anything else replaces its last announcement with t's lent wire bytes.
void rsdp_replay_note(rsdp_dpinfo *info, const rsdp_topicinfo *t) noexcept;
// What one kept message of len bytes costs, as counted against the budget.
inline constexpr uint64_t rsdp_replay_cost(uint64_t len) { return len + 128; }
// Messages and their bytes (as counted) that the store holds.
uint64_t rsdp_replay_size(rsdp_replay *store, uint64_t *bytes) noexcept;

// Hands every kept message to fn, participants before endpoints, under the
// store's lock; an entry for which fn answers false is dropped. The count
// handed over and kept.
uint64_t rsdp_replay_each(rsdp_replay *store, bool (*fn)(void *arg, const uint8_t *msg, int64_t len),
                          void *arg) noexcept;
