// Opening RTPS sockets in a fresh network namespace: options, ports,
// multicast delivery through a veth, and every failure with its log line.
#include "rtps/rtps_socket.h"

#include "foundation/log/wlog.h"
#include "tests/netns/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char *kGroup = "239.255.0.1";

int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

sockaddr_in inet(const char *addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr, &sa.sin_addr);
  return sa;
}

// A plain UDP socket bound to addr:port without SO_REUSEADDR.
int plain_bound(const char *addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = inet(addr, port);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits up to ms for one datagram; returns its length or -1.
ssize_t receive(int fd, char *buf, size_t size, sockaddr_in *from, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  socklen_t len = sizeof(*from);
  return recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr *>(from), &len);
}

// Each test in its own namespace (lo up, veth va 10.1.0.1/24 <-> vb
// 10.1.0.2/24) with the process-wide logger writing to memory.
class RtpsSocketTest : public vz_netns::Test {
 protected:
  void Layout() override {
    ASSERT_TRUE(vz_netns::loopback_up());
    ASSERT_TRUE(vz_netns::veth("va", "10.1.0.1/24", "vb", "10.1.0.2/24"));
    mem_ = open_memstream(&buf_, &size_);
    ASSERT_NE(nullptr, mem_);
    wlog_config cfg;
    wlog_copy_default_config_stdout(&cfg);
    cfg.output = mem_;
    cfg.level = WLOG_VERBOSE;
    logger_ = wlog_create(&cfg);
    ASSERT_NE(nullptr, logger_);
    saved_ = WLOG_GLOBAL_INSTANCE;
    WLOG_GLOBAL_INSTANCE = logger_;
  }

  void TearDown() override {
    if (logger_ != nullptr) {
      WLOG_GLOBAL_INSTANCE = saved_;
      wlog_destroy(logger_);
      logger_ = nullptr;
    }
    if (mem_ != nullptr) fclose(mem_);
    mem_ = nullptr;
    free(buf_);
    buf_ = nullptr;
    vz_netns::Test::TearDown();
  }

  std::string log() {
    fflush(mem_);
    return std::string(buf_, size_);
  }

  // The message texts of all lines, each prefixed by its level letter.
  std::string messages() {
    std::string all = log(), out;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      // "yy-mm-dd hh:mm:ss.mmm pid tid L name message"; the name is empty.
      size_t fields = 0, i = 0;
      while (i < line.size() && fields < 4) {
        if (line[i] == ' ') fields++;
        i++;
      }
      if (i < line.size()) out += line.substr(i, 1) + " " + line.substr(std::min(line.size(), i + 3)) + "\n";
      pos = end + 1;
    }
    return out;
  }

 private:
  FILE *mem_ = nullptr;
  char *buf_ = nullptr;
  size_t size_ = 0;
  wlog_logger *logger_ = nullptr;
  wlog_logger *saved_ = nullptr;
};

TEST_F(RtpsSocketTest, UnicastPortZeroGetsTheChosenPort) {
  int fd = rtps_socket_open("10.1.0.1", "10.1.0.1", 0, false);
  ASSERT_GE(fd, 0);
  uint16_t port = rtps_socket_port(fd);
  EXPECT_NE(0, port);
  EXPECT_EQ(0x0A010001u, rtps_socket_addr(fd));
  EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
  char buf[16];
  EXPECT_EQ(-1, recv(fd, buf, sizeof(buf), 0));
  EXPECT_EQ(EAGAIN, errno);

  // The reported port is the one datagrams reach.
  int tx = plain_bound("10.1.0.2", 0);
  ASSERT_GE(tx, 0);
  sockaddr_in to = inet("10.1.0.1", port);
  ASSERT_EQ(4, sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
  sockaddr_in from{};
  ASSERT_EQ(4, receive(fd, buf, sizeof(buf), &from, 2000));
  EXPECT_EQ(0, memcmp(buf, "ping", 4));

  int sndbuf = 0;
  socklen_t len = sizeof(sndbuf);
  ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len));
  EXPECT_GT(sndbuf, 212992 * 2 - 1) << "send buffer was not raised";  // raised as far as wmem_max allows
  EXPECT_EQ("", messages());
  close(tx);
  close(fd);

  EXPECT_EQ(0, rtps_socket_port(-1));
  EXPECT_EQ(0u, rtps_socket_addr(-1));
}

TEST_F(RtpsSocketTest, MulticastSocketsShareAPortAndBothReceive) {
  // Both ends sit in this namespace, so the group datagram arrives with a
  // local source address; accept it.
  ASSERT_TRUE(vz_netns::sysctl("net/ipv4/conf/all/accept_local", "1"));
  ASSERT_TRUE(vz_netns::sysctl("net/ipv4/conf/va/accept_local", "1"));
  ASSERT_TRUE(vz_netns::sysctl("net/ipv4/conf/all/rp_filter", "0"));
  ASSERT_TRUE(vz_netns::sysctl("net/ipv4/conf/va/rp_filter", "0"));

  int rx1 = rtps_socket_open("10.1.0.1", kGroup, 7400, true);
  int rx2 = rtps_socket_open("10.1.0.1", kGroup, 7400, true);
  ASSERT_GE(rx1, 0);
  ASSERT_GE(rx2, 0);
  EXPECT_EQ(7400, rtps_socket_port(rx1));
  EXPECT_EQ(0u, rtps_socket_addr(rx1));

  // The sender is joined on vb and sends through vb (no route to the group
  // exists otherwise); with loopback off only the copy crossing the veth
  // reaches va.
  int tx = rtps_socket_open("10.1.0.2", kGroup, 7299, true);
  ASSERT_GE(tx, 0);
  unsigned char loop = 0;
  ASSERT_EQ(0, setsockopt(tx, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)));
  sockaddr_in to = inet(kGroup, 7400);
  ASSERT_EQ(5, sendto(tx, "RTPSx", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)));

  for (int fd : {rx1, rx2}) {
    SCOPED_TRACE(fd);
    char buf[16];
    sockaddr_in from{};
    ASSERT_EQ(5, receive(fd, buf, sizeof(buf), &from, 2000));
    EXPECT_EQ(0, memcmp(buf, "RTPSx", 5));
    EXPECT_EQ(inet("10.1.0.2", 7299).sin_addr.s_addr, from.sin_addr.s_addr);
    EXPECT_EQ(htons(7299), from.sin_port);
    EXPECT_EQ(-1, receive(fd, buf, sizeof(buf), &from, 100)) << "one copy only";
  }
  EXPECT_EQ("", messages());
  close(tx);
  close(rx1);
  close(rx2);
}

struct failure_case {
  const char *what;
  const char *ifaddr;
  const char *addr;
  uint16_t port;
  bool multicast;
  const char *occupy;  // address a plain socket binds to port first, or nullptr
  std::string line;
};

std::string errline(int err) {
  return "errno=" + std::to_string(err) + ", errmsg=" + strerror(err);
}

TEST_F(RtpsSocketTest, FailuresLogTheirLineAndCloseTheSocket) {
  const failure_case cases[] = {
      {"unicast, bad address text", "10.1.0", "10.1.0", 7400, false, nullptr,
       "E RTPS  Cannot bind the unicast socket to 10.1.0:7400, ret=-1, " + errline(EINVAL)},
      {"unicast, address of no interface", "10.77.0.1", "10.77.0.1", 7401, false, nullptr,
       "E RTPS  Cannot bind the unicast socket to 10.77.0.1:7401, ret=-1, " + errline(EADDRNOTAVAIL)},
      {"unicast, port taken", "10.1.0.1", "10.1.0.1", 7410, false, "10.1.0.1",
       "E RTPS  Cannot bind the unicast socket to 10.1.0.1:7410, ret=-1, " + errline(EADDRINUSE)},
      {"multicast, port taken without address reuse", "10.1.0.1", kGroup, 7411, true, "0.0.0.0",
       "E RTPS  Cannot bind the multicast socket to 239.255.0.1:7411, ret=-1, " + errline(EADDRINUSE)},
      {"multicast, bad interface text", "va", kGroup, 7412, true, nullptr,
       "E RTPS  Cannot join multicast 239.255.0.1, ret=-1, " + errline(EINVAL)},
      {"multicast, address of no interface", "10.77.0.1", kGroup, 7413, true, nullptr,
       "E RTPS  Cannot join multicast 239.255.0.1, ret=-1, " + errline(ENODEV)},
      {"multicast, group not a multicast address", "10.1.0.1", "10.1.0.9", 7414, true, nullptr,
       "E RTPS  Cannot join multicast 10.1.0.9, ret=-1, " + errline(EINVAL)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int occupant = c.occupy != nullptr ? plain_bound(c.occupy, c.port) : -1;
    if (c.occupy != nullptr) {
      ASSERT_GE(occupant, 0);
    }
    std::string before = messages();
    int fds = open_fds();
    EXPECT_EQ(-1, rtps_socket_open(c.ifaddr, c.addr, c.port, c.multicast));
    EXPECT_EQ(fds, open_fds()) << "descriptor left open";
    EXPECT_EQ(before + c.line + "\n", messages());
    if (occupant >= 0) close(occupant);
  }
}

TEST_F(RtpsSocketTest, SocketCreationFailure) {
  // Lowest free descriptor as the limit: socket() must fail.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
  int fd = rtps_socket_open("10.1.0.1", "10.1.0.1", 7650, false);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_EQ(-1, fd);
  // The reason and the port, for the operator to tell which limit to raise.
  EXPECT_EQ("E RTPS  Cannot open local socket: -1, errno=24, errmsg=Too many open files, port=7650\n", messages());
}

}  // namespace
