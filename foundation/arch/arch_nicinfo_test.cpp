// Interface enumeration and choice, and the public address lookup against a
// small HTTP server of the test's own, each inside a fresh network namespace.
#include "foundation/arch/arch_nicinfo.h"

#include "tests/netns/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using NicinfoTest = vz_netns::Test;

// Counts the entries, sizes the vector, fills it and then shrinks it to the records actually
// filled, which can be fewer than the count.
std::vector<arch_nicinfo> enumerate_all() {
  int64_t n = arch_nicinfo_enumerate(nullptr, 0);
  std::vector<arch_nicinfo> v(static_cast<size_t>(n > 0 ? n : 0));
  v.resize(static_cast<size_t>(arch_nicinfo_enumerate(v.data(), n)));
  return v;
}

// Runs the shell commands in order and stops at the first one that fails.
bool run_all(const std::vector<const char *> &cmds) {
  for (const char *c : cmds) {
    if (!vz_netns::sh("%s", c)) return false;
  }
  return true;
}

struct default_case {
  const char *what;
  std::vector<const char *> layout;
  const char *expect;  // nullptr: no default interface
};

TEST_F(NicinfoTest, DefaultInterfaceChoice) {
  // down0 gets an address but is never set up, so it is listed with up 0.
  const char *veth_down = "ip link add name down0 type veth peer name down0p && "
                          "ip addr add 10.1.0.1/24 dev down0";
  // nomc0 is up but has multicast switched off.
  const char *veth_nomc = "ip link add name nomc0 type veth peer name nomc0p && "
                          "ip addr add 10.2.0.1/24 dev nomc0 && ip link set dev nomc0 multicast off && "
                          "ip link set dev nomc0 up && ip link set dev nomc0p up";
  // good0 is up, has multicast and is not loopback: the only interface here that the default rule
  // accepts.
  const char *veth_good = "ip link add name good0 type veth peer name good0p && "
                          "ip addr add 10.3.0.1/24 dev good0 && ip link set dev good0 up && ip link set dev good0p up";
  const default_case cases[] = {
      {"nothing up", {}, nullptr},
      {"loopback and a down interface", {"ip link set dev lo up", veth_down}, nullptr},
      {"interface without multicast", {"ip link set dev lo up", veth_nomc}, nullptr},
      {"up multicast veth after the others", {"ip link set dev lo up", veth_down, veth_nomc, veth_good}, "good0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts over in a namespace of its own.
    TearDown();
    SetUp();
    ASSERT_TRUE(run_all(c.layout));
    arch_nicinfo rec;
    // A 0x5A pattern that a failed call must leave unchanged, byte for byte.
    memset(&rec, 0x5A, sizeof(rec));
    arch_nicinfo before = rec;
    bool found = arch_nicinfo_get(nullptr, &rec);
    if (c.expect == nullptr) {
      EXPECT_FALSE(found);
      EXPECT_EQ(0, memcmp(&rec, &before, sizeof(rec))) << "record changed on failure";
    } else {
      ASSERT_TRUE(found);
      EXPECT_STREQ(c.expect, rec.name);
    }
  }
}

// The peer is given no address and so is absent from the IPv4 list; the down interface is still
// listed and valid, only not up.
TEST_F(NicinfoTest, DownInterfaceIsListedButNotChosen) {
  ASSERT_TRUE(vz_netns::loopback_up());
  ASSERT_TRUE(vz_netns::veth("down0", "10.1.0.1/24", "down0p", nullptr, false));
  std::vector<arch_nicinfo> all = enumerate_all();
  ASSERT_EQ(2u, all.size());
  // lo was set up first, so it heads the list.
  EXPECT_STREQ("lo", all[0].name);
  EXPECT_EQ(1, all[0].loopback);
  EXPECT_STREQ("down0", all[1].name);
  EXPECT_EQ(0, all[1].up);
  EXPECT_EQ(1, all[1].valid);
}

struct record_case {
  const char *dev;
  const char *settings;  // applied to dev before the query
  const char *address;
  const char *netmask;
  const char *mac;
  uint32_t mtu_payload;
  uint64_t link_speed;
  uint8_t loopback;
};

TEST_F(NicinfoTest, RecordFields) {
  ASSERT_TRUE(vz_netns::loopback_up());
  ASSERT_TRUE(vz_netns::veth("va", "10.1.0.1/22", "vb", "192.168.7.9/30"));
  // mtu_payload is the MTU less 28: 1500 gives 1472, 9000 gives 8972 and 65536 gives 65508. MAC
  // text comes back in upper case.
  const record_case cases[] = {
      // veth reports 10 Gbit/s through the ethtool request.
      {"va", "mtu 1500 address 02:ab:cd:ef:01:23", "10.1.0.1", "255.255.252.0", "02:AB:CD:EF:01:23", 1472,
       10000000000ULL, 0},
      {"vb", "mtu 9000 address 0e:00:00:00:00:0f", "192.168.7.9", "255.255.255.252", "0E:00:00:00:00:0F", 8972,
       10000000000ULL, 0},
      // The loopback answers neither the ethtool nor the wireless request.
      {"lo", "mtu 65536", "127.0.0.1", "255.0.0.0", "00:00:00:00:00:00", 65508, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dev);
    ASSERT_TRUE(vz_netns::set_link(c.dev, c.settings));
    // Each interface must be found both by its name and by its dotted address, with the same
    // record both times.
    for (const char *key : {c.dev, c.address}) {
      arch_nicinfo rec;
      ASSERT_TRUE(arch_nicinfo_get(key, &rec)) << key;
      EXPECT_STREQ(c.dev, rec.name);
      EXPECT_STREQ(c.address, rec.address);
      EXPECT_STREQ(c.netmask, rec.netmask);
      EXPECT_STREQ(c.mac, rec.mac);
      EXPECT_EQ(c.mtu_payload, rec.mtu_payload);
      EXPECT_EQ(c.link_speed, rec.link_speed);
      EXPECT_EQ(c.loopback, rec.loopback);
      EXPECT_EQ(1, rec.up);
      EXPECT_EQ(1, rec.valid);
    }
  }
  arch_nicinfo rec;
  // An unknown name, an address that no interface holds and an empty key all fail.
  EXPECT_FALSE(arch_nicinfo_get("nosuch0", &rec));
  EXPECT_FALSE(arch_nicinfo_get("10.1.0.2", &rec));
  EXPECT_FALSE(arch_nicinfo_get("", &rec));
}

// An interface may be named like an address; the key then matches one
// interface by name and another by address, and list order decides.
TEST_F(NicinfoTest, NameAndAddressKeyPicksFirstInList) {
  struct order_case {
    const char *what;
    bool named_first;
  };
  const order_case cases[] = {{"address owner listed first", false}, {"named interface listed first", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto named = [] { return vz_netns::veth("10.9.0.1", "10.8.0.1/24", "np", nullptr); };
    auto owner = [] { return vz_netns::veth("owner0", "10.9.0.1/24", "op", nullptr); };
    // Creation order sets list order; the assertion below checks that before the key is tried.
    ASSERT_TRUE(c.named_first ? named() && owner() : owner() && named());
    std::vector<arch_nicinfo> all = enumerate_all();
    ASSERT_EQ(2u, all.size());
    const char *first = c.named_first ? "10.9.0.1" : "owner0";
    ASSERT_STREQ(first, all[0].name) << "layout did not give the intended list order";
    arch_nicinfo rec;
    // The same key matches one interface by name and the other by address; whichever is listed
    // first is returned.
    ASSERT_TRUE(arch_nicinfo_get("10.9.0.1", &rec));
    EXPECT_STREQ(first, rec.name);
  }
}

TEST_F(NicinfoTest, EnumerationCountsAndCapacity) {
  ASSERT_TRUE(vz_netns::loopback_up());
  ASSERT_TRUE(vz_netns::veth("va", "10.1.0.1/24", "vb", "10.1.0.2/24"));
  // lo, va and vb make three entries.
  EXPECT_EQ(3, arch_nicinfo_enumerate(nullptr, 0));
  // NULL with a capacity is not counting mode and yields 0.
  EXPECT_EQ(0, arch_nicinfo_enumerate(nullptr, 5));
  arch_nicinfo recs[3];
  // A real array with capacity 0 is not counting mode either: nothing is filled.
  EXPECT_EQ(0, arch_nicinfo_enumerate(recs, 0));
  // Zeroed so that the record past capacity shows whether it was written.
  memset(recs, 0, sizeof(recs));
  EXPECT_EQ(2, arch_nicinfo_enumerate(recs, 2));
  EXPECT_EQ(1, recs[1].valid);
  EXPECT_EQ(0, recs[2].valid) << "wrote past capacity";

  // Alias labels are entries of their own; the list holds at most 64.
  ASSERT_TRUE(vz_netns::sh("i=1; while [ $i -le 70 ]; do ip addr add 10.2.0.$i/32 dev va label va:$i || exit 1; "
                           "i=$((i+1)); done"));
  // 3 entries plus 70 aliases make 73, cut to the 64 the list buffer holds.
  EXPECT_EQ(64, arch_nicinfo_enumerate(nullptr, 0));
  std::vector<arch_nicinfo> all = enumerate_all();
  ASSERT_EQ(64u, all.size());
  bool alias_seen = false;
  // An alias entry carries its own label and its own address.
  for (const auto &r : all) alias_seen |= strcmp(r.name, "va:1") == 0 && strcmp(r.address, "10.2.0.1") == 0;
  EXPECT_TRUE(alias_seen);
}

// ---- public address lookup ----

// One-connection HTTP server on 127.0.0.1:80 of the namespace.
class http_stub {
 public:
  // reply reads the request and answers it; close_at_once accepts and closes; silent starts no
  // thread, so a connection is never accepted or answered.
  enum class mode { reply, close_at_once, silent };

  // SO_REUSEADDR lets the next case bind port 80 again while an earlier connection lingers.
  // backlog sets the listen queue, and 0 lets a single connection fill it.
  bool start(mode m, std::string reply, int backlog = 4) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd_, backlog) != 0) return false;
    // A silent service: the kernel completes the handshake, nobody answers.
    if (m != mode::silent) thread_ = std::thread([this, m, reply] { serve(m, reply); });
    return true;
  }

  // Joins before closing, so the serving thread never polls a descriptor that has already been
  // closed.
  void stop() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  ~http_stub() { stop(); }

  int fd() const { return fd_; }
  // Written by the serving thread and read only after stop has joined it.
  std::string request;
  // Set once a connection has been accepted, so a test can tell that the lookup reached the
  // server.
  bool connected = false;

 private:
  static bool readable(int fd, int ms) {
    struct pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

  // Waits up to 5 s for one connection. In reply mode it reads until the blank line that ends the
  // headers, sends the reply and then half-closes, so the client sees where the reply ends.
  void serve(mode m, const std::string &reply) {
    if (!readable(fd_, 5000)) return;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    connected = true;
    if (m == mode::reply) {
      char buf[512];
      while (request.find("\r\n\r\n") == std::string::npos && readable(c, 5000)) {
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
        ADD_FAILURE() << "short reply";
      }
      shutdown(c, SHUT_WR);
      // Keeps the connection open until the client closes it or 5 s pass.
      readable(c, 5000);  // until the client closes
    }
    close(c);
  }

  int fd_ = -1;
  std::thread thread_;
};

// The exact bytes the lookup must send: one GET that carries the host text as its Host header.
std::string expected_request(const std::string &host) {
  return "GET / HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: curl/7.58.0\r\nAccept: */*\r\n\r\n";
}

class PublicIpTest : public vz_netns::Test {
 protected:
  // Fills out_ with 'Z' before each test, so out_untouched can spot any write.
  void Layout() override {
    ASSERT_TRUE(vz_netns::loopback_up());
    memset(out_, 'Z', sizeof(out_));
  }
  // True when the output buffer was left as Layout filled it.
  bool out_untouched() const {
    for (char ch : out_) {
      if (ch != 'Z') return false;
    }
    return true;
  }
  char out_[ARCH_PUBLIC_IP_TEXT_SIZE];
};

struct reply_case {
  const char *what;
  std::string reply;
  const char *expect;  // nullptr: lookup fails
};

// The status line and headers of a 200 reply, ending in the blank line; cases append a body.
const std::string kHeaders = "HTTP/1.1 200 OK\r\nServer: echo\r\nContent-Type: text/plain\r\n\r\n";

TEST_F(PublicIpTest, ReplyScan) {
  // Going by the cases, only a 200 status under an HTTP/ status line is accepted. The first later
  // line that begins with a whole dotted quad and ends in a line feed wins; a chunk size line or a
  // header that is not such a line is skipped. Short forms, three or five parts, parts over 255,
  // trailing characters and the all-ones address are rejected, and an address past the first 512
  // bytes is not seen.
  const reply_case cases[] = {
      {"typical reply", "HTTP/1.1 200 OK\r\nServer: echo\r\nContent-Length: 11\r\n\r\n203.0.113.7", "203.0.113.7"},
      {"body ends in a line feed", kHeaders + "198.51.100.23\n", "198.51.100.23"},
      {"body ends in CRLF", kHeaders + "198.51.100.24\r\n", "198.51.100.24"},
      {"address only, no line feed", "203.0.113.7", nullptr},
      {"status line is never read", "10.0.0.1 HTTP/1.1 200 OK\r\nServer: echo\r\n", nullptr},
      {"all-ones address is unreadable", kHeaders + "255.255.255.255\n", nullptr},
      {"first readable line wins", kHeaders + "255.255.255.255\n10.0.0.5\n10.0.0.6\n", "10.0.0.5"},
      {"short form is no address", kHeaders + "0x7f.1\n", nullptr},
      {"three parts", kHeaders + "1.2.3\n", nullptr},
      {"five parts", kHeaders + "1.2.3.4.5\n", nullptr},
      {"part above 255", kHeaders + "256.1.1.1\n", nullptr},
      {"trailing garbage", kHeaders + "10.0.0.1x\n", nullptr},
      {"address then white space", kHeaders + "10.0.0.2 \n", "10.0.0.2"},
      {"chunk size line is skipped",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n198.51.100.231\r\n\r\n0\r\n\r\n", "198.51.100.231"},
      {"HTTP/1.0 200", "HTTP/1.0 200 OK\r\n\r\n10.0.0.3\n", "10.0.0.3"},
      {"status without reason", "HTTP/1.1 200\r\n\r\n10.0.0.4\n", "10.0.0.4"},
      {"status 429", "HTTP/1.1 429 Too Many Requests\r\n\r\n429\n", nullptr},
      {"status 503 with an address", "HTTP/1.1 503 Service Unavailable\r\n\r\n10.0.0.8\n", nullptr},
      {"status 2000", "HTTP/1.1 2000 OK\r\n\r\n10.0.0.8\n", nullptr},
      {"no HTTP status line", "200 OK\r\n\r\n10.0.0.8\n", nullptr},
      {"address past 512 bytes", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(520, 'p') + "\r\n\r\n10.0.0.7\n", nullptr},
      {"no address", kHeaders + "hello\n", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    memset(out_, 'Z', sizeof(out_));
    http_stub server;
    ASSERT_TRUE(server.start(http_stub::mode::reply, c.reply));
    char *r = arch_get_public_ip("127.0.0.1", out_);
    server.stop();
    // The request must arrive the same whether or not the reply is accepted.
    EXPECT_EQ(expected_request("127.0.0.1"), server.request);
    if (c.expect == nullptr) {
      EXPECT_EQ(nullptr, r);
      EXPECT_TRUE(out_untouched());
    } else {
      ASSERT_EQ(out_, r);
      EXPECT_STREQ(c.expect, out_);
      // Every byte after the address text must be a terminator.
      for (size_t i = strlen(c.expect); i < sizeof(out_); i++) EXPECT_EQ('\0', out_[i]) << "at " << i;
    }
  }
}

TEST_F(PublicIpTest, HostTextFitsTheRequest) {
  // 0177 octal is 127: inet_addr reads long zero-padded forms, which gives
  // dotted hosts of any length that still reach 127.0.0.1.
  const std::string host63 = std::string(53, '0') + "0177.0.0.1";
  const std::string host64 = "0" + host63;
  ASSERT_EQ(63u, host63.size());
  struct host_case {
    std::string host;
    bool ok;
  };
  // localhost goes through the resolver; the other hosts are dotted text.
  const host_case cases[] = {{"127.0.0.1", true}, {"localhost", true}, {host63, true}, {host64, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    http_stub server;
    ASSERT_TRUE(server.start(http_stub::mode::reply, kHeaders + "192.0.2.1\n"));
    char *r = arch_get_public_ip(c.host.c_str(), out_);
    server.stop();
    if (c.ok) {
      EXPECT_EQ(out_, r);
      EXPECT_STREQ("192.0.2.1", out_);
      EXPECT_EQ(expected_request(c.host), server.request) << "Host header must carry the text unchanged";
    } else {
      EXPECT_EQ(nullptr, r);
      // A host that does not fit fails before any connection, so the server records an empty
      // request.
      EXPECT_EQ("", server.request) << "nothing may be sent";
    }
  }
}

// A refused connection, then a service that accepts and closes at once: both fail, and out_ stays
// untouched.
TEST_F(PublicIpTest, ServiceFailures) {
  // Nothing listening: refused.
  EXPECT_EQ(nullptr, arch_get_public_ip("127.0.0.1", out_));
  {
    http_stub server;
    ASSERT_TRUE(server.start(http_stub::mode::close_at_once, ""));
    EXPECT_EQ(nullptr, arch_get_public_ip("127.0.0.1", out_));
    server.stop();
    // The lookup did reach the server before it failed.
    EXPECT_TRUE(server.connected);
  }
  EXPECT_TRUE(out_untouched());
}

// A service that accepts and never answers, and one whose accept queue is
// full so the connection never completes: both fail within the bound.
TEST_F(PublicIpTest, SilentServiceIsBounded) {
  for (bool full_queue : {false, true}) {
    SCOPED_TRACE(full_queue ? "connect never completes" : "accepted, never answered");
    http_stub server;
    // Backlog 0 for the full-queue case, 4 otherwise.
    ASSERT_TRUE(server.start(http_stub::mode::silent, "", full_queue ? 0 : 4));
    int filler = -1;
    if (full_queue) {
      // With a backlog of 0 one pending connection fills the queue; later
      // SYNs are dropped.
      filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(80);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // This connection takes the only queue slot, and the server never accepts it.
      ASSERT_EQ(0, connect(filler, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)));
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, arch_get_public_ip("127.0.0.1", out_));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The lookup must wait close to the full bound: 100 ms of slack below it and 2 s above it.
    EXPECT_GE(ms, ARCH_PUBLIC_IP_WAIT_MS - 100);
    EXPECT_LT(ms, ARCH_PUBLIC_IP_WAIT_MS + 2000);
    if (filler >= 0) close(filler);
  }
  EXPECT_TRUE(out_untouched());
}

}  // namespace
