// A server whose path toward one peer is slow enough to fill its UDP
// socket's send buffer: the other peers are still heard, and what waited
// for room reaches the slow peer, in order, once the path speeds up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "dtls/dtls_test_support.h"
#include "tests/netns/netns.h"
#include "tests/support/log_capture.h"

namespace {

using dtls_test::events;
using dtls_test::eventually;

constexpr timespec kFiveSeconds{5, 0};
constexpr char kServerAddr[] = "10.98.0.1";
// Egress toward the far peer: one burst, then a byte a second, until the
// test gives the link its speed back.
constexpr char kSlow[] = "tbf rate 8bit burst 1600 limit 1000000";
constexpr char kFast[] = "tbf rate 100mbit burst 1600 limit 1000000";

// The server's namespace holds it and a near peer on loopback; the far
// peer sits in a namespace of its own behind a veth link.
class DtlsSlowPath : public vz_netns::Test {
 protected:
  void Layout() override {
    ns_server_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(vz_netns::loopback_up());
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ns_far_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(setns(ns_server_, CLONE_NEWNET), 0);
    // Fixed neighbours: address resolution would queue behind the slow egress.
    ASSERT_TRUE(vz_netns::sh("ip link add vS address 02:00:00:00:98:01 type veth peer name vF "
                             "address 02:00:00:00:98:02 netns /proc/%d/fd/%d",
                             getpid(), ns_far_));
    ASSERT_TRUE(vz_netns::sh("ip addr add 10.98.0.1/24 dev vS && ip link set vS up && "
                             "ip neigh replace 10.98.0.2 lladdr 02:00:00:00:98:02 dev vS nud permanent"));
    in_far([] {
      ASSERT_TRUE(vz_netns::sh("ip link set lo up && ip addr add 10.98.0.2/24 dev vF && ip link set vF up && "
                               "ip neigh replace 10.98.0.1 lladdr 02:00:00:00:98:01 dev vF nud permanent"));
    });
  }
  void TearDown() override {
    dtls_client_destroy(far_);
    dtls_client_destroy(near_);
    dtls_server_destroy(server_);
    for (int fd : {ns_server_, ns_far_})
      if (fd >= 0) close(fd);
    vz_netns::Test::TearDown();
  }
  template <typename F>
  void in_far(F f) {
    ASSERT_EQ(setns(ns_far_, CLONE_NEWNET), 0);
    f();
    ASSERT_EQ(setns(ns_server_, CLONE_NEWNET), 0);
  }
  // A client of the server, connected; its socket is made in the far
  // namespace when far is set.
  dtls_client *connect(bool far, events *ev) {
    dtls_client_config c = dtls_test::client_settings(port_);
    dtls_client *client = nullptr;
    if (far) {
      inet_pton(AF_INET, kServerAddr, &c.server_addr.sin_addr);
      in_far([&] { client = dtls_client_create(&c); });
    } else {
      client = dtls_client_create(&c);
    }
    EXPECT_NE(client, nullptr);
    if (client == nullptr) return nullptr;
    dtls_test::bind_client(client, ev);
    EXPECT_EQ(dtls_client_connect(client, &kFiveSeconds), 0);
    EXPECT_TRUE(ev->wait([](events &e) { return e.connects_ok == 1; }, 10000)) << ev->summary();
    return client;
  }
  // Whether the server's UDP socket has no room for one more datagram.
  bool socket_full() {
    int queued = 0, room = 0;
    socklen_t len = sizeof room;
    return ioctl(server_->udp_sock, SIOCOUTQ, &queued) == 0 &&
           getsockopt(server_->udp_sock, SOL_SOCKET, SO_SNDBUF, &room, &len) == 0 && queued >= room;
  }

  vz_test::LogCapture log_;
  int ns_server_ = -1, ns_far_ = -1;
  events server_events_, far_events_, near_events_;
  dtls_server *server_ = nullptr;
  dtls_client *far_ = nullptr, *near_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(DtlsSlowPath, FullSocketTowardOnePeerHoldsUpNeitherReceptionNorThatPeersRecords) {
  dtls_test::server_settings s;
  s.config.bind_addr.sin_addr.s_addr = htonl(INADDR_ANY);
  server_ = dtls_server_create(&s.config);
  ASSERT_NE(server_, nullptr);
  server_->silence_limit_ns.store(600000000000ULL);  // the far peer stays silent throughout
  // The I/O thread sends what goes through a session's relay: handshakes,
  // and sessions that cannot write to their peers themselves.
  server_->direct_sessions.store(false);
  dtls_test::bind_server(server_, &server_events_);
  ASSERT_EQ(dtls_server_start(server_), 1);
  port_ = dtls_test::bound_port(server_);
  far_ = connect(true, &far_events_);
  ASSERT_NE(far_, nullptr);
  dtls_session *far_session = nullptr;
  ASSERT_TRUE(server_events_.wait([&](events &e) { return (far_session = e.session) != nullptr; }, 5000));
  near_ = connect(false, &near_events_);
  ASSERT_NE(near_, nullptr);
  ASSERT_TRUE(server_events_.wait([](events &e) { return e.accepted == 2; }, 5000));

  // A few records fill the server's socket once the far path crawls.
  const int least = 1;
  ASSERT_EQ(setsockopt(server_->udp_sock, SOL_SOCKET, SO_SNDBUF, &least, sizeof least), 0);
  ASSERT_TRUE(vz_netns::sh("tc qdisc add dev vS root %s", kSlow));
  constexpr int kRecords = 40;
  for (int i = 0; i < kRecords; ++i) {
    const std::string r = "far-" + std::to_string(i);
    ASSERT_TRUE(eventually(
        [&] {
          if (dtls_session_write(far_session, r.data(), r.size()) == static_cast<int64_t>(r.size())) return true;
          EXPECT_EQ(errno, EAGAIN);
          (void)dtls_session_wait_writable(far_session, 100);
          return false;
        },
        10000))
        << r;
  }
  // Full, with records of the far peer still waiting behind it.
  ASSERT_TRUE(eventually([&] { return socket_full(); }, 10000));

  // The near peer is heard all the same, while the far one still waits.
  ASSERT_EQ(dtls_client_write(near_, "near", 4), 4);
  EXPECT_TRUE(server_events_.wait([](events &e) { return !e.server_data.empty(); }, 10000))
      << "the server stopped receiving while its socket was full";
  {
    std::lock_guard<std::mutex> g(far_events_.m);
    EXPECT_LT(far_events_.client_data.size(), static_cast<size_t>(kRecords));
  }

  // Once the path is fast again, every record reaches the far peer, in order.
  ASSERT_TRUE(vz_netns::sh("tc qdisc change dev vS root %s", kFast));
  EXPECT_TRUE(far_events_.wait([](events &e) { return e.client_data.size() >= kRecords; }, 20000))
      << far_events_.client_data.size() << " of " << kRecords << " arrived";
  std::lock_guard<std::mutex> g(far_events_.m);
  for (size_t i = 0; i < far_events_.client_data.size(); ++i)
    EXPECT_EQ(far_events_.client_data[i], "far-" + std::to_string(i));
}

}  // namespace
