// arch_nicinfo: the host's IPv4 network interfaces as plain records, the
// choice of one by name, address or default, and the lookup of the host's
// public IPv4 address from an IP-echo web service. Used once at start-up to
// settle the router's addresses; nothing here logs, failures are results.
#pragma once

#include <cstdint>

struct arch_nicinfo {
  uint8_t loopback;
  uint8_t up;
  uint8_t multicast;
  uint8_t valid;         // 1 in every record the enumeration fills
  char name[257];        // as the system lists it; alias labels (eth0:1) are entries of their own
  char address[39];      // dotted decimal
  char netmask[16];      // dotted decimal
  char mac[19];          // "%02X:%02X:%02X:%02X:%02X:%02X"
  uint32_t mtu_payload;  // MTU - 28 (IPv4 + UDP headers), 0 when the MTU is 27 or less
  uint64_t link_speed;   // bits per second, 0 when the system reports none
};

// With records NULL and capacity 0: the number of entries in the system's
// IPv4 interface list (at most 64; an upper bound of what a filling call
// returns). Otherwise fills at most capacity records in list order, skipping
// interfaces whose address, hardware address, netmask, flags or MTU cannot
// be read, and returns how many it filled. NULL with capacity > 0 and every
// system failure give 0.
int64_t arch_nicinfo_enumerate(arch_nicinfo *records, int64_t capacity) noexcept;

// Chooses an interface: with key, the first in list order whose name or
// dotted address equals key; with NULL, the first valid one that is up,
// supports multicast and is not loopback. Fills *out and returns true, or
// returns false with *out untouched.
bool arch_nicinfo_get(const char *key, arch_nicinfo *out) noexcept;

// Bound on the TCP connect and on the wait for the reply of
// arch_get_public_ip, so a service that accepts and never answers fails the
// lookup instead of stalling start-up.
inline constexpr int ARCH_PUBLIC_IP_WAIT_MS = 3000;
inline constexpr unsigned ARCH_PUBLIC_IP_TEXT_SIZE = 40;

// Asks the IP-echo service at host (a name the resolver knows, or a dotted
// IPv4 address) on TCP port 80 with one plain HTTP GET; a reply whose
// status is 200 gives its first line, after the status line, that starts
// with a whole dotted-quad address (any other reply fails).
// Writes it in dotted decimal into out (ARCH_PUBLIC_IP_TEXT_SIZE bytes,
// padded with terminators) and returns out; NULL on any failure, with out
// untouched. Hosts longer than 63 characters do not fit the request and
// fail. Uses the non-reentrant resolver: one caller at a time.
char *arch_get_public_ip(const char *host, char *out) noexcept;
