// dtls: what the DTLS server and client share, starting with the one-time
// library set-up.
#pragma once

// Loads the TLS library's SSL and crypto error strings; reports nothing.
void dtls_init() noexcept;
// Counterpart of dtls_init; nothing to release.
void dtls_fini() noexcept;
