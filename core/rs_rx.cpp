// The receiving threads "rs_internal_rx" and "rs_endpoint_rx": each selects
// over its sockets with a 100 ms timeout so it notices a cleared `running`.
// Datagrams are read and dropped until the intake is in place.
#include <sys/select.h>
#include <sys/socket.h>

#include "core/rs_private.h"
#include "router/conf.h"

namespace {

constexpr size_t kRxBufferSize = 65536;

void drain(int fd, fd_set *set, uint8_t *buf) {
  if (fd >= 0 && FD_ISSET(fd, set)) {
    while (recv(fd, buf, kRxBufferSize, 0) > 0) {
    }
  }
}

void rx_loop(rs *s, thread_ctl *ctl, bool internal) {
  static thread_local uint8_t buf[kRxBufferSize];
  while (rs_thread_is_running(ctl)) {
    fd_set set;
    FD_ZERO(&set);
    int max = -1;
    auto add = [&](int fd) {
      if (fd >= 0 && fd < FD_SETSIZE) {
        FD_SET(fd, &set);
        if (fd > max) max = fd;
      }
    };
    if (internal) {
      for (uint32_t d = 0; d < RS_DOMAIN_COUNT; d++) {
        add(s->pmm_rx[d]);
        add(s->pum_rx[d]);
      }
    } else {
      add(s->sock_endpoint);
    }
    struct timeval tv = {0, s->config->busypoll ? 0 : 100000};
    int n = select(max + 1, &set, nullptr, nullptr, &tv);
    if (n <= 0) continue;
    if (internal) {
      for (uint32_t d = 0; d < RS_DOMAIN_COUNT; d++) {
        drain(s->pmm_rx[d], &set, buf);
        drain(s->pum_rx[d], &set, buf);
      }
    } else {
      drain(s->sock_endpoint, &set, buf);
    }
  }
}

}  // namespace

void *rs_internal_rx_thread_run(void *arg) {
  auto *s = static_cast<rs *>(arg);
  rs_thread_mark_started(&s->internal_rx, "rs_internal_rx");
  rx_loop(s, &s->internal_rx, true);
  return nullptr;
}

void *rs_endpoint_rx_thread_run(void *arg) {
  auto *s = static_cast<rs *>(arg);
  rs_thread_mark_started(&s->endpoint_rx, "rs_endpoint_rx");
  rx_loop(s, &s->endpoint_rx, false);
  return nullptr;
}

void rs_on_dpinfo(rsdp_dpinfo *, void *) {}
void rs_on_topicinfo(rsdp_topicinfo *, void *) {}
