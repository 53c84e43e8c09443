// Public address lookup: one plain HTTP GET to an IP-echo service on TCP
// port 80; a reply with status 200 gives the first line, after the status
// line, that holds a whole dotted-quad address.
#include "foundation/arch/arch.h"
#include "foundation/arch/arch_nicinfo.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

constexpr uint16_t kHttpPort = 80;
constexpr size_t kRequestSize = 128;
constexpr size_t kReplySize = 512;

struct socket_guard {
  int fd;
  ~socket_guard() {
    if (arch_socket_is_valid(fd)) arch_socket_close(fd);
  }
};

bool resolve(const char *host, struct in_addr *addr) {
  in_addr_t a = inet_addr(host);
  if (a != INADDR_NONE) {
    addr->s_addr = a;
    return true;
  }
  struct hostent *he = gethostbyname(host);
  if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
    return false;
  }
  memcpy(&addr->s_addr, he->h_addr_list[0], sizeof(addr->s_addr));
  return true;
}

// Linux bounds a blocking connect by SO_SNDTIMEO and a blocking receive by
// SO_RCVTIMEO; both are set before the connect.
bool bound_waits(int fd) {
  struct timeval tv;
  tv.tv_sec = ARCH_PUBLIC_IP_WAIT_MS / 1000;
  tv.tv_usec = (ARCH_PUBLIC_IP_WAIT_MS % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

// An error page ("429 Too Many Requests"), a chunk-size line or a short
// form such as "1.2.3" must not pass for an address that then names the
// router: only a status line "HTTP/x 200" counts, and only a line that
// starts with four decimal parts (each 0-255) followed by the end or white
// space. The all-ones address stays unreadable.
bool status_ok(const char *text) {
  if (strncmp(text, "HTTP/", 5) != 0) return false;
  const char *sp = strpbrk(text, " \r\n");
  if (sp == nullptr || *sp != ' ' || strncmp(sp + 1, "200", 3) != 0) return false;
  const char after = sp[4];
  return after == '\0' || after == ' ' || after == '\r' || after == '\n';
}

bool read_dotted_quad(const char *line, in_addr_t *addr) {
  const size_t n = strcspn(line, " \t\r\n\v\f");
  char quad[INET_ADDRSTRLEN];
  if (n == 0 || n >= sizeof(quad)) return false;
  memcpy(quad, line, n);
  quad[n] = '\0';
  // inet_pton takes exactly four decimal parts, each at most 255.
  struct in_addr a;
  if (inet_pton(AF_INET, quad, &a) != 1 || a.s_addr == INADDR_NONE) return false;
  *addr = a.s_addr;
  return true;
}

bool scan_reply(const char *text, in_addr_t *addr) {
  if (!status_ok(text)) return false;
  for (const char *lf = strchr(text, '\n'); lf != nullptr; lf = strchr(lf + 1, '\n')) {
    if (read_dotted_quad(lf + 1, addr)) return true;
  }
  return false;
}

}  // namespace

char *arch_get_public_ip(const char *host, char *out) noexcept {
  if (host == nullptr || out == nullptr) return nullptr;
  struct sockaddr_in service;
  memset(&service, 0, sizeof(service));
  service.sin_family = AF_INET;
  service.sin_port = htons(kHttpPort);
  if (!resolve(host, &service.sin_addr)) return nullptr;

  socket_guard sock{socket(AF_INET, SOCK_STREAM, 0)};
  if (!arch_socket_is_valid(sock.fd)) return nullptr;
  if (!bound_waits(sock.fd)) return nullptr;
  if (connect(sock.fd, reinterpret_cast<struct sockaddr *>(&service), sizeof(service)) != 0) return nullptr;

  char request[kRequestSize];
  int len = snprintf(request, sizeof(request),
                     "GET / HTTP/1.1\r\nHost: %s\r\nUser-Agent: curl/7.58.0\r\nAccept: */*\r\n\r\n", host);
  if (len < 0 || static_cast<size_t>(len) >= sizeof(request)) return nullptr;
  // MSG_NOSIGNAL: a service that already closed must not raise SIGPIPE.
  ssize_t sent = send(sock.fd, request, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (sent <= 0) return nullptr;

  char reply[kReplySize + 1];
  ssize_t got = recv(sock.fd, reply, kReplySize, 0);
  if (got <= 0) return nullptr;
  reply[got] = '\0';
  arch_socket_close(sock.fd);
  sock.fd = -1;

  in_addr_t addr;
  if (!scan_reply(reply, &addr)) return nullptr;
  char text[ARCH_PUBLIC_IP_TEXT_SIZE];
  memset(text, 0, sizeof(text));
  if (!arch_iptostr(addr, text, sizeof(text))) return nullptr;
  memcpy(out, text, sizeof(text));
  return out;
}
