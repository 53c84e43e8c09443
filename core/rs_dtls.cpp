// The secure channel's server. Until the DTLS transport is in place the
// secure channel opens no socket: start succeeds with no server.
#include "core/rs_private.h"

bool rs_dtls_server_start(rs *s) noexcept {
  s->dtls_server = nullptr;
  return true;
}

void rs_dtls_server_stop(rs *) noexcept {}
void rs_dtls_server_destroy(rs *s) noexcept { s->dtls_server = nullptr; }
