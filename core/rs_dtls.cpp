// The secure channel. Until the DTLS transport is wired in, the server
// opens nothing and a secure bridge is refused with a line.
#include <cerrno>

#include "core/gds.h"
#include "core/rs_private.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"

bool rs_dtls_server_start(rs *s) noexcept {
  s->dtls_server = nullptr;
  return true;
}

void rs_dtls_server_stop(rs *) noexcept {}
void rs_dtls_server_destroy(rs *s) noexcept { s->dtls_server = nullptr; }

bool rs_dtls_client_attach(gds *space) noexcept {
  WLOG_E(RS_TAG "Secure bridge '%s' cannot be served: this build has no DTLS client", space->bridge->name);
  return false;
}

void rs_dtls_detach(gds *) noexcept {}
void rs_dtls_release(gds *space) noexcept { space->dtls = nullptr; }
bool rs_dtls_client_is_connected(gds *) noexcept { return false; }
void rs_dtls_client_connect(gds *, uint64_t) noexcept {}

int64_t rs_dtls_write(gds *, const uint8_t *, int64_t) noexcept {
  errno = ENOTCONN;
  return -1;
}
