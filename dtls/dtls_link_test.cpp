// Server and clients talking over loopback: handshakes, data, losses,
// limits and clean-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dtls/dtls_test_support.h"
#include "foundation/arch/arch.h"
#include "tests/support/log_capture.h"

namespace {

using dtls_test::events;
using dtls_test::eventually;
using dtls_test::seconds_since;

constexpr uint64_t kLimitNs = 1500000000ULL;  // the silence limit where tests wait it out

constexpr timespec kOneSecond{1, 0};
constexpr timespec kFiveSeconds{5, 0};

struct client_deleter {
  void operator()(dtls_client *c) const { dtls_client_destroy(c); }
};
using client_ptr = std::unique_ptr<dtls_client, client_deleter>;

// Processor time the whole process spends over the next ms milliseconds.
double cpu_seconds_over(int ms) {
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

// A running server on loopback whose callbacks record into events_.
class DtlsLink : public ::testing::Test {
 protected:
  void SetUp() override { start_server(dtls_test::kKey); }
  void TearDown() override {
    clients_.clear();
    dtls_server_destroy(server_);
  }

  // The clients of the tests are on 127.0.0.1, a configured peer's address;
  // strangers come from other loopback addresses.
  void start_server(const char *key, uint16_t port = 0, uint64_t silence_limit_ns = DTLS_SERVER_SILENCE_LIMIT_NS,
                    std::vector<uint32_t> preferred = {htonl(INADDR_LOOPBACK)}) {
    dtls_test::server_settings s(key);
    s.config.bind_addr.sin_port = htons(port);
    server_ = dtls_server_create(&s.config);
    ASSERT_NE(server_, nullptr);
    server_->silence_limit_ns.store(silence_limit_ns);
    dtls_server_prefer(server_, preferred.data(), preferred.size());
    dtls_server_set_on_listen(server_, on_listen_);
    dtls_test::bind_server(server_, &events_);
    ASSERT_EQ(dtls_server_start(server_), 1);
    port_ = dtls_test::bound_port(server_);
  }

  dtls_client *new_client(const char *key = dtls_test::kKey) {
    dtls_client_config c = dtls_test::client_settings(port_, key);
    dtls_client *client = dtls_client_create(&c);
    EXPECT_NE(client, nullptr);
    if (client == nullptr) return nullptr;
    dtls_test::bind_client(client, &events_);
    clients_.emplace_back(client);
    return client;
  }

  // Connects and waits until both ends have seen the handshake complete.
  bool connect(dtls_client *client, int expected_accepts = 1) {
    if (dtls_client_connect(client, &kFiveSeconds) != 0) return false;
    return events_.wait(
        [&](events &e) { return e.connects_ok >= expected_accepts && e.accepted >= expected_accepts; }, 6000);
  }

  void restart_with_silence_limit(uint64_t ns) {
    dtls_server_destroy(server_);
    start_server(dtls_test::kKey, 0, ns);
  }

  // One link made and let go, so that lazily made library state is not
  // counted as left behind.
  void warm_up() {
    dtls_client *client = new_client();
    ASSERT_TRUE(connect(client));
    const sockaddr_in from = dtls_test::local_address(client);
    clients_.clear();
    ASSERT_TRUE(eventually([&] { return dtls_server_get_session(server_, &from) == nullptr; }, 3000));
  }

  dtls_session *session() {
    std::lock_guard<std::mutex> g(events_.m);
    return events_.session;
  }

  bool has_line(const std::string &line) {
    const auto lines = log_.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool has_line_starting(const std::string &start) {
    const auto lines = log_.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(start, 0) == 0; });
  }

  // A plain UDP socket on 127.0.0.1, so that its address is the one the
  // server sees; *address receives it.
  static int udp_peer(sockaddr_in *address) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    *address = dtls_test::loopback(0);
    bind(fd, reinterpret_cast<sockaddr *>(address), sizeof *address);
    socklen_t len = sizeof *address;
    getsockname(fd, reinterpret_cast<sockaddr *>(address), &len);
    return fd;
  }

  // A ClientHello with cookie (and random) from fd to the server; true once sent.
  bool send_hello(int fd, const std::vector<uint8_t> &cookie,
                  const std::vector<uint8_t> &random = std::vector<uint8_t>(32, 0x07)) {
    const sockaddr_in to = dtls_test::loopback(port_);
    const std::vector<uint8_t> m = dtls_test::client_hello(cookie, random);
    return sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(m.size());
  }
  // Whether the session of address is the one a hello with random opened.
  bool opened_by(const sockaddr_in &address, const std::vector<uint8_t> &random) {
    return dtls_test::with_session(server_, address, [&](const dtls_session *s) {
      return s != nullptr && memcmp(s->hello_random, random.data(), random.size()) == 0;
    });
  }
  // The cookie of the HelloVerifyRequest fd receives; empty when none came.
  static std::vector<uint8_t> await_cookie(int fd) {
    pollfd p{fd, POLLIN, 0};
    uint8_t reply[256];
    if (poll(&p, 1, 10000) != 1) return {};
    const ssize_t n = recv(fd, reply, sizeof reply, 0);
    return n > 0 ? dtls_test::verify_request_cookie(reply, static_cast<size_t>(n)) : std::vector<uint8_t>{};
  }
  // Whether a HelloVerifyRequest reaches fd within 10 s; the server's other
  // datagrams on the way are skipped.
  static bool verify_request_arrives(int fd) {
    return eventually(
        [&] {
          uint8_t reply[2048];
          ssize_t n;
          while ((n = recv(fd, reply, sizeof reply, MSG_DONTWAIT)) > 0) {
            if (!dtls_test::verify_request_cookie(reply, static_cast<size_t>(n)).empty()) return true;
          }
          return false;
        },
        10000);
  }
  // A peer on 127.0.0.1 that passed the cookie exchange with its first
  // ClientHello and then says nothing more, so that the server holds a
  // handshake for it; -1 after a failure.
  int proven_peer(sockaddr_in *address) {
    const int fd = udp_peer(address);
    std::vector<uint8_t> cookie;
    if (!send_hello(fd, {}) || (cookie = await_cookie(fd)).empty() || !send_hello(fd, cookie)) {
      ADD_FAILURE() << "no cookie exchange";
      close(fd);
      return -1;
    }
    return fd;
  }

  bool session_gone(const dtls_client *client) {
    const sockaddr_in a = dtls_test::local_address(client);
    return dtls_server_get_session(server_, &a) == nullptr;
  }

  vz_test::LogCapture log_;
  events events_;
  dtls_server_on_listen_cb on_listen_ = nullptr;  // of servers started from then on
  dtls_server *server_ = nullptr;
  uint16_t port_ = 0;
  std::vector<client_ptr> clients_;
};

TEST_F(DtlsLink, SameKeyConnectsAndCarriesDatagramsBothWays) {
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  EXPECT_TRUE(dtls_client_is_connected(client));
  dtls_session *s = session();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(dtls_session_is_connected(s));

  // Each end names the other.
  sockaddr_in peer{}, local = dtls_test::local_address(client), server_addr{};
  dtls_session_get_remote_address(s, &peer, sizeof peer);
  EXPECT_EQ(memcmp(&peer, &local, sizeof peer), 0);
  dtls_client_get_remote_address(client, &server_addr, sizeof server_addr);
  EXPECT_EQ(ntohs(server_addr.sin_port), port_);

  // Up to the largest record the relay carries, each write is one datagram.
  for (size_t size : {1u, 100u, 2000u}) {
    SCOPED_TRACE(size);
    const std::string up(size, 'u'), down(size, 'd');
    EXPECT_EQ(dtls_client_write(client, up.data(), up.size()), static_cast<int64_t>(size));
    EXPECT_TRUE(events_.wait([&](events &e) { return !e.server_data.empty() && e.server_data.back() == up; }, 3000));
    EXPECT_EQ(dtls_session_write(s, down.data(), down.size()), static_cast<int64_t>(size));
    EXPECT_TRUE(events_.wait([&](events &e) { return !e.client_data.empty() && e.client_data.back() == down; }, 3000));
  }
  EXPECT_EQ(dtls_client_write(client, "", 0), -1);
  EXPECT_EQ(dtls_session_write(s, "", 0), -1);

  // Neither the key nor any part of it reaches the log, at any level.
  EXPECT_EQ(log_.level(), WLOG_VERBOSE);
  EXPECT_EQ(log_.text().find(dtls_test::kKey), std::string::npos);
  EXPECT_TRUE(has_line("D DTLS_server ID: " + std::string(DTLS_PSK_IDENTITY)));
}

TEST_F(DtlsLink, RecordsOverTwoKilobytesDoNotPassTheRelay) {
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  dtls_session *s = session();
  ASSERT_NE(s, nullptr);
  const std::string big(3000, 'b');
  // The record leaves whole, is cut to 2048 bytes by the server's relay,
  // and the record layer drops what is left; the link carries on.
  EXPECT_EQ(dtls_client_write(client, big.data(), big.size()), 3000);
  EXPECT_EQ(dtls_client_write(client, "after", 5), 5);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty() && e.server_data.back() == "after"; }, 3000));
  EXPECT_FALSE(events_.has_server_data(big));
  EXPECT_EQ(events_.server_data.size(), 1u);

  EXPECT_EQ(dtls_session_write(s, big.data(), big.size()), 3000);
  EXPECT_EQ(dtls_session_write(s, "after", 5), 5);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.client_data.empty() && e.client_data.back() == "after"; }, 3000));
  std::lock_guard<std::mutex> g(events_.m);
  EXPECT_EQ(events_.client_data.size(), 1u);
}

// The largest datagram each end names passes whole, one byte more does not:
// callers that keep to it lose nothing at the relay unawares.
TEST_F(DtlsLink, TheLargestDatagramEachEndNamesIsExact) {
  dtls_client *client = new_client();
  EXPECT_EQ(dtls_client_max_datagram(client), 0u);  // nothing connected yet
  ASSERT_TRUE(connect(client));
  dtls_session *s = session();
  ASSERT_NE(s, nullptr);
  const size_t most = dtls_client_max_datagram(client);
  EXPECT_EQ(dtls_session_max_datagram(s), most);
  // The record's header and protection come out of the relay's 2048 bytes.
  EXPECT_GT(most, 1900u);
  EXPECT_LT(most, 2048u - 13u);
  const struct {
    size_t size;
    bool passes;
  } cases[] = {{most - 1, true}, {most, true}, {most + 1, false}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.size);
    const std::string up(k.size, 'u'), down(k.size, 'd');
    ASSERT_EQ(dtls_client_write(client, up.data(), up.size()), static_cast<int64_t>(k.size));
    ASSERT_EQ(dtls_client_write(client, "after", 5), 5);
    EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty() && e.server_data.back() == "after"; }, 3000));
    EXPECT_EQ(events_.has_server_data(up), k.passes);
    ASSERT_EQ(dtls_session_write(s, down.data(), down.size()), static_cast<int64_t>(k.size));
    ASSERT_EQ(dtls_session_write(s, "after", 5), 5);
    EXPECT_TRUE(events_.wait([](events &e) { return !e.client_data.empty() && e.client_data.back() == "after"; }, 3000));
    events_.update([&](events &e) {
      EXPECT_EQ(std::count(e.client_data.begin(), e.client_data.end(), down), k.passes ? 1 : 0);
      e.server_data.clear();
      e.client_data.clear();
    });
  }
}

// A peer's burst that comes while the server is busy with the session's
// earlier records (on a loaded host the router's handling is slow) waits in
// the server's relay: reading one record a pass while the intake relays a
// batch, the relay filled and dropped the rest.
TEST_F(DtlsLink, BurstWhileTheServerIsBusyArrivesWhole) {
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  // Only the relay may lose: the kernel's buffer is made to hold the burst.
  const int room = 1 << 20;
  ASSERT_TRUE(setsockopt(server_->udp_sock, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) == 0 ||
              setsockopt(server_->udp_sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room) == 0);
  constexpr int kBurst = 400;
  {
    // The server's data callback waits for this lock: the server is busy.
    std::unique_lock<std::mutex> busy(events_.m);
    for (int i = 0; i < kBurst; ++i) {
      const std::string record = "record " + std::to_string(i) + std::string(90, '.');
      ASSERT_EQ(dtls_client_write(client, record.data(), record.size()), static_cast<int64_t>(record.size()));
    }
  }
  EXPECT_TRUE(events_.wait([](events &e) { return e.server_data.size() >= kBurst; }, 30000));
  std::lock_guard<std::mutex> g(events_.m);
  ASSERT_EQ(events_.server_data.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(events_.server_data[i].rfind("record " + std::to_string(i) + ".", 0), 0u);
}

// The other way: the server side writes a burst faster than its I/O thread
// passes records on. Sending one record a pass, about half of such a burst
// found the relay full. A write never waits: one that finds the relay full
// says so (EAGAIN), and the writer that waits for room and writes it again
// loses nothing.
TEST_F(DtlsLink, BurstFromTheServerSideLeavesWhole) {
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  dtls_session *s = session();
  ASSERT_NE(s, nullptr);
  // Only the relay may lose: the client's kernel buffer is made to hold the burst.
  const int room = 4 << 20;
  ASSERT_TRUE(setsockopt(client->udp_sock, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) == 0 ||
              setsockopt(client->udp_sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room) == 0);
  constexpr int kBurst = 1000;
  int failed = 0;
  for (int i = 0; i < kBurst; ++i) {
    const std::string record = "record " + std::to_string(i) + std::string(250, '.');
    for (int tries = 0;; ++tries) {
      errno = 0;
      const int64_t r = dtls_session_write(s, record.data(), record.size());
      if (r == static_cast<int64_t>(record.size())) break;
      if (errno != EAGAIN || tries == 10000) {
        ++failed;
        break;
      }
      (void)dtls_session_wait_writable(s, 100);
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(events_.wait([](events &e) { return e.client_data.size() >= kBurst; }, 30000));
  std::lock_guard<std::mutex> g(events_.m);
  ASSERT_EQ(events_.client_data.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(events_.client_data[i].rfind("record " + std::to_string(i) + ".", 0), 0u);
}

// A burst that comes while the receiving end's I/O thread is busy waits in
// that end's socket, which holds far more than the system's default (about
// a hundred such records, the rest lost), in either direction.
TEST_F(DtlsLink, BurstWhileTheReceivingEndIsBusyWaitsInItsSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "room past the system's ceiling needs the privilege to take it";
  struct row {
    const char *name;
    bool to_server;
  };
  constexpr int kBurst = 500;
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  dtls_session *s = session();
  ASSERT_NE(s, nullptr);
  for (const row &r : {row{"client to server", true}, row{"server to client", false}}) {
    SCOPED_TRACE(r.name);
    events_.update([](events &e) {
      e.server_data.clear();
      e.client_data.clear();
    });
    {
      // Both ends' data callbacks wait for this lock: the receiver is busy.
      std::unique_lock<std::mutex> busy(events_.m);
      for (int i = 0; i < kBurst; ++i) {
        const std::string record = std::to_string(i) + std::string(1200, '.');
        // A session's write never waits: a full relay to the I/O thread is
        // the writer's to wait out, and is not the receiving end's socket.
        int64_t n = -1;
        for (int tries = 0; tries < 10000; ++tries) {
          errno = 0;
          n = r.to_server ? dtls_client_write(client, record.data(), record.size())
                          : dtls_session_write(s, record.data(), record.size());
          if (n >= 0 || errno != EAGAIN) break;
          if (r.to_server) {
            (void)dtls_client_wait_writable(client, 100);
          } else {
            (void)dtls_session_wait_writable(s, 100);
          }
        }
        ASSERT_EQ(n, static_cast<int64_t>(record.size()));
      }
    }
    EXPECT_TRUE(events_.wait(
        [&](events &e) { return (r.to_server ? e.server_data : e.client_data).size() >= kBurst; }, 30000));
    std::lock_guard<std::mutex> g(events_.m);
    EXPECT_EQ((r.to_server ? events_.server_data : events_.client_data).size(), static_cast<size_t>(kBurst));
  }
}

// A connected session's records leave from the thread that writes them: a
// server whose I/O thread is held up in a callback still answers its peer.
std::atomic<bool> io_held{false};
std::mutex io_gate;

TEST_F(DtlsLink, SessionWriteReachesThePeerWhileTheServerIsBusy) {
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  dtls_session *s = session();
  ASSERT_NE(s, nullptr);
  std::unique_lock<std::mutex> gate(io_gate);
  io_held = false;
  dtls_session_set_on_data(s, [](dtls_session *, uint8_t *, size_t) {
    io_held = true;
    std::lock_guard<std::mutex> g(io_gate);
  });
  ASSERT_EQ(dtls_client_write(client, "hold", 4), 4);
  ASSERT_TRUE(eventually([] { return io_held.load(); }, 10000));
  EXPECT_EQ(dtls_session_write(s, "answer", 6), 6);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.client_data.empty() && e.client_data.back() == "answer"; }, 10000));
}

// Its user lets a session go in the data callback of the first of several
// records read in one pass: the others are not handed to it.
std::atomic<int> calls_after_release{0};

TEST_F(DtlsLink, SessionLetGoInItsDataCallbackIsNotCalledBackAgain) {
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  dtls_session *s = session();
  ASSERT_NE(s, nullptr);
  calls_after_release = 0;
  {
    // The first record's callback waits for this lock, so the others are
    // read in one pass after it, whenever the intake took them.
    std::lock_guard<std::mutex> busy(events_.m);
    ASSERT_EQ(dtls_client_write(client, "first", 5), 5);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(dtls_client_write(client, "r", 1), 1);
    dtls_session_set_on_data(s, [](dtls_session *session, uint8_t *, size_t) {
      if (calls_after_release++ == 0) dtls_session_disconnect(session);
    });
  }
  ASSERT_TRUE(eventually([&] { return dtls_test::session_count(server_) == 0; }, 5000));
  EXPECT_EQ(calls_after_release.load(), 1);
}

TEST_F(DtlsLink, DifferentKeysNeverConnect) {
  const struct {
    const char *name;
    const char *key;
    const char *identity;
    const char *server_says;  // after the peer's address
    const char *client_says;
  } cases[] = {
      {"differs after the first character", "cXrrect horse battery staple", DTLS_PSK_IDENTITY,
       " failed: the keys did not agree (a wrong pre-shared key?)", "W DTLS_client Connection timeout"},
      {"empty", "", DTLS_PSK_IDENTITY, " failed: sslv3 alert handshake failure", "W DTLS_client Handshake failed: 1 ("},
      {"unknown identity", dtls_test::kKey, "someone else", " failed: psk identity not found",
       "W DTLS_client Handshake failed: 1 (tlsv1 alert unknown psk identity)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    events_.update([](events &e) { e.connects_ok = e.connects_failed = e.client_disconnects = e.accepted = 0; });
    dtls_client_config settings = dtls_test::client_settings(port_, c.key);
    settings.psk_identity = c.identity;
    dtls_client *client = dtls_client_create(&settings);
    ASSERT_NE(client, nullptr);
    dtls_test::bind_client(client, &events_);
    clients_.emplace_back(client);
    const sockaddr_in from = dtls_test::local_address(client);
    // The server names the peer whose handshake failed, address and port.
    const std::string line =
        "W DTLS_server Handshake with 127.0.0.1:" + std::to_string(ntohs(from.sin_port)) + c.server_says;
    // A deadline a slow host's handshake keeps to, so that each case ends as it would.
    ASSERT_EQ(dtls_client_connect(client, &kFiveSeconds), 0);
    // The attempt ends: refused by the server's alert, or at its deadline;
    // either is a failed handshake, not a lost link.
    EXPECT_TRUE(events_.wait([](events &e) { return e.connects_failed + e.client_disconnects > 0; }, 10000));
    EXPECT_TRUE(eventually([&] { return client->state.load() == DTLS_CLIENT_STATE_IDLE; }, 1000));
    events_.update([](events &e) {
      EXPECT_EQ(e.connects_failed, 1);
      EXPECT_EQ(e.client_disconnects, 0);
    });
    EXPECT_EQ(dtls_client_write(client, "x", 1), -1);
    EXPECT_TRUE(eventually([&] { return has_line_starting(line); }, 10000)) << line << "\n" << log_.text();
    // The server answered: the client's user says the handshake failed,
    // not that nobody responds.
    EXPECT_TRUE(dtls_client_answered(client));
    EXPECT_TRUE(has_line_starting(c.client_says)) << log_.text();
    std::lock_guard<std::mutex> g(events_.m);
    EXPECT_EQ(events_.connects_ok, 0);
    EXPECT_EQ(events_.accepted, 0);
    EXPECT_TRUE(events_.server_data.empty());
  }
  // A wrong key's Finished fails its record check and is dropped as DTLS
  // drops such records, so the server's side ends at its time limit; an
  // empty key makes the client give up with an alert.
  EXPECT_TRUE(eventually([&] { return has_line_starting("E DTLS_server DTLS session handshake timeout"); }, 4000));
  EXPECT_TRUE(eventually([&] { return has_line_starting("E DTLS_server DTLS session error: "); }, 10000));
  EXPECT_TRUE(eventually([&] { return has_line("E DTLS_client Client is not connected to server"); }, 10000));
}

// A wrong key retried every second, or strangers from many addresses, must
// neither flood the log nor grow the server's memory.
TEST_F(DtlsLink, FailedHandshakeLinesComeOnceASecondPerPeerFromABoundedTable) {
  constexpr uint64_t ms = 1000000ULL;
  const uint64_t t0 = arch_monotime();
  const struct {
    uint64_t peer;
    uint64_t at_ms;
    bool due;
    uint64_t unlogged;  // reported with the line
  } steps[] = {
      {1, 0, true, 0},    {1, 500, false, 0}, {1, 999, false, 0},
      {2, 999, true, 0},  // another peer has its own second
      {1, 1000, true, 2}, {2, 1500, false, 0}, {2, 2000, true, 1},
  };
  for (const auto &k : steps) {
    SCOPED_TRACE(testing::Message() << "peer " << k.peer << " at " << k.at_ms << " ms");
    uint64_t unlogged = 99;
    EXPECT_EQ(dtls_server_failure_due(server_, k.peer, t0 + k.at_ms * ms, &unlogged), k.due);
    if (k.due) {
      EXPECT_EQ(unlogged, k.unlogged);
    }
  }
  // Ten thousand peers within one second: one line each for as many as the
  // table holds, one more for all the rest together.
  const uint64_t flood = t0 + 5000 * ms;
  uint32_t lines = 0;
  for (uint64_t peer = 100; peer < 10100; peer++) {
    uint64_t unlogged = 0;
    lines += dtls_server_failure_due(server_, peer, flood + peer, &unlogged) ? 1 : 0;
  }
  EXPECT_EQ(lines, DTLS_SERVER_FAILURE_ADDRESSES + 1);
  uint64_t unlogged = 0;
  EXPECT_FALSE(dtls_server_failure_due(server_, 5, flood + 20000, &unlogged));
  // A second later the table takes new peers again.
  EXPECT_TRUE(dtls_server_failure_due(server_, 6, flood + 1100 * ms, &unlogged));
  EXPECT_TRUE(dtls_server_failure_due(server_, 7, flood + 1100 * ms, &unlogged));
}

TEST_F(DtlsLink, SilentPeerIsDroppedAfterThreeSecondsWithoutHoldingUpOthers) {
  sockaddr_in from{};
  const uint64_t sent = arch_monotime();
  const int silent = proven_peer(&from);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(eventually([&] { return dtls_server_get_session(server_, &from) != nullptr; }, 1000));

  // Another peer connects and talks while the silent one still waits.
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  ASSERT_EQ(dtls_client_write(client, "meanwhile", 9), 9);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty(); }, 2000));
  // Not held up: the silent one's handshake is still waiting out its time.
  EXPECT_NE(dtls_server_get_session(server_, &from), nullptr);

  const std::string timeout_line = "E DTLS_server DTLS session handshake timeout";
  ASSERT_TRUE(eventually([&] { return has_line(timeout_line); }, 20000));
  // At its limit, which a busy host may keep the thread past for a while;
  // waiting for the library's next retransmission instead would end it at 7 s.
  const double closed_after = seconds_since(sent);
  EXPECT_GE(closed_after, 3.0);
  EXPECT_LT(closed_after, 6.0);
  EXPECT_TRUE(eventually([&] { return dtls_server_get_session(server_, &from) == nullptr; }, 5000));
  EXPECT_TRUE(dtls_client_is_connected(client));
  close(silent);
}

TEST_F(DtlsLink, StopEndsAHandshakeInProgressAtOnce) {
  sockaddr_in from{};
  const int silent = proven_peer(&from);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(eventually([&] { return dtls_server_get_session(server_, &from) != nullptr; }, 1000));
  const uint64_t start = arch_monotime();
  dtls_server_stop(server_);
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_FALSE(dtls_server_is_start(server_));
  EXPECT_TRUE(eventually([&] { return server_->handshakes.load() == 0; }, 1000));
  // A handshake the stop ended is no failed one.
  EXPECT_FALSE(has_line_starting("W DTLS_server Handshake with")) << log_.text();
  close(silent);
}

TEST_F(DtlsLink, ClientReportsLostServerAndReconnectsWhenAsked) {
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));

  // The server's user lets its session go: its close alert reaches the client.
  dtls_session_disconnect(session());
  EXPECT_TRUE(events_.wait([](events &e) { return e.client_disconnects == 1; }, 3000));
  EXPECT_TRUE(eventually([&] { return client->state.load() == DTLS_CLIENT_STATE_IDLE; }, 1000));
  EXPECT_TRUE(eventually([&] { return session_gone(client); }, 2000));
  {
    std::lock_guard<std::mutex> g(events_.m);
    EXPECT_EQ(events_.session_disconnects, 0) << "a session let go is not reported to its user";
  }
  // The router's connect timer retries every second until connected.
  EXPECT_TRUE(eventually(
      [&] {
        dtls_client_connect(client, &kFiveSeconds);
        return events_.wait([](events &e) { return e.connects_ok == 2; }, 5000);
      },
      30000));
  ASSERT_TRUE(events_.wait([](events &e) { return e.accepted == 2; }, 2000));

  // The server goes away altogether and comes back on the same port.
  const uint16_t port = port_;
  dtls_server_destroy(server_);
  server_ = nullptr;
  EXPECT_TRUE(events_.wait([](events &e) { return e.client_disconnects == 2; }, 3000));
  EXPECT_TRUE(eventually([&] { return client->state.load() == DTLS_CLIENT_STATE_IDLE; }, 1000));
  start_server(dtls_test::kKey, port);
  EXPECT_TRUE(eventually(
      [&] {
        dtls_client_connect(client, &kOneSecond);
        return events_.wait([](events &e) { return e.connects_ok == 3; }, 1500);
      },
      6000));
  EXPECT_EQ(dtls_client_write(client, "back", 4), 4);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty() && e.server_data.back() == "back"; }, 3000));
}

TEST_F(DtlsLink, ConnectedSessionOutlivesEveryHelloWhoseHandshakeDoesNotComplete) {
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  dtls_session *s = session();
  ASSERT_NE(s, nullptr);
  const sockaddr_in peer = dtls_test::local_address(client);
  // Written on the client's own socket: exactly what a sender forging the
  // client's address would deliver.
  const auto forge = [&](const std::vector<uint8_t> &m) {
    ASSERT_EQ(send(client->udp_sock, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
  };
  const auto answered = [&] {
    const auto lines = log_.lines();
    return std::count(lines.begin(), lines.end(), "D DTLS_server ClientHello on a connected session: cookie requested");
  };
  const std::vector<uint8_t> hello = dtls_test::client_hello({});
  forge(std::vector<uint8_t>(hello.begin(), hello.begin() + 20));  // cut short: dropped
  forge(hello);
  ASSERT_TRUE(eventually([&] { return answered() == 1; }, 2000));
  std::vector<uint8_t> altered = dtls_test::cookie_for(server_, peer);
  altered[3] ^= 1;
  const struct {
    const char *name;
    std::vector<uint8_t> cookie;
  } refused[] = {
      {"made up", std::vector<uint8_t>(16, 0x55)},
      {"altered", altered},
      {"two epochs old", dtls_test::cookie_for(server_, peer, 2)},
      {"another port's", dtls_test::cookie_for(server_, dtls_test::loopback(ntohs(peer.sin_port) ^ 1))},
  };
  for (const auto &c : refused) forge(dtls_test::client_hello(c.cookie));
  // The hello that opened the session echoes a valid cookie as well: its
  // handshake's retransmission, read late on a busy host, ends nothing.
  forge(dtls_test::client_hello(dtls_test::cookie_for(server_, peer),
                                std::vector<uint8_t>(s->hello_random, s->hello_random + 32)));
  // The session lives on and carries data; the record comes after the
  // hellos from the same source, so they were all handled before it.
  EXPECT_EQ(s->state.load(), DTLS_SESSION_STATE_CONNECTED);
  ASSERT_EQ(dtls_client_write(client, "still", 5), 5);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty() && e.server_data.back() == "still"; }, 3000));
  {
    std::lock_guard<std::mutex> g(events_.m);
    EXPECT_EQ(events_.session_disconnects, 0);
  }
  EXPECT_EQ(s->state.load(), DTLS_SESSION_STATE_CONNECTED);
  // Echoing the address's cookie, of this epoch or the last, proves the
  // sender receives at that address: a handshake begins beside the
  // session, which serves on while it runs and after it failed.
  forge(dtls_test::client_hello(dtls_test::cookie_for(server_, peer, 1)));
  EXPECT_TRUE(eventually([&] { return dtls_test::session_count(server_) == 2; }, 3000));
  ASSERT_EQ(dtls_client_write(client, "beside", 6), 6);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty() && e.server_data.back() == "beside"; }, 3000));
  EXPECT_TRUE(eventually([&] { return dtls_test::session_count(server_) == 1; }, 8000));
  EXPECT_EQ(s->state.load(), DTLS_SESSION_STATE_CONNECTED);
  ASSERT_EQ(dtls_client_write(client, "after", 5), 5);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty() && e.server_data.back() == "after"; }, 3000));
  std::lock_guard<std::mutex> g(events_.m);
  EXPECT_EQ(events_.session_disconnects, 0);
  EXPECT_EQ(events_.accepted, 1);
}

TEST_F(DtlsLink, ForgedHellosForAConnectedSessionDrawAtMostTheRateLimitsReplies) {
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  const auto answered = [&] {
    const auto lines = log_.lines();
    return std::count(lines.begin(), lines.end(), "D DTLS_server ClientHello on a connected session: cookie requested");
  };
  const std::vector<uint8_t> hello = dtls_test::client_hello({});
  const uint64_t start = arch_monotime();
  for (int i = 0; i < 1000; ++i) {
    // The client's socket is non-blocking: wait when its buffer is full.
    while (send(client->udp_sock, hello.data(), hello.size(), 0) < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == ENOBUFS) << strerror(errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A record after them: once it arrived, every hello has been handled.
  // The server's socket may have dropped it in the rush: send it again.
  ASSERT_TRUE(eventually(
      [&] {
        dtls_client_write(client, "after", 5);
        return events_.wait([](events &e) { return !e.server_data.empty() && e.server_data.back() == "after"; }, 1000);
      },
      10000));
  const double elapsed = seconds_since(start);
  const auto replies = answered();
  EXPECT_GE(replies, 1);
  EXPECT_LE(replies, 1 + static_cast<long>(elapsed * 1e9 / DTLS_SERVER_HELLO_ANSWER_INTERVAL_NS))
      << "in " << elapsed << " s";
  std::lock_guard<std::mutex> g(events_.m);
  EXPECT_EQ(events_.session_disconnects, 0);
}

TEST_F(DtlsLink, ClientsGoneWithoutCloseAlertAreEndedAfterTheSilenceLimit) {
  ASSERT_NO_FATAL_FAILURE(restart_with_silence_limit(kLimitNs));
  ASSERT_NO_FATAL_FAILURE(warm_up());
  const int fds = dtls_test::count_entries("/proc/self/fd");
  const int threads = dtls_test::count_entries("/proc/self/task");
  sockaddr_in sink_addr{};
  const int sink = udp_peer(&sink_addr);
  constexpr int kCycles = 20;
  uint64_t last_heard = 0;
  for (int i = 1; i <= kCycles; ++i) {
    SCOPED_TRACE(i);
    // A restarted client comes from a new port and links at once.
    dtls_client *client = new_client();
    ASSERT_TRUE(connect(client, i + 1));
    ASSERT_EQ(dtls_client_write(client, "alive", 5), 5);
    ASSERT_TRUE(events_.wait([&](events &e) { return static_cast<int>(e.server_data.size()) == i; }, 3000));
    last_heard = arch_monotime();
    // Killed: whatever it would still send, its close alert included, is
    // lost. It keeps its port until the end: a new client given the same
    // one would end the old session as a restart, not by its silence.
    ASSERT_EQ(::connect(client->udp_sock, reinterpret_cast<const sockaddr *>(&sink_addr), sizeof sink_addr), 0);
  }
  // Each silent session is ended and its user told; the warm-up's was let go.
  EXPECT_TRUE(events_.wait([](events &e) { return e.session_disconnects == 1 + kCycles; }, 10000));
  const double after_last = static_cast<double>(arch_monotime() - last_heard) / 1e9;
  EXPECT_GE(after_last, static_cast<double>(kLimitNs) / 1e9);
  EXPECT_LT(after_last, static_cast<double>(kLimitNs) / 1e9 + 3.0);
  const auto lines = log_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) { return l.rfind("W DTLS_server Peer silent for ", 0) == 0; }),
            kCycles)
      << log_.text();
  // Nothing is left: sessions, their descriptors, threads.
  clients_.clear();
  EXPECT_TRUE(eventually([&] { return dtls_test::session_count(server_) == 0; }, 3000));
  EXPECT_TRUE(eventually([&] { return server_->handshakes.load() == 0; }, 1000));
  close(sink);
  EXPECT_TRUE(eventually([&] { return dtls_test::count_entries("/proc/self/fd") <= fds; }, 5000))
      << dtls_test::count_entries("/proc/self/fd") << " descriptors, " << fds << " before";
  EXPECT_TRUE(eventually([&] { return dtls_test::count_entries("/proc/self/task") <= threads; }, 2000));
}

TEST_F(DtlsLink, SilentButLiveLinkIsKeptAndALinkThatTalksIsNeverEnded) {
  ASSERT_NO_FATAL_FAILURE(restart_with_silence_limit(kLimitNs));
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  // Talking more often than the limit keeps it for twice the limit.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_EQ(dtls_client_write(client, "tick", 4), 4);
  }
  EXPECT_TRUE(events_.wait([](events &e) { return e.server_data.size() == 12; }, 3000));
  {
    std::lock_guard<std::mutex> g(events_.m);
    EXPECT_EQ(events_.session_disconnects, 0);
  }
  EXPECT_TRUE(dtls_client_is_connected(client));
  // Then it falls silent: the server ends it with its close alert, which
  // reaches the live client.
  EXPECT_TRUE(events_.wait([](events &e) { return e.session_disconnects == 1 && e.client_disconnects == 1; }, 6000));
}

TEST_F(DtlsLink, PeerStartingOverFromItsAddressReplacesItsSession) {
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  // The client lets go, but its close alert is lost on the way.
  sockaddr_in sink_addr{};
  const int sink = udp_peer(&sink_addr);
  const sockaddr_in server_addr = dtls_test::loopback(port_);
  ASSERT_EQ(::connect(client->udp_sock, reinterpret_cast<const sockaddr *>(&sink_addr), sizeof sink_addr), 0);
  dtls_client_disconnect(client);
  EXPECT_TRUE(events_.wait([](events &e) { return e.client_disconnects == 1; }, 3000));
  close(sink);
  EXPECT_FALSE(session_gone(client));
  // It restarts on the same port (a peer with a fixed one): a new client
  // whose first attempt leaves from that socket.
  const sockaddr_in from = dtls_test::local_address(client);
  clients_.clear();
  client = new_client();
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from), 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr *>(&server_addr), sizeof server_addr), 0);
  ASSERT_GE(dup2(fd, client->udp_sock), 0);
  close(fd);
  // Starting over from the same address: the old session ends, a new one
  // is made.
  ASSERT_EQ(dtls_client_connect(client, &kFiveSeconds), 0);
  EXPECT_TRUE(events_.wait([](events &e) { return e.connects_ok == 2; }, 6000));
  // An attempt given up at its deadline just after its last flight leaves
  // the server a session of its own, which the next attempt ends in turn:
  // every session but the last was ended and reported.
  EXPECT_TRUE(events_.wait([](events &e) { return e.accepted >= 2 && e.session_disconnects == e.accepted - 1; }, 3000));
  EXPECT_TRUE(eventually([&] { return dtls_test::session_count(server_) == 1; }, 3000));
  EXPECT_EQ(dtls_client_write(client, "anew", 4), 4);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty() && e.server_data.back() == "anew"; }, 3000));
}

TEST_F(DtlsLink, HandshakeInProgressGivesWayOnlyToANewHelloThatEchoesItsAddressCookie) {
  enum class cookie_kind { none, made_up, altered, two_epochs_old, another_ports, this_epochs, last_epochs };
  const std::vector<uint8_t> own_random(32, 0x07);  // what proven_peer's hellos carry
  const std::vector<uint8_t> new_random(32, 0x3c);
  const struct {
    const char *name;
    cookie_kind cookie;
    const std::vector<uint8_t> &random;
    bool gives_way;
  } cases[] = {
      {"new hello without cookie", cookie_kind::none, new_random, false},
      {"new hello, made-up cookie", cookie_kind::made_up, new_random, false},
      {"new hello, altered cookie", cookie_kind::altered, new_random, false},
      {"new hello, cookie two epochs old", cookie_kind::two_epochs_old, new_random, false},
      {"new hello, another port's cookie", cookie_kind::another_ports, new_random, false},
      {"its own hello again", cookie_kind::this_epochs, own_random, false},
      {"new hello, this epoch's cookie", cookie_kind::this_epochs, new_random, true},
      {"new hello, last epoch's cookie", cookie_kind::last_epochs, new_random, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_in from{};
    const int fd = proven_peer(&from);
    ASSERT_GE(fd, 0);
    // The handshake in progress, told from a new one by when it was made.
    const auto handshake_made = [&] {
      return dtls_test::with_session(server_, from, [](const dtls_session *s) {
        return s != nullptr && s->state.load() == DTLS_SESSION_STATE_ACCEPT ? s->created : 0;
      });
    };
    uint64_t created = 0;
    ASSERT_TRUE(eventually([&] { return (created = handshake_made()) != 0; }, 3000));
    // Made as late as possible: the epochs move on meanwhile.
    const auto cookie = [&] {
      switch (c.cookie) {
        case cookie_kind::none: return std::vector<uint8_t>{};
        case cookie_kind::made_up: return std::vector<uint8_t>(16, 0x55);
        case cookie_kind::altered: {
          std::vector<uint8_t> altered = dtls_test::cookie_for(server_, from);
          altered[3] ^= 1;
          return altered;
        }
        case cookie_kind::two_epochs_old: return dtls_test::cookie_for(server_, from, 2);
        case cookie_kind::another_ports:
          return dtls_test::cookie_for(server_, dtls_test::loopback(ntohs(from.sin_port) ^ 1));
        case cookie_kind::this_epochs: return dtls_test::cookie_for(server_, from);
        case cookie_kind::last_epochs: return dtls_test::cookie_for(server_, from, 1);
      }
      return std::vector<uint8_t>{};
    };
    const sockaddr_in to = dtls_test::loopback(port_);
    const auto forge = [&](const std::vector<uint8_t> &m) {
      ASSERT_EQ(sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
                static_cast<ssize_t>(m.size()));
    };
    if (c.gives_way) {
      // Ended at once and replaced by the session of the new hello. Sent
      // again should an epoch have ended between making its cookie and the
      // server reading it.
      const auto replaced = [&] {
        return dtls_test::with_session(server_, from, [&](const dtls_session *s) {
          return s != nullptr && memcmp(s->hello_random, new_random.data(), new_random.size()) == 0;
        });
      };
      EXPECT_TRUE(eventually(
          [&] {
            forge(dtls_test::client_hello(cookie(), c.random));
            return eventually(replaced, 1000);
          },
          10000))
          << log_.text();
    } else {
      forge(dtls_test::client_hello(cookie(), c.random));
      // A new hello without a cookie after it draws the cookie (if that one
      // did not) once the server has read both; the handshake in progress
      // goes on.
      forge(dtls_test::client_hello({}, new_random));
      EXPECT_TRUE(verify_request_arrives(fd));
      EXPECT_EQ(handshake_made(), created);
    }
    close(fd);
  }
}

// A peer starting over ends its old session with its new hello, which then
// opens the next one. The old session's last datagrams, still waiting in
// its relay, go out as it is freed and must not take the hello's place.
std::atomic<bool> in_callback{false};
std::mutex callback_gate;

TEST_F(DtlsLink, NewHelloThatFreesTheOldSessionOpensTheNextOne) {
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  dtls_session *busy = session();
  ASSERT_NE(busy, nullptr);
  sockaddr_in from{};
  const int fd = proven_peer(&from);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return dtls_test::with_session(server_, from, [](dtls_session *s) { return s != nullptr; }); },
                         3000));
  const std::vector<uint8_t> new_random(32, 0x3c);
  {
    // The server's I/O thread waits in another session's data callback, so
    // that it reads the hello and the old session's datagram in one pass.
    std::unique_lock<std::mutex> gate(callback_gate);
    in_callback = false;
    dtls_session_set_on_data(busy, [](dtls_session *, uint8_t *, size_t) {
      in_callback = true;
      std::lock_guard<std::mutex> g(callback_gate);
    });
    ASSERT_EQ(dtls_client_write(client, "hold", 4), 4);
    ASSERT_TRUE(eventually([] { return in_callback.load(); }, 10000));
    dtls_test::with_session(server_, from, [](dtls_session *s) {
      if (s != nullptr) (void)send(s->ssl_fd, "last flight", 11, MSG_DONTWAIT);
      return 0;
    });
    ASSERT_TRUE(send_hello(fd, dtls_test::cookie_for(server_, from), new_random));
  }
  // No retransmission follows: the one hello must open the session.
  EXPECT_TRUE(eventually([&] { return opened_by(from, new_random); }, 5000)) << log_.text();
  close(fd);
}

// A handshake thread slow to end (here in a listen callback that waits; on
// a busy host any thread may wait its turn) holds up no other peer: the I/O
// thread ends its session for the peer's new hello without waiting for it.
std::mutex listen_gate;  // held by the test while the first listen waits
std::atomic<uint16_t> slow_port{0};
std::atomic<int> slow_listens{0};

bool listen_slowly_once(dtls_server *, dtls_session *s) {
  if (s->peer_addr.sin_port == slow_port.load() && slow_listens.fetch_add(1) == 0) {
    std::lock_guard<std::mutex> g(listen_gate);
  }
  return true;
}

TEST_F(DtlsLink, HandshakeThreadSlowToEndHoldsUpNoOtherPeer) {
  ASSERT_NO_FATAL_FAILURE(warm_up());
  const int threads = dtls_test::count_entries("/proc/self/task");
  const int fds = dtls_test::count_entries("/proc/self/fd");
  on_listen_ = listen_slowly_once;
  dtls_server_destroy(server_);
  start_server(dtls_test::kKey);
  sockaddr_in from{};
  const int fd = udp_peer(&from);
  slow_port = from.sin_port;
  slow_listens = 0;
  {
    std::unique_lock<std::mutex> gate(listen_gate);
    std::vector<uint8_t> cookie;
    ASSERT_TRUE(send_hello(fd, {}));
    ASSERT_FALSE((cookie = await_cookie(fd)).empty());
    ASSERT_TRUE(send_hello(fd, cookie));
    ASSERT_TRUE(eventually([] { return slow_listens.load() == 1; }, 10000));
    // The peer starts over: its old session ends, its thread still waiting.
    const std::vector<uint8_t> new_random(32, 0x5a);
    ASSERT_TRUE(send_hello(fd, cookie, new_random));
    EXPECT_TRUE(eventually([&] { return opened_by(from, new_random); }, 10000)) << "the new hello opened no session";
    dtls_client *client = new_client();
    EXPECT_TRUE(connect(client, 2)) << events_.summary();  // the warm-up linked once
    clients_.clear();
  }
  // Once the thread ends, its session is freed as any other.
  close(fd);
  EXPECT_TRUE(eventually([&] { return dtls_test::count_entries("/proc/self/task") <= threads; }, 20000))
      << dtls_test::count_entries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return dtls_test::count_entries("/proc/self/fd") <= fds; }, 20000))
      << dtls_test::count_entries("/proc/self/fd") << " descriptors, " << fds << " before";
}

TEST_F(DtlsLink, AttemptCutOffMidHandshakeDoesNotHoldUpTheNextFromItsAddress) {
  dtls_client *client = new_client();
  // The client's last attempt got as far as the server's handshake and was
  // then given up (timed out, or the client restarted on the same port).
  std::vector<uint8_t> cookie;
  const auto hello = [&] {
    const std::vector<uint8_t> m = dtls_test::client_hello(cookie);
    return send(client->udp_sock, m.data(), m.size(), 0) == static_cast<ssize_t>(m.size());
  };
  ASSERT_TRUE(hello());
  ASSERT_TRUE(eventually(
      [&] {
        uint8_t reply[256];
        const ssize_t n = recv(client->udp_sock, reply, sizeof reply, MSG_DONTWAIT);
        if (n > 0) cookie = dtls_test::verify_request_cookie(reply, static_cast<size_t>(n));
        return !cookie.empty();
      },
      10000));
  ASSERT_TRUE(hello());
  const sockaddr_in from = dtls_test::local_address(client);
  ASSERT_TRUE(eventually(
      [&] {
        return dtls_test::with_session(server_, from, [](const dtls_session *s) {
          return s != nullptr && s->state.load() == DTLS_SESSION_STATE_ACCEPT;
        });
      },
      3000));
  // The next attempt gets in without waiting for that handshake's time limit.
  ASSERT_TRUE(connect(client));
  EXPECT_FALSE(has_line("E DTLS_server DTLS session handshake timeout"));
  EXPECT_EQ(dtls_client_write(client, "in", 2), 2);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty() && e.server_data.back() == "in"; }, 3000));
  EXPECT_TRUE(eventually([&] { return server_->handshakes.load() == 0; }, 2000));
}

TEST_F(DtlsLink, RefusedAcceptClosesTheSessionWithoutReport) {
  dtls_server_set_on_accept(server_, [](dtls_server *server, dtls_session *s) {
    dtls_session_set_on_disconnect(s, dtls_test::on_session_disconnect);
    dtls_session_set_context(s, dtls_server_get_context(server));
    dtls_test::of(dtls_server_get_context(server))->update([](events &e) { ++e.accepted; });
    return false;
  });
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  EXPECT_TRUE(eventually([&] { return session_gone(client); }, 2000));
  std::lock_guard<std::mutex> g(events_.m);
  EXPECT_EQ(events_.session_disconnects, 0);
}

TEST_F(DtlsLink, HeldSessionAndReconnectingClientDoNotSpin) {
  events_.update([](events &e) { e.release_on_disconnect = false; });
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  dtls_session *held = session();
  ASSERT_NE(held, nullptr);
  // The client leaves; the server's user keeps the session for now.
  dtls_client_disconnect(client);
  ASSERT_TRUE(events_.wait([](events &e) { return e.session_disconnects == 1; }, 3000));
  EXPECT_EQ(held->state.load(), DTLS_SESSION_STATE_DISCONNECTED);
  // A new attempt comes from a new port while the session is held. Neither
  // the server's relay nor the client, whose wake-up from disconnect is
  // stale, may busy-wait meanwhile.
  ASSERT_EQ(dtls_client_connect(client, &kOneSecond), 0);
  EXPECT_LT(cpu_seconds_over(500), 0.2);
  EXPECT_NE(dtls_server_get_session(server_, &held->peer_addr), nullptr);
  // Once let go, the session is reaped and the port is free again. A
  // session of that attempt may still be made on a slow host (the server
  // finishing its handshake after the client gave up); the next attempt ends
  // it, and it is let go as usual rather than held in turn.
  // That session may take the address as soon as the held one is gone, so
  // the held one is told apart by its birth.
  const sockaddr_in peer = held->peer_addr;
  const uint64_t held_created = held->created;
  events_.update([](events &e) { e.release_on_disconnect = true; });
  dtls_session_disconnect(held);
  EXPECT_TRUE(eventually(
      [&] {
        return dtls_test::with_session(server_, peer, [&](const dtls_session *s) {
          return s == nullptr || s != held || s->created != held_created;
        });
      },
      5000));
  EXPECT_TRUE(eventually(
      [&] {
        dtls_client_connect(client, &kFiveSeconds);
        return events_.wait([](events &e) { return e.connects_ok == 2; }, 5000);
      },
      30000))
      << events_.summary() << log_.text();
  EXPECT_LT(cpu_seconds_over(500), 0.2);
  EXPECT_EQ(dtls_client_write(client, "again", 5), 5);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty() && e.server_data.back() == "again"; }, 3000));
}

TEST_F(DtlsLink, ClientAttemptEndsAtItsDeadline) {
  // A socket that never answers stands in for the server.
  const int mute = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at = dtls_test::loopback(0);
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  getsockname(mute, reinterpret_cast<sockaddr *>(&at), &len);
  port_ = ntohs(at.sin_port);
  dtls_client *client = new_client();
  const uint64_t start = arch_monotime();
  ASSERT_EQ(dtls_client_connect(client, &kOneSecond), 0);
  EXPECT_EQ(dtls_client_connect(client, &kOneSecond), 0) << "an attempt under way is not doubled";
  ASSERT_TRUE(events_.wait([](events &e) { return e.connects_failed == 1; }, 3000));
  const double failed_after = seconds_since(start);
  EXPECT_GE(failed_after, 1.0);
  EXPECT_LT(failed_after, 1.6);
  EXPECT_TRUE(eventually([&] { return client->state.load() == DTLS_CLIENT_STATE_IDLE; }, 500));
  EXPECT_TRUE(has_line("W DTLS_client Connection timeout"));
  // The next attempt leaves from a new port: whoever learnt the last one
  // has to find it again.
  const sockaddr_in before = dtls_test::local_address(client);
  ASSERT_EQ(dtls_client_connect(client, &kOneSecond), 0);
  const sockaddr_in after = dtls_test::local_address(client);
  EXPECT_EQ(before.sin_addr.s_addr, after.sin_addr.s_addr);
  EXPECT_NE(before.sin_port, after.sin_port);
  char datagram[2048];
  EXPECT_TRUE(eventually([&] { return recv(mute, datagram, sizeof datagram, MSG_DONTWAIT) > 0; }, 1000));
  clients_.clear();  // ends the running attempt and joins it
  std::lock_guard<std::mutex> g(events_.m);
  EXPECT_EQ(events_.connects_failed, 1) << log_.text();
  close(mute);
}

// Handshakes of strangers (anyone but 127.0.0.1) that passed the cookie
// exchange.
std::atomic<int> strangers_listened{0};
bool count_strangers(dtls_server *, dtls_session *s) {
  if (s->peer_addr.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) strangers_listened++;
  return true;
}

// One host keeps handshakes going from many source ports, of one address
// or of several, each passing the cookie exchange and then falling silent
// (a handshake holds its slot for up to 3 s). A configured peer still links
// within 5 s: an address gets a few handshakes, the last few are kept for
// configured addresses, and strangers' new handshakes are paced, so that
// replacing them does not keep the server busy.
TEST_F(DtlsLink, OneHostCannotKeepAConfiguredPeerFromLinking) {
  on_listen_ = count_strangers;
  const struct {
    const char *name;
    int addresses;
    int ports_each;
  } cases[] = {
      {"one address, 64 ports", 1, 64},
      {"16 addresses, 4 ports each", 16, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dtls_server_destroy(server_);
    start_server(dtls_test::kKey);
    std::vector<int> fds;
    std::vector<sockaddr_in> from;
    for (int a = 0; a < c.addresses; ++a) {
      for (int p = 0; p < c.ports_each; ++p) {
        sockaddr_in address = dtls_test::loopback(0);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + static_cast<uint32_t>(a));
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        socklen_t len = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len);
        fds.push_back(fd);
        from.push_back(address);
      }
    }
    // Every port repeats a proven hello with a new random twice a second,
    // 40 times at most: a held handshake is replaced, a refused one retried.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    strangers_listened = 0;
    const uint64_t attack_began = arch_monotime();
    std::thread attacker([&] {
      const sockaddr_in to = dtls_test::loopback(port_);
      for (uint8_t round = 1; !stop.load() && round <= 40; ++round) {
        for (size_t i = 0; i < fds.size(); ++i) {
          const std::vector<uint8_t> m =
              dtls_test::client_hello(dtls_test::cookie_for(server_, from[i]), std::vector<uint8_t>(32, round));
          (void)sendto(fds[i], m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        }
        rounds++;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
    // Once the host has had its first burst of handshakes: made one after
    // another, they hold the server up for a while on a busy machine, above
    // all under a sanitizer, whose thread start waits for the new thread.
    constexpr int kSlots = DTLS_SERVER_MAX_HANDSHAKES - DTLS_SERVER_KEPT_HANDSHAKES;
    const int burst = std::min(c.addresses * static_cast<int>(DTLS_SERVER_MAX_HANDSHAKES_PER_ADDRESS), kSlots);
    EXPECT_TRUE(eventually([&] { return strangers_listened.load() >= burst; }, 20000));
    int accepted = 0;
    events_.update([&](events &e) { accepted = e.accepted; });
    dtls_client *client = new_client();
    const uint64_t began = arch_monotime();
    ASSERT_EQ(dtls_client_connect(client, &kFiveSeconds), 0);
    EXPECT_TRUE(events_.wait([&](events &e) { return e.connects_ok > 0 || e.connects_failed > 0; }, 10000));
    // Linked within its 5 s deadline; the server's side of it may be told a
    // moment after the client's.
    EXPECT_TRUE(events_.wait([&](events &e) { return e.connects_ok > 0; }, 0))
        << events_.summary() << seconds_since(began) << " s";
    EXPECT_TRUE(events_.wait([&](events &e) { return e.accepted > accepted; }, 5000)) << events_.summary();
    EXPECT_LE(server_->handshakes.load(), DTLS_SERVER_MAX_HANDSHAKES);
    // New handshakes of strangers: their slots' worth at once, then as many
    // per 3 s, however often they are replaced (unpaced, each round of the
    // 16 addresses replaces all of them).
    EXPECT_TRUE(eventually([&] { return rounds.load() >= 4; }, 20000)) << rounds.load() << " rounds";
    // Counted before the time is taken: on a busy host this thread may be
    // held between the two, and handshakes started meanwhile had their time.
    const int listened = strangers_listened.load();
    const double attack_seconds = seconds_since(attack_began);
    EXPECT_LE(listened, kSlots + static_cast<int>(attack_seconds * kSlots / 3.0) + 1) << "in " << attack_seconds << " s";
    stop = true;
    attacker.join();
    for (int fd : fds) close(fd);
    clients_.clear();
    events_.update([](events &e) { e.connects_ok = e.connects_failed = 0; });
  }
}

TEST_F(DtlsLink, FloodOfNewPeersIsBounded) {
  // Peers that do receive at their addresses pass the cookie exchange and
  // then fall silent, each holding a handshake until its time limit.
  constexpr int kPeers = 80;
  static_assert(kPeers > static_cast<int>(DTLS_SERVER_MAX_HANDSHAKES));
  const int threads = dtls_test::count_entries("/proc/self/task");
  int peers[kPeers];
  sockaddr_in from[kPeers];
  std::vector<uint8_t> cookies[kPeers];
  for (int i = 0; i < kPeers; ++i) {
    peers[i] = udp_peer(&from[i]);
    ASSERT_TRUE(send_hello(peers[i], {}));
  }
  EXPECT_EQ(dtls_test::session_count(server_), 0u) << "a hello without its cookie is answered, never given a session";
  for (int i = 0; i < kPeers; ++i) {
    cookies[i] = await_cookie(peers[i]);
    ASSERT_FALSE(cookies[i].empty());
  }
  // All proven at once, and repeated twice a second as peers retransmit: a
  // live handshake takes its own hello as a retransmission, a peer whose
  // handshake ran out starts another. On a busy host the server may not
  // open all of the first ones within one handshake's time limit.
  for (int i = 0; i < kPeers; ++i) ASSERT_TRUE(send_hello(peers[i], cookies[i]));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      for (int i = 0; i < kPeers && !stop.load(); ++i) (void)send_hello(peers[i], dtls_test::cookie_for(server_, from[i]));
    }
  });
  // Never more handshakes than the bound at once, and the bound reached:
  // the peers beyond it dropped, with no thread for them.
  int most = 0, threads_when_full = 0;
  const bool full = eventually(
      [&] {
        most = std::max(most, dtls_test::handshake_count(server_));
        if (most < static_cast<int>(DTLS_SERVER_MAX_HANDSHAKES) ||
            !has_line("D DTLS_server No room for a new session: datagram dropped"))
          return false;
        threads_when_full = dtls_test::count_entries("/proc/self/task");
        return true;
      },
      60000);
  stop = true;
  flood.join();
  ASSERT_TRUE(full) << most << " handshakes at most";
  EXPECT_EQ(most, static_cast<int>(DTLS_SERVER_MAX_HANDSHAKES));
  // The flood's own thread is one more.
  EXPECT_LE(threads_when_full, threads + 1 + static_cast<int>(DTLS_SERVER_MAX_HANDSHAKES));
  // Once their time is up they are reaped, and a real peer gets in.
  EXPECT_TRUE(eventually([&] { return dtls_test::session_count(server_) == 0; }, 30000));
  dtls_client *client = new_client();
  EXPECT_TRUE(connect(client));
  for (int p : peers) close(p);
}

TEST_F(DtlsLink, FiftyCyclesLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(warm_up());
  const int fds = dtls_test::count_entries("/proc/self/fd");
  const int threads = dtls_test::count_entries("/proc/self/task");
  for (int i = 1; i <= 50; ++i) {
    SCOPED_TRACE(i);
    dtls_client *client = new_client();
    ASSERT_TRUE(connect(client, i + 1));
    ASSERT_EQ(dtls_client_write(client, "cycle", 5), 5);
    ASSERT_TRUE(events_.wait([&](events &e) { return static_cast<int>(e.server_data.size()) == i; }, 3000));
    clients_.clear();
  }
  EXPECT_TRUE(events_.wait([](events &e) { return e.session_disconnects == 51; }, 5000));
  EXPECT_TRUE(eventually([&] { return server_->handshakes.load() == 0; }, 1000));
  // Reaped sessions close their pairs; joined threads leave /proc shortly.
  // The first count may still hold the warm-up's closing pair: at most.
  EXPECT_TRUE(eventually([&] { return dtls_test::count_entries("/proc/self/fd") <= fds; }, 5000))
      << dtls_test::count_entries("/proc/self/fd") << " descriptors, " << fds << " before";
  EXPECT_TRUE(eventually([&] { return dtls_test::count_entries("/proc/self/task") <= threads; }, 2000));
}

}  // namespace
