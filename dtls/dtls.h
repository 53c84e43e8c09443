// dtls: what the DTLS server and client share: the one-time library set-up
// and the settings records a user fills before creating either. The create
// operations copy the records and read their strings only while they run.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// dtls_version: protocol version floor. No ceiling is set, so the highest
// version the library offers (DTLS 1.2) is negotiated.
inline constexpr uint32_t DTLS_VERSION_DEFAULT = 0;  // warns, then as 1.2
inline constexpr uint32_t DTLS_VERSION_1_0 = 1;
inline constexpr uint32_t DTLS_VERSION_1_2 = 2;

// dtls_mode: how the two ends authenticate.
inline constexpr uint32_t DTLS_MODE_DEFAULT = 0;  // certificates, as DTLS_MODE_PKI
inline constexpr uint32_t DTLS_MODE_PSK = 1;
inline constexpr uint32_t DTLS_MODE_PKI = 2;

// Text limits, terminator included: identities below 128 characters, keys
// below 256.
inline constexpr uint32_t DTLS_PSK_IDENTITY_SIZE = 128;
inline constexpr uint32_t DTLS_PSK_KEY_SIZE = 256;
inline constexpr uint32_t DTLS_MAX_PSKS = 64;

// The identity every router presents and accepts; the key text alone tells
// routers apart, so two routers connect only when their keys are equal.
inline constexpr char DTLS_PSK_IDENTITY[] = "viderezedu-router";
static_assert(sizeof(DTLS_PSK_IDENTITY) == 18, "the identity is 17 characters");

struct dtls_psk {
  const char *psk_identity;  // NUL-terminated, fewer than 128 characters
  const char *psk_key;       // NUL-terminated, fewer than 256 characters; the whole text is the key
};

struct dtls_server_config {
  struct sockaddr_in bind_addr;  // family AF_INET, port and address in network order
  uint32_t bind_addr_len;        // 16
  uint32_t dtls_version;
  uint32_t dtls_mode;
  union {
    struct {  // certificate mode; NULL selects the default file name
      const char *cert_file;
      const char *key_file;
      const char *ca_file;
    };
    struct {  // pre-shared-key mode
      uint8_t psk_count;  // at most 64; 0 refuses every client
      dtls_psk psks[DTLS_MAX_PSKS];
    };
  };
  uint8_t heartbeat_enabled;  // not supported: anything but 0 fails creation
};

struct dtls_client_config {
  struct sockaddr_in server_addr;
  uint32_t server_addr_len;  // 16
  uint32_t dtls_version;
  uint32_t dtls_mode;
  union {
    struct {
      const char *cert_file;
      const char *key_file;
      const char *ca_file;
    };
    struct {
      const char *psk_identity;
      const char *psk_key;
    };
  };
  uint8_t heartbeat_enabled;
};

// Loads the TLS library's SSL and crypto error strings; reports nothing.
void dtls_init() noexcept;
// Counterpart of dtls_init; nothing to release.
void dtls_fini() noexcept;
