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

// Datagrams from one source (addr, port in host order) are dropped by the
// kernel before they reach a socket: neither copied nor read. One eBPF
// program of the test is compiled once and shared by every socket it is
// attached to (the kernel compiles a classic filter anew for each);
// loading it may be refused (no CAP_BPF): -1, and each socket gets the
// classic filter. Close the program's descriptor once attached: the
// sockets hold it.
int rtps_socket_source_program(uint32_t addr, uint16_t port) noexcept;
// Attaches program (or, for -1 or when that is refused, the classic filter)
// to fd; false, with errno, when neither takes.
bool rtps_socket_drop_source(int fd, uint32_t addr, uint16_t port, int program) noexcept;
