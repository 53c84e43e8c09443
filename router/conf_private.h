// Shared by the conf sources only: the path buffer, the shape checks that
// validation and conversion both log, and the IP-echo host seam for tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/yconfig/yconfig.h"
#include "router/conf.h"

// Room for every formatted key path; keys and indices are short.
struct conf_path {
  char text[160];
};
conf_path conf_pathf(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Sequence and mapping checks: true when the node has that kind, else an
// error line ("is undefined" / "cannot be represented by ... in yaml").
bool conf_sequence_check(yconfig *tree, const char *path) noexcept;
bool conf_mapping_check(yconfig *tree, const char *path) noexcept;

// Longest texts the record and the wire carry: a longer pre-shared key
// could not be used whole, and a passphrase request carries no more than
// this, so a longer passphrase could never match.
inline constexpr size_t CONF_MAX_KEY_LENGTH = sizeof(config_bridge::key) - 1;
inline constexpr size_t CONF_MAX_PASSPHRASE_LENGTH = sizeof(config_bridge::passphrase) - 1;

// Case-insensitive text equality; NULL equals nothing.
bool conf_is(const char *text, const char *word) noexcept;

// The IP-echo services asked in turn for "public": two host names.
// Tests point this at a fake; nothing else writes it.
inline constexpr const char *CONF_IP_ECHO_HOSTS[2] = {"api.ipify.org", "icanhazip.com"};
extern const char *const *conf_ip_echo_hosts;
