// Shared among the routing core's own files only.
#pragma once

#include "core/rs.h"

struct rsdp_dpinfo;
struct rsdp_topicinfo;

inline constexpr uint32_t RS_LEAVE_LEN = 273;  // header 17 + router name 256

// The leave message every peer gets at shutdown.
void rs_build_leave(const rs *s, uint8_t msg[RS_LEAVE_LEN]) noexcept;
// Polls is_started for up to 100 ms, yielding between tests.
bool rs_wait_started(bool (*is_started)(void *), void *arg) noexcept;

// Receiving threads.
void *rs_internal_rx_thread_run(void *arg);
void *rs_endpoint_rx_thread_run(void *arg);

// Discovery participant callbacks; user data is the service.
void rs_on_dpinfo(rsdp_dpinfo *info, void *user_data);
void rs_on_topicinfo(rsdp_topicinfo *info, void *user_data);

// The secure channel's server: start (true on success), stop when running,
// destroy when present.
bool rs_dtls_server_start(rs *s) noexcept;
void rs_dtls_server_stop(rs *s) noexcept;
void rs_dtls_server_destroy(rs *s) noexcept;
