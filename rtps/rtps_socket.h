// rtps_socket: opening the UDP sockets that carry RTPS traffic, unicast on
// an interface address or multicast on a group joined on one interface, and
// reading back where a socket is bound. Failures are logged here and
// returned as -1 / 0; no state is kept.
#pragma once

#include <cstdint>

// Opens a non-blocking IPv4 UDP socket with 1 MiB send and receive buffers
// (a refused size only warns). Unicast (multicast false): bound to addr:port,
// callers pass the interface address as both texts. Multicast: SO_REUSEADDR,
// bound to any address on port, joined to group addr on interface ifaddr
// and sending through ifaddr. Texts are dotted IPv4, port in host order.
// Returns the descriptor (the caller closes it), or -1 after an error line,
// with no descriptor left open.
int rtps_socket_open(const char *ifaddr, const char *addr, uint16_t port, bool multicast) noexcept;

// The socket's local port / IPv4 address in host order; 0 when unreadable.
uint16_t rtps_socket_port(int fd) noexcept;
uint32_t rtps_socket_addr(int fd) noexcept;
