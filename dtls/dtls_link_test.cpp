// Server and clients talking over loopback: handshakes, data, losses,
// limits and clean-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

constexpr timespec kOneSecond{1, 0};
constexpr timespec kFiveSeconds{5, 0};

struct client_deleter {
  void operator()(dtls_client *c) const { dtls_client_destroy(c); }
};
using client_ptr = std::unique_ptr<dtls_client, client_deleter>;

// Polls pred every 5 ms for at most ms milliseconds; true once it holds.
template <typename Pred>
bool eventually(Pred pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Processor time the whole process spends over the next ms milliseconds.
double cpu_seconds_over(int ms) {
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

double seconds_since(uint64_t start_ns) { return static_cast<double>(arch_monotime() - start_ns) / 1e9; }

// A running server on loopback whose callbacks record into events_.
class DtlsLink : public ::testing::Test {
 protected:
  void SetUp() override { start_server(dtls_test::kKey); }
  void TearDown() override {
    clients_.clear();
    dtls_server_destroy(server_);
  }

  void start_server(const char *key, uint16_t port = 0) {
    dtls_test::server_settings s(key);
    s.config.bind_addr.sin_port = htons(port);
    server_ = dtls_server_create(&s.config);
    ASSERT_NE(server_, nullptr);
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

  bool session_gone(const dtls_client *client) {
    const sockaddr_in a = dtls_test::local_address(client);
    return dtls_server_get_session(server_, &a) == nullptr;
  }

  vz_test::LogCapture log_;
  events events_;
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

TEST_F(DtlsLink, DifferentKeysNeverConnect) {
  const struct {
    const char *name;
    const char *key;
  } cases[] = {
      {"differs after the first character", "cXrrect horse battery staple"},
      {"empty", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    events_.update([](events &e) { e.connects_ok = e.connects_failed = e.client_disconnects = e.accepted = 0; });
    dtls_client *client = new_client(c.key);
    ASSERT_EQ(dtls_client_connect(client, &kOneSecond), 0);
    // The attempt ends: refused by the server's alert, or at its deadline.
    EXPECT_TRUE(events_.wait([](events &e) { return e.connects_failed + e.client_disconnects > 0; }, 3000));
    EXPECT_TRUE(eventually([&] { return client->state.load() == DTLS_CLIENT_STATE_IDLE; }, 1000));
    EXPECT_EQ(dtls_client_write(client, "x", 1), -1);
    std::lock_guard<std::mutex> g(events_.m);
    EXPECT_EQ(events_.connects_ok, 0);
    EXPECT_EQ(events_.accepted, 0);
    EXPECT_TRUE(events_.server_data.empty());
  }
  // A wrong key's Finished fails its record check and is dropped as DTLS
  // drops such records, so the server's side ends at its time limit; an
  // empty key makes the client give up with an alert.
  EXPECT_TRUE(eventually([&] { return has_line_starting("E DTLS_server DTLS session handshake timeout"); }, 4000));
  EXPECT_TRUE(has_line_starting("E DTLS_server DTLS session error: "));
  EXPECT_TRUE(has_line("E DTLS_client Client is not connected to server"));
}

TEST_F(DtlsLink, SilentPeerIsDroppedAfterThreeSecondsWithoutHoldingUpOthers) {
  sockaddr_in from{};
  const int silent = udp_peer(&from);
  ASSERT_GE(silent, 0);
  const sockaddr_in to = dtls_test::loopback(port_);
  const uint64_t sent = arch_monotime();
  ASSERT_EQ(sendto(silent, "hello", 5, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to), 5);
  ASSERT_TRUE(eventually([&] { return dtls_server_get_session(server_, &from) != nullptr; }, 1000));

  // Another peer connects and talks while the silent one still waits.
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  ASSERT_EQ(dtls_client_write(client, "meanwhile", 9), 9);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty(); }, 2000));
  EXPECT_LT(seconds_since(sent), 2.5);
  EXPECT_NE(dtls_server_get_session(server_, &from), nullptr);

  const std::string timeout_line = "E DTLS_server DTLS session handshake timeout";
  ASSERT_TRUE(eventually([&] { return has_line(timeout_line); }, 5000));
  const double closed_after = seconds_since(sent);
  EXPECT_GE(closed_after, 3.0);
  EXPECT_LT(closed_after, 3.8);
  EXPECT_TRUE(eventually([&] { return dtls_server_get_session(server_, &from) == nullptr; }, 1500));
  EXPECT_TRUE(dtls_client_is_connected(client));
  close(silent);
}

TEST_F(DtlsLink, StopEndsAHandshakeInProgressAtOnce) {
  sockaddr_in from{};
  const int silent = udp_peer(&from);
  const sockaddr_in to = dtls_test::loopback(port_);
  ASSERT_EQ(sendto(silent, "hello", 5, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to), 5);
  ASSERT_TRUE(eventually([&] { return dtls_server_get_session(server_, &from) != nullptr; }, 1000));
  const uint64_t start = arch_monotime();
  dtls_server_stop(server_);
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_FALSE(dtls_server_is_start(server_));
  EXPECT_TRUE(eventually([&] { return server_->handshakes.load() == 0; }, 1000));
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
        dtls_client_connect(client, &kOneSecond);
        return events_.wait([](events &e) { return e.connects_ok == 2; }, 1500);
      },
      6000));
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

// A ClientHello record as a DTLS 1.2 peer starts with, carrying `cookie`.
std::vector<uint8_t> client_hello(const std::vector<uint8_t> &cookie) {
  std::vector<uint8_t> body = {0xfe, 0xfd};
  body.resize(2 + 32, 0x07);  // random
  body.push_back(0);          // no session id
  body.push_back(static_cast<uint8_t>(cookie.size()));
  body.insert(body.end(), cookie.begin(), cookie.end());
  body.insert(body.end(), {0x00, 0x02, 0x00, 0xa8, 0x01, 0x00});  // one PSK suite, no compression
  const auto n = static_cast<uint8_t>(body.size());
  std::vector<uint8_t> m = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(12 + n)};
  m.insert(m.end(), {1, 0, 0, n, 0, 0, 0, 0, 0, 0, 0, n});
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

TEST_F(DtlsLink, ConnectedSessionEndsOnlyForAHelloThatEchoesItsCookie) {
  dtls_client *client = new_client();
  ASSERT_TRUE(connect(client));
  dtls_session *s = session();
  ASSERT_NE(s, nullptr);
  // Written on the client's own socket: exactly what a sender forging the
  // client's address would deliver.
  const auto forge = [&](const std::vector<uint8_t> &m) {
    ASSERT_EQ(send(client->udp_sock, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
  };
  const auto answered = [&] {
    const auto lines = log_.lines();
    return std::count(lines.begin(), lines.end(), "D DTLS_server ClientHello on a connected session: cookie requested");
  };
  const std::vector<uint8_t> hello = client_hello({});
  forge(std::vector<uint8_t>(hello.begin(), hello.begin() + 20));  // cut short: dropped
  forge(hello);
  ASSERT_TRUE(eventually([&] { return answered() == 1; }, 2000));
  forge(client_hello(std::vector<uint8_t>(16, 0x55)));
  ASSERT_TRUE(eventually([&] { return answered() == 2; }, 2000));
  // The session lives on and carries data.
  EXPECT_EQ(s->state.load(), DTLS_SESSION_STATE_CONNECTED);
  ASSERT_EQ(dtls_client_write(client, "still", 5), 5);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty() && e.server_data.back() == "still"; }, 3000));
  {
    std::lock_guard<std::mutex> g(events_.m);
    EXPECT_EQ(events_.session_disconnects, 0);
  }
  // Echoing the cookie proves the sender receives at that address. The
  // cookie is read after its log line, which the I/O thread wrote after it.
  forge(client_hello(std::vector<uint8_t>(s->restart_cookie, s->restart_cookie + 16)));
  EXPECT_TRUE(events_.wait([](events &e) { return e.session_disconnects == 1; }, 3000));
  EXPECT_TRUE(eventually([&] { return session_gone(client); }, 2000));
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
  ASSERT_EQ(::connect(client->udp_sock, reinterpret_cast<const sockaddr *>(&server_addr), sizeof server_addr), 0);
  close(sink);
  EXPECT_FALSE(session_gone(client));
  // Starting over from the same address: the old session ends, a new one
  // is made.
  EXPECT_TRUE(eventually(
      [&] {
        dtls_client_connect(client, &kOneSecond);
        return events_.wait([](events &e) { return e.connects_ok == 2; }, 1500);
      },
      8000));
  EXPECT_TRUE(events_.wait([](events &e) { return e.accepted == 2 && e.session_disconnects == 1; }, 3000));
  EXPECT_EQ(dtls_client_write(client, "anew", 4), 4);
  EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty() && e.server_data.back() == "anew"; }, 3000));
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
  // A new attempt from the same port lands in the held session. Neither the
  // server's relay nor the client, whose wake-up from disconnect is stale,
  // may busy-wait meanwhile.
  ASSERT_EQ(dtls_client_connect(client, &kOneSecond), 0);
  EXPECT_LT(cpu_seconds_over(500), 0.2);
  EXPECT_NE(dtls_server_get_session(server_, &held->peer_addr), nullptr);
  // Once let go, the session is reaped and the port is free again.
  const sockaddr_in peer = held->peer_addr;
  dtls_session_disconnect(held);
  EXPECT_TRUE(eventually([&] { return dtls_server_get_session(server_, &peer) == nullptr; }, 2000));
  EXPECT_TRUE(eventually(
      [&] {
        dtls_client_connect(client, &kOneSecond);
        return events_.wait([](events &e) { return e.connects_ok == 2; }, 1500);
      },
      6000));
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
  // The next attempt leaves from the same address and port.
  const sockaddr_in before = dtls_test::local_address(client);
  ASSERT_EQ(dtls_client_connect(client, &kOneSecond), 0);
  const sockaddr_in after = dtls_test::local_address(client);
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
  char datagram[2048];
  EXPECT_TRUE(eventually([&] { return recv(mute, datagram, sizeof datagram, MSG_DONTWAIT) > 0; }, 1000));
  clients_.clear();  // ends the running attempt and joins it
  std::lock_guard<std::mutex> g(events_.m);
  EXPECT_EQ(events_.connects_failed, 1) << log_.text();
  close(mute);
}

TEST_F(DtlsLink, FloodOfNewPeersIsBounded) {
  constexpr int kPeers = 80;
  static_assert(kPeers > static_cast<int>(DTLS_SERVER_MAX_HANDSHAKES));
  const int threads = dtls_test::count_entries("/proc/self/task");
  int peers[kPeers];
  sockaddr_in from[kPeers];
  const sockaddr_in to = dtls_test::loopback(port_);
  for (int i = 0; i < kPeers; ++i) {
    peers[i] = udp_peer(&from[i]);
    ASSERT_EQ(sendto(peers[i], "hello", 5, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to), 5);
  }
  auto sessions = [&] {
    int n = 0;
    for (const sockaddr_in &a : from) {
      if (dtls_server_get_session(server_, &a) != nullptr) ++n;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return has_line("D DTLS_server No room for a new session: datagram dropped"); }, 30000));
  EXPECT_EQ(sessions(), static_cast<int>(DTLS_SERVER_MAX_HANDSHAKES));
  EXPECT_LE(dtls_test::count_entries("/proc/self/task"), threads + static_cast<int>(DTLS_SERVER_MAX_HANDSHAKES));
  // Once their time is up they are reaped, and a real peer gets in.
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }, 30000));
  dtls_client *client = new_client();
  EXPECT_TRUE(connect(client));
  for (int p : peers) close(p);
}

TEST_F(DtlsLink, FiftyCyclesLeaveNothingBehind) {
  // Warm up once so that lazily made library state is not counted.
  {
    dtls_client *client = new_client();
    ASSERT_TRUE(connect(client));
    const sockaddr_in from = dtls_test::local_address(client);
    clients_.clear();
    ASSERT_TRUE(eventually([&] { return dtls_server_get_session(server_, &from) == nullptr; }, 3000));
  }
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
