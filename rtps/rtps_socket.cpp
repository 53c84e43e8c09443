// Opening RTPS UDP sockets with every option in a fixed order, each failure
// closing the socket and logging its own line.
#include "rtps/rtps_socket.h"

#include "foundation/arch/arch.h"
#include "foundation/log/wlog.h"

#include <arpa/inet.h>
#include <linux/bpf.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Used for both the send and the receive buffer after the socket is bound; if the kernel refuses
// either size, only a warning is logged and the socket is still returned.
constexpr int kSocketBufferBytes = 1048576;

// A system call's result with the errno taken right after it.
struct sys_result {
  int ret;
  // errno is copied the moment the call returns, so the close and log calls made later on the
  // failure path cannot overwrite it; it is 0 on success.
  int err;
};

// errno is read only for a negative result, because a successful call does not reset it.
sys_result checked(int ret) { return {ret, ret < 0 ? errno : 0}; }

// Dotted IPv4 text only. A malformed text would otherwise become
// 255.255.255.255 (inet_addr's error value), which Linux accepts as a bind
// address; it fails the step that uses it with EINVAL instead.
bool parse(const char *text, struct in_addr *a) {
  uint32_t v;
  if (!arch_strtoip(text, &v)) return false;
  a->s_addr = v;
  return true;
}

// Only the GNU strerror_r returns a pointer, and it may point to a fixed string rather than into
// buf, so callers log the returned pointer, never buf itself.
const char *errtext(int err, char *buf, size_t size) { return strerror_r(err, buf, size); }

// Zeroing the whole address first keeps its padding bytes zero; the port is turned into network
// order here, so callers pass it in host order.
sys_result do_bind(int fd, struct in_addr a, uint16_t port) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  sa.sin_port = htons(port);
  return checked(bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)));
}

sys_result bind_unicast(int fd, const char *addr, uint16_t port) {
  struct in_addr a;
  // A malformed text fails with EINVAL before any call on the socket; the caller still owns fd and
  // closes it.
  if (!parse(addr, &a)) return {-1, EINVAL};
  return do_bind(fd, a, port);
}

sys_result join_group(int fd, const char *ifaddr, const char *group) {
  struct ip_mreq mreq;
  memset(&mreq, 0, sizeof(mreq));
  // Both texts must parse, the group first; either failure gives EINVAL and no setsockopt is made.
  if (!parse(group, &mreq.imr_multiaddr) || !parse(ifaddr, &mreq.imr_interface)) return {-1, EINVAL};
  return checked(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)));
}

sys_result send_through(int fd, const char *ifaddr) {
  struct in_addr a;
  if (!parse(ifaddr, &a)) return {-1, EINVAL};
  // Sets the local interface that outgoing multicast datagrams leave through.
  return checked(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)));
}

sys_result set_int(int fd, int option, int value) {
  return checked(setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value)));
}

// Zeroing again on failure lets the port and address readers ignore the result and still return 0
// for an unreadable socket.
bool local_name(int fd, struct sockaddr_in *sa) {
  memset(sa, 0, sizeof(*sa));
  socklen_t len = sizeof(*sa);
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(sa), &len) != 0) {
    memset(sa, 0, sizeof(*sa));
    return false;
  }
  return true;
}

// Each failing step closes fd before logging, so the caller must not close it again; success
// returns the same fd. SO_REUSEADDR is set before bind so it applies to that bind, and the bind to
// any address on the port comes before the group join.
int open_multicast(int fd, const char *ifaddr, const char *group, uint16_t port) {
  char eb[128];
  sys_result r = set_int(fd, SO_REUSEADDR, 1);
  if (r.ret < 0) {
    arch_socket_close(fd);
    WLOG_E("RTPS  Cannot set the multicast socket SO_REUSEADDR: ret=%d, errno=%d, errmsg=%s", r.ret, r.err,
           errtext(r.err, eb, sizeof(eb)));
    return -1;
  }
  struct in_addr any;
  any.s_addr = htonl(INADDR_ANY);
  r = do_bind(fd, any, port);
  if (r.ret < 0) {
    arch_socket_close(fd);
    WLOG_E("RTPS  Cannot bind the multicast socket to %s:%d, ret=%d, errno=%d, errmsg=%s", group,
           static_cast<int>(port), r.ret, r.err, errtext(r.err, eb, sizeof(eb)));
    return -1;
  }
  r = join_group(fd, ifaddr, group);
  if (r.ret < 0) {
    arch_socket_close(fd);
    WLOG_E("RTPS  Cannot join multicast %s, ret=%d, errno=%d, errmsg=%s", group, r.ret, r.err,
           errtext(r.err, eb, sizeof(eb)));
    return -1;
  }
  r = send_through(fd, ifaddr);
  if (r.ret < 0) {
    arch_socket_close(fd);
    WLOG_E("RTPS  Cannot bind multicast interface %s, ret=%d, errno=%d, errmsg=%s", group, r.ret, r.err,
           errtext(r.err, eb, sizeof(eb)));
    return -1;
  }
  return fd;
}

}  // namespace

int rtps_socket_open(const char *ifaddr, const char *addr, uint16_t port, bool multicast) noexcept {
  char eb[128];
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (!arch_socket_is_valid(fd)) {
    // Most often the descriptor limit: the reason and the port tell which
    // socket of which domain went unopened.
    const int e = errno;
    WLOG_E("RTPS  Cannot open local socket: %d, errno=%d, errmsg=%s, port=%u", fd, e, errtext(e, eb, sizeof(eb)),
           static_cast<unsigned>(port));
    // errno is restored after logging, which may have changed it, so the caller sees why socket
    // failed.
    errno = e;
    return -1;
  }
  if (!arch_net_set_nonblock(fd)) {
    arch_socket_close(fd);
    WLOG_E("RTPS  Cannot make nonblocking socket: %d", fd);
    return -1;
  }
  if (multicast) {
    // There is no close here because open_multicast has already closed fd on every failure path.
    if (open_multicast(fd, ifaddr, addr, port) < 0) return -1;
  } else {
    sys_result r = bind_unicast(fd, addr, port);
    if (r.ret < 0) {
      arch_socket_close(fd);
      WLOG_E("RTPS  Cannot bind the unicast socket to %s:%d, ret=%d, errno=%d, errmsg=%s", addr,
             static_cast<int>(port), r.ret, r.err, errtext(r.err, eb, sizeof(eb)));
      return -1;
    }
  }
  sys_result r = set_int(fd, SO_SNDBUF, kSocketBufferBytes);
  if (r.ret < 0) {
    WLOG_W("RTPS  Cannot set the socket SO_SNDBUF: ret=%d, errno=%d, errmsg=%s", r.ret, r.err,
           errtext(r.err, eb, sizeof(eb)));
  }
  r = set_int(fd, SO_RCVBUF, kSocketBufferBytes);
  if (r.ret < 0) {
    WLOG_W("RTPS  Cannot set the socket SO_RCVBUF: ret=%d, errno=%d, errmsg=%s", r.ret, r.err,
           errtext(r.err, eb, sizeof(eb)));
  }
  return fd;
}

uint16_t rtps_socket_port(int fd) noexcept {
  struct sockaddr_in sa;
  local_name(fd, &sa);
  return ntohs(sa.sin_port);
}

uint32_t rtps_socket_addr(int fd) noexcept {
  struct sockaddr_in sa;
  local_name(fd, &sa);
  return ntohl(sa.sin_addr.s_addr);
}

int rtps_socket_source_program(uint32_t addr, uint16_t port) noexcept {
  // Absolute loads take the packet context from r6 and return their value in host order, so the
  // host-order port and addr compare directly. Example with port 7400: a datagram from port 7401
  // jumps 4 ahead and returns -1, so it is kept whole; one from port 7400 that also comes from
  // addr returns 0 and is dropped.
  const bpf_insn code[] = {
      {BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0},  // the packet loads take it from r6
      {BPF_LD | BPF_ABS | BPF_H, 0, 0, 0, 0},                     // UDP source port
      {BPF_JMP32 | BPF_JNE | BPF_K, BPF_REG_0, 0, 4, port},
      {BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, SKF_NET_OFF + 12},  // IPv4 source address
      {BPF_JMP32 | BPF_JNE | BPF_K, BPF_REG_0, 0, 2, static_cast<int32_t>(addr)},
      {BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0},
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
      {BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, -1},  // the whole datagram
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
  };
  static const char license[] = "GPL";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  // The count is nine instructions, and the kernel reads them during this call.
  attr.insn_cnt = sizeof code / sizeof code[0];
  attr.insns = reinterpret_cast<uint64_t>(code);
  attr.license = reinterpret_cast<uint64_t>(license);
  // Returns the program's descriptor, or -1 with errno set by the failed load.
  return static_cast<int>(syscall(__NR_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
}

bool rtps_socket_drop_source(int fd, uint32_t addr, uint16_t port, int program) noexcept {
  // The shared eBPF program is tried first; a negative program or a refused attach falls through
  // to the classic filter below.
  if (program >= 0 && setsockopt(fd, SOL_SOCKET, SO_ATTACH_BPF, &program, sizeof program) == 0) return true;
  // Classic jumps count from the next instruction. A port mismatch skips 3 to the keep-everything
  // return, and an address mismatch skips 1 to it. Only a match on both reaches the return of 0,
  // which drops the datagram.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),  // UDP source port (a UDP socket's filter starts at that header)
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 12),  // IPv4 source address
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, addr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
  };
  // The filter has six instructions; SO_ATTACH_FILTER copies them, so the stack array can go out
  // of scope after the call.
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}
