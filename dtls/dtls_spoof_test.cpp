// Records forged by a sender without the key, written into a live link in
// either direction with the other end's address as their source: none of
// them may end the link, stall its data or make a thread spin.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dtls/dtls_test_support.h"
#include "foundation/arch/arch.h"
#include "tests/support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;
using dtls_test::events;
using dtls_test::eventually;

constexpr timespec kOneSecond{1, 0};

// Stands where the path between a client and the server is: relays both
// ways, one leg per client port (as the server sees it, each leg is its
// own client), and writes into either direction of the newest leg what a
// sender forging the other end's address would deliver. Keeps the last
// application record seen each way, for replays.
class Path {
 public:
  explicit Path(uint16_t server_port) : server_(dtls_test::loopback(server_port)) {
    front_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = dtls_test::loopback(0);
    bind(front_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Path() {
    stop_ = true;
    thread_.join();
    for (const leg &l : legs_) close(l.upstream);
    close(front_);
  }
  Path(const Path &) = delete;
  Path &operator=(const Path &) = delete;

  uint16_t port() const { return port_; }
  size_t legs() {
    std::lock_guard<std::mutex> g(m_);
    return legs_.size();
  }
  // Toward the server, from a client's address as the server sees it; the
  // newest client's unless told which (counting from 0).
  void to_server(const bytes &m, size_t leg = SIZE_MAX) {
    std::lock_guard<std::mutex> g(m_);
    if (!legs_.empty()) (void)send(legs_[std::min(leg, legs_.size() - 1)].upstream, m.data(), m.size(), 0);
  }
  // Toward a client, from the server's address as that client sees it.
  void to_client(const bytes &m, size_t leg = SIZE_MAX) {
    std::lock_guard<std::mutex> g(m_);
    if (!legs_.empty())
      (void)sendto(front_, m.data(), m.size(), 0,
                   reinterpret_cast<const sockaddr *>(&legs_[std::min(leg, legs_.size() - 1)].client),
                   sizeof(sockaddr_in));
  }
  bytes last_record(bool toward_server) {
    std::lock_guard<std::mutex> g(m_);
    return toward_server ? last_up_ : last_down_;
  }
  // The cookie of the last HelloVerifyRequest toward a client, and how
  // many there were.
  bytes last_cookie() {
    std::lock_guard<std::mutex> g(m_);
    return cookie_;
  }
  size_t cookies() {
    std::lock_guard<std::mutex> g(m_);
    return cookies_;
  }

 private:
  struct leg {
    sockaddr_in client;
    int upstream;
  };

  void keep(bytes *last, const uint8_t *d, ssize_t n) {
    if (n > 13 && d[0] == 23) last->assign(d, d + n);  // application data
  }

  void run() {
    uint8_t buffer[4096];
    while (!stop_) {
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> g(m_);
        for (const leg &l : legs_) fds.push_back({l.upstream, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::lock_guard<std::mutex> g(m_);
      if ((fds[0].revents & POLLIN) != 0) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(front_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n >= 0) {
          leg *l = nullptr;
          for (leg &each : legs_)
            if (each.client.sin_port == from.sin_port) l = &each;
          if (l == nullptr) {
            const int up = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = dtls_test::loopback(0);
            bind(up, reinterpret_cast<sockaddr *>(&a), sizeof a);
            connect(up, reinterpret_cast<const sockaddr *>(&server_), sizeof server_);
            legs_.push_back({from, up});
            l = &legs_.back();
          }
          keep(&last_up_, buffer, n);
          (void)send(l->upstream, buffer, static_cast<size_t>(n), 0);
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) continue;
        keep(&last_down_, buffer, n);
        if (const bytes c = dtls_test::verify_request_cookie(buffer, static_cast<size_t>(n)); !c.empty()) {
          cookie_ = c;
          cookies_++;
        }
        for (const leg &l : legs_)
          if (l.upstream == fds[i].fd)
            (void)sendto(front_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&l.client),
                         sizeof l.client);
      }
    }
  }

  sockaddr_in server_;
  int front_ = -1;
  uint16_t port_ = 0;
  std::mutex m_;
  std::vector<leg> legs_;
  bytes last_up_, last_down_;
  bytes cookie_;
  size_t cookies_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A DTLS 1.2 record header and body as a sender without the key makes it up.
bytes record(uint8_t type, uint16_t epoch, uint64_t sequence, const bytes &body) {
  bytes m = {type, 0xfe, 0xfd, static_cast<uint8_t>(epoch >> 8), static_cast<uint8_t>(epoch)};
  for (int shift = 40; shift >= 0; shift -= 8) m.push_back(static_cast<uint8_t>(sequence >> shift));
  m.push_back(static_cast<uint8_t>(body.size() >> 8));
  m.push_back(static_cast<uint8_t>(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

bytes junk(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return b;
}

// The connected epoch's records cut below any cipher's tag, alerts of
// either epoch, and a new ClientHello, in turn: what a flood mixes.
bytes forged(int i) {
  const auto n = static_cast<uint64_t>(i);
  switch (i % 4) {
    case 0:
    case 1:
      return record(23, 1, 0x100000 + n, junk(1 + n % 15, static_cast<uint8_t>(i)));
    case 2:
      return record(21, n % 2, 0x100000 + n, {2, 40});
    default:
      return dtls_test::client_hello({});
  }
}

// Processor time of each thread of the process, by thread id, in seconds.
std::map<int, double> thread_times() {
  std::map<int, double> out;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char line[1024] = "";
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char *after_name = read ? strrchr(line, ')') : nullptr;
    unsigned long user = 0, system = 0;
    // Fields after the name: state, then 10 more before utime and stime.
    if (after_name != nullptr &&
        sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) == 2)
      out[atoi(e->d_name)] = static_cast<double>(user + system) / tick;
  }
  closedir(d);
  return out;
}

// The largest share of a core any one thread used over the next ms milliseconds.
double busiest_thread_over(int ms) {
  const auto before = thread_times();
  const uint64_t start = arch_monotime();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const auto after = thread_times();
  const double window = dtls_test::seconds_since(start);
  double most = 0;
  for (const auto &[tid, t] : after) {
    const auto was = before.find(tid);
    if (was != before.end()) most = std::max(most, (t - was->second) / window);
  }
  return most;
}

class DtlsSpoof : public ::testing::Test {
 protected:
  void SetUp() override {
    dtls_test::server_settings s;
    server_ = dtls_server_create(&s.config);
    ASSERT_NE(server_, nullptr);
    dtls_test::bind_server(server_, &events_);
    ASSERT_EQ(dtls_server_start(server_), 1);
    path_ = std::make_unique<Path>(dtls_test::bound_port(server_));
    dtls_client_config c = dtls_test::client_settings(path_->port());
    client_ = dtls_client_create(&c);
    ASSERT_NE(client_, nullptr);
    dtls_test::bind_client(client_, &events_);
    keeper_ = std::thread([this] { keep_linked(); });
    ASSERT_TRUE(events_.wait([](events &e) { return e.connects_ok == 1 && e.session != nullptr; }, 10000))
        << events_.summary() << log_.text();
  }
  void TearDown() override {
    stop_ = true;
    if (keeper_.joinable()) keeper_.join();
    dtls_client_destroy(client_);
    path_.reset();
    dtls_server_destroy(server_);
  }

  // What the router's connect timer does: a new attempt whenever the client
  // is idle, and a relink when asked.
  void keep_linked() {
    while (!stop_) {
      if (relink_.exchange(false)) dtls_client_disconnect(client_);
      if (client_->state.load() == DTLS_CLIENT_STATE_IDLE) dtls_client_connect(client_, &kOneSecond);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Samples each way, numbered, paced so that loopback loses none; each
  // step also writes the row's forged records. True once all arrived.
  template <typename Forge>
  bool stream(const std::string &tag, int samples, Forge forge) {
    dtls_session *session;
    {
      std::lock_guard<std::mutex> g(events_.m);
      session = events_.session;
    }
    for (int i = 0; i < samples; ++i) {
      const std::string up = tag + " up " + std::to_string(i), down = tag + " down " + std::to_string(i);
      if (dtls_client_write(client_, up.data(), up.size()) != static_cast<int64_t>(up.size())) return false;
      if (dtls_session_write(session, down.data(), down.size()) != static_cast<int64_t>(down.size())) return false;
      forge(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return events_.wait(
        [&](events &e) {
          for (int i = 0; i < samples; ++i) {
            const std::string up = tag + " up " + std::to_string(i), down = tag + " down " + std::to_string(i);
            if (std::find(e.server_data.begin(), e.server_data.end(), up) == e.server_data.end()) return false;
            if (std::find(e.client_data.begin(), e.client_data.end(), down) == e.client_data.end()) return false;
          }
          return true;
        },
        5000);
  }

  void forge(bool toward_server, const bytes &m, size_t leg = SIZE_MAX) {
    if (toward_server)
      path_->to_server(m, leg);
    else
      path_->to_client(m, leg);
  }

  struct counts {
    int accepted, session_disconnects, connects_ok, client_disconnects;
    bool operator==(const counts &) const = default;
  };
  counts now() {
    std::lock_guard<std::mutex> g(events_.m);
    return {events_.accepted, events_.session_disconnects, events_.connects_ok, events_.client_disconnects};
  }

  // Whether the client linked again since before, within ms milliseconds.
  bool relinked(const counts &before, int ms) {
    return events_.wait(
        [&](events &e) {
          return e.connects_ok > before.connects_ok && e.accepted > before.accepted && e.session != nullptr &&
                 dtls_client_is_connected(client_);
        },
        ms);
  }

  size_t lines_starting(const std::string &start) {
    const auto lines = log_.lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(start, 0) == 0; }));
  }

  vz_test::LogCapture log_;
  events events_;
  dtls_server *server_ = nullptr;
  dtls_client *client_ = nullptr;
  std::unique_ptr<Path> path_;
  std::thread keeper_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> relink_{false};
};

// One forged record per sample of the stream, or for the relink row a
// burst of them while the client links again. The server answers a hello
// instead of dropping it.
struct Row {
  const char *name;
  bytes (*make)(Path &, bool toward_server, int i);
  bool relink;
  bool hello = false;
};

// A new ClientHello echoing the cookie of the address it claims, as a
// sender on the path can make, which sees the cookie the server sends the
// client for a hello of its own: it opens a handshake that never completes.
bytes proven_hello(Path &p, bool toward_server, int i) {
  const bytes random(32, 0x3c);
  if (toward_server && i == 0) {
    const size_t seen = p.cookies();
    p.to_server(dtls_test::client_hello({}, random));
    eventually([&] { return p.cookies() > seen; }, 2000);
  }
  return dtls_test::client_hello(p.last_cookie(), random);
}

const Row kRows[] = {
    {"OneByteBodyInTheConnectedEpoch",
     [](Path &, bool, int i) { return record(23, 1, 0x200000 + static_cast<uint64_t>(i), junk(1, 1)); }, false},
    {"EightByteBodyInTheConnectedEpoch",
     [](Path &, bool, int i) { return record(23, 1, 0x200000 + static_cast<uint64_t>(i), junk(8, 2)); }, false},
    {"FifteenByteBodyInTheConnectedEpoch",
     [](Path &, bool, int i) { return record(23, 1, 0x200000 + static_cast<uint64_t>(i), junk(15, 3)); }, false},
    {"EpochZeroAlert", [](Path &, bool, int i) { return record(21, 0, static_cast<uint64_t>(i), {2, 40}); }, false},
    {"EpochOneAlert", [](Path &, bool, int i) { return record(21, 1, 0x200000 + static_cast<uint64_t>(i), {2, 0}); },
     false},
    {"EpochOneAlertOfAnEncryptedOnesSize",
     [](Path &, bool, int i) { return record(21, 1, 0x200000 + static_cast<uint64_t>(i), junk(26, 4)); }, false},
    {"NewClientHello", [](Path &, bool, int) { return dtls_test::client_hello({}); }, false, true},
    {"NewClientHelloEchoingTheAddresssCookie", proven_hello, false, true},
    {"ReplayedRecord",
     [](Path &p, bool toward_server, int) {
       // The sample just written, once the path has seen it.
       eventually([&] { return !p.last_record(toward_server).empty(); }, 2000);
       return p.last_record(toward_server);
     },
     false},
    {"EmptyDatagram", [](Path &, bool, int) { return bytes{}; }, false},
    {"BurstOf2500DuringARelink", [](Path &, bool, int i) { return forged(i); }, true},
};

class DtlsSpoofRow : public DtlsSpoof, public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(DtlsSpoofRow, LinkIsKeptAndEverySampleDelivered) {
  const Row &row = kRows[std::get<0>(GetParam())];
  const bool toward_server = std::get<1>(GetParam());
  const counts before = now();
  if (!row.relink) {
    EXPECT_TRUE(stream("kept", 20, [&](int i) { forge(toward_server, row.make(*path_, toward_server, i)); }))
        << events_.summary();
    EXPECT_EQ(now(), before) << "the link was ended: " << events_.summary() << log_.text();
    // The side that dropped them names them once (within the second the
    // stream takes), with the peer's address; the server answers a hello
    // with its cookie instead.
    const bool hello = row.hello;
    const std::string line = toward_server ? "W DTLS_server Dropped " : "W DTLS_client Dropped ";
    EXPECT_EQ(lines_starting(line), hello && toward_server ? 0u : 1u) << log_.text();
    EXPECT_TRUE((hello && toward_server) || log_.text().find(" records from 127.0.0.1:") != std::string::npos);
  } else {
    // 2,500 over about 5 s, blind: to the port the client had when the
    // burst began, as a sender that learnt it then and sweeps on.
    const size_t leg = path_->legs() - 1;
    std::thread burst([&] {
      for (int i = 0; i < 2500; ++i) {
        forge(toward_server, row.make(*path_, toward_server, i), leg);
        if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t start = arch_monotime();
    relink_ = true;
    // The link is back within a few seconds, and carries every sample,
    // while the burst goes on.
    EXPECT_TRUE(relinked(before, 4000)) << events_.summary() << log_.text();
    EXPECT_TRUE(stream("relinked", 20, [](int) {})) << events_.summary();
    EXPECT_LT(dtls_test::seconds_since(start), 4.5);
    burst.join();
  }
  // No thread spins on a connection that failed.
  EXPECT_LT(busiest_thread_over(1500), 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DtlsSpoofRow, ::testing::Combine(::testing::Range<size_t>(0, std::size(kRows)), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<size_t, bool>> &info) {
      return std::string(kRows[std::get<0>(info.param)].name) +
             (std::get<1>(info.param) ? "TowardTheServer" : "TowardTheClient");
    });

// A read side that fails as a broken connection does: with an error that
// is no wait for the next datagram, and without taking the datagram.
BIO *failing_bio() {
  static BIO_METHOD *const method = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "failing");
    BIO_meth_set_read(m, [](BIO *, char *, int) { return -1; });
    BIO_meth_set_ctrl(m, [](BIO *, int, long, void *) -> long { return 0; });
    return m;
  }();
  BIO *b = BIO_new(method);
  BIO_set_init(b, 1);
  return b;
}

// Each end in turn has its connection fail under it while the other writes
// to it: the failed SSL object is closed and never read again (no thread
// spins on the unread datagrams), its user is told once, and the link is
// made again.
TEST_F(DtlsSpoof, FailedConnectionIsClosedAndNeverReadAgain) {
  for (const bool client_side : {true, false}) {
    SCOPED_TRACE(client_side ? "the client's" : "the server's");
    const counts before = now();
    dtls_session *session;
    {
      std::lock_guard<std::mutex> g(events_.m);
      session = events_.session;
    }
    ASSERT_NE(session, nullptr);
    if (client_side) {
      std::lock_guard<std::mutex> g(client_->lock);
      SSL_set0_rbio(client_->ssl, failing_bio());
    } else {
      std::lock_guard<std::mutex> g(session->lock);
      SSL_set0_rbio(session->ssl, failing_bio());
    }
    for (int i = 0; i < 5; ++i) {
      if (client_side)
        dtls_session_write(session, "to a failed end", 15);
      else
        dtls_client_write(client_, "to a failed end", 15);
    }
    EXPECT_TRUE(events_.wait(
        [&](events &e) {
          return client_side ? e.client_disconnects == before.client_disconnects + 1
                             : e.session_disconnects == before.session_disconnects + 1;
        },
        5000))
        << events_.summary();
    EXPECT_LT(busiest_thread_over(1500), 0.1);
    EXPECT_TRUE(relinked(before, 10000)) << events_.summary() << log_.text();
    EXPECT_TRUE(stream(client_side ? "after the client's" : "after the server's", 5, [](int) {}));
  }
}

TEST_F(DtlsSpoof, RelinkLeavesFromANewPort) {
  const sockaddr_in first = dtls_test::local_address(client_);
  const counts before = now();
  relink_ = true;
  ASSERT_TRUE(relinked(before, 10000));
  const sockaddr_in second = dtls_test::local_address(client_);
  EXPECT_NE(first.sin_port, second.sin_port);
  EXPECT_TRUE(stream("new port", 5, [](int) {}));
}

}  // namespace
