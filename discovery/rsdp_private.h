// Shared by the discovery participant and its endpoint discovery reader:
// the growable arrays both keep, the memory budget they count against, and
// the unicast reply path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "discovery/rsdp.h"

struct ql_arrayqueue;
struct rtps_read_context;
struct rtps_submessage_view;

// The participant's state without sockets or thread: message handling only.
// Unicast replies go nowhere until unicast_socket is set. For rsdp_create,
// the tests and the fuzz target; free with rsdp_destroy.
rsdp *rsdp_alloc(rs *owner, const char *address, const uint8_t *guid_prefix, rsdp_on_dpinfo_fn on_dpinfo,
                 rsdp_on_topicinfo_fn on_topicinfo, void *user_data) noexcept;
rsdp_dpinfo *rsdp_find_dpinfo(rsdp *participant, const uint8_t *prefix) noexcept;
// Expires every record whose lease ran out since it was last heard.
void rsdp_sweep(rsdp *participant) noexcept;

// Counts bytes a participant's reader states hold; false, nothing counted
// (and one warning per participant), when its share or the total budget
// would be exceeded.
bool rsdp_hold(rsdp_dpinfo *info, uint64_t bytes) noexcept;
void rsdp_unhold(rsdp_dpinfo *info, uint64_t bytes) noexcept;
// What one participant may hold now: its fair share of the total budget.
uint64_t rsdp_share(const rsdp *participant) noexcept;

// Arrays of element type 5 used as growable arrays indexed from 0; their
// slots count against the participant's budget.
ql_arrayqueue *rsdp_array_create(rsdp_dpinfo *info, uint64_t capacity) noexcept;
void rsdp_array_destroy(rsdp_dpinfo *info, ql_arrayqueue *array) noexcept;
// Makes entry index addressable (appending empty entries); false when it
// cannot grow that far.
bool rsdp_array_extend(rsdp_dpinfo *info, ql_arrayqueue *array, uint64_t index) noexcept;
// Entry index, or 0 when it lies beyond the entries.
uint64_t rsdp_array_get(ql_arrayqueue *array, uint64_t index) noexcept;

// The discovery participant's prefix in the participant's domain.
void rsdp_reply_prefix(const rsdp_dpinfo *info, uint8_t out[12]) noexcept;
// Sends from unicast_socket to the participant's metatraffic unicast
// locator; failures are ignored.
void rsdp_send_unicast(const rsdp_dpinfo *info, const uint8_t *message, size_t len) noexcept;

// The endpoint discovery reader's share of the message handling: one
// HEARTBEAT, HEARTBEAT_FRAG, DATA or DATA_FRAG of an SEDP writer.
void rsdp_edp_handle(rsdp *participant, const rtps_read_context *ctx, const rtps_submessage_view *view) noexcept;
// Gives up the incomplete samples that got no new fragment since before
// `before` (monotonic), or every one with `all`.
void rsdp_edp_give_up(rsdp_dpinfo *info, uint64_t before, bool all) noexcept;
// Frees everything a reader state holds (its window array included).
void rsdp_edp_clear(rsdp_dpinfo *info, rsdp_edp_state *state) noexcept;
