// Queues, the transmit flushes, compression, the transmit limit and the
// routing decision's fan-out, against a running service in a namespace.
#include <gtest/gtest.h>
#include <lz4.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/core_test_util.h"
#include "core/rs_private.h"
#include "core/rs_ref.h"
#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_arrayqueue.h"
#include "foundation/containers/ql_hashmap.h"
#include "rtps/rtps.h"
#include "rtps/rtps_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_delay.h"
#include "tests/support/udp_meter.h"

// The routing core's sends go through here (linked with --wrap=sendto): a
// send to refused_port fails once, as it would on a full socket. Sends to
// watched_port are counted by the thread that makes them.
std::atomic<uint16_t> refused_port{0};
std::atomic<uint16_t> watched_port{0};
std::atomic<int> watched_by_receiver{0};
std::atomic<int> watched_by_transmitter{0};

extern "C" ssize_t __real_sendto(int fd, const void *buf, size_t n, int flags, const sockaddr *to, socklen_t len);
extern "C" ssize_t __wrap_sendto(int fd, const void *buf, size_t n, int flags, const sockaddr *to, socklen_t len) {
  if (watched_port.load() != 0 && to != nullptr && to->sa_family == AF_INET &&
      ntohs(reinterpret_cast<const sockaddr_in *>(to)->sin_port) == watched_port.load()) {
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (strcmp(name, "rs_endpoint_rx") == 0) watched_by_receiver++;
    if (strcmp(name, "gds_tx_thread") == 0) watched_by_transmitter++;
  }
  uint16_t port = refused_port.load();
  if (port != 0 && to != nullptr && to->sa_family == AF_INET &&
      ntohs(reinterpret_cast<const sockaddr_in *>(to)->sin_port) == port &&
      refused_port.compare_exchange_strong(port, 0)) {
    errno = EAGAIN;
    return -1;
  }
  return __real_sendto(fd, buf, n, flags, to, len);
}

namespace {

using core_test::announcement_of;
using core_test::CoreNetns;
using core_test::heartbeat_of;
using core_test::hold_endpoint_reads;
using core_test::hold_receiver;
using core_test::receiver_held;
using core_test::P1;
using core_test::P2;
using core_test::P3;
using core_test::ip;
using core_test::kIfAddr;
using core_test::make_config;
using core_test::UdpPeer;
using core_test::wait_for;
using rtps_test::bytes;

constexpr uint32_t kUserWriter = 0x00000102;
constexpr uint32_t kUserReader = 0x00000207;

// A user DATA of writer kUserWriter from src, optionally addressed to dst.
bytes user_message(const uint8_t *src, const uint8_t *dst = nullptr, size_t payload = 16, uint8_t fill = 0x55) {
  rtps_test::builder m;
  m.header(src);
  if (dst != nullptr) m.info_dst(dst);
  m.user_data(0, kUserWriter, 1, bytes(payload, fill));
  return m.b;
}

bytes builtin_message(const uint8_t *src) {
  rtps_test::builder m;
  m.header(src);
  m.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, 3, 7);
  return m.b;
}

rs_ref *ref_of(const bytes &b) { return ref_create(b.data(), static_cast<int64_t>(b.size()), true); }

void guid_of(uint8_t out[16], const uint8_t *prefix, uint32_t entity) {
  memcpy(out, prefix, 12);
  for (int i = 0; i < 4; i++) out[12 + i] = static_cast<uint8_t>(entity >> (24 - 8 * i));
}

// A peer whose transmit thread is stopped, so the test drives its flushes
// and reads its queues.
struct TxNetns : CoreNetns {
  gds *held_peer(uint32_t addr, uint16_t port, const uint8_t *prefix = nullptr) {
    gds *g = gds_create(s, GDS_TYPE_NON_SECURE, "held", rs_network_key(addr, port), prefix);
    if (g != nullptr) rs_thread_stop(&g->tx);
    return g;
  }
  // A service under a transmit limit, and a held peer at port 7399 of the
  // interface address.
  gds *limited_peer(uint64_t tx_limit) {
    config *c = make_config();
    c->tx_limit = tx_limit;
    return start(c) != nullptr ? held_peer(kIfAddr, 7399) : nullptr;
  }
  static bool same(const rs_ref *r, const bytes &b) {
    return r != nullptr && r->len == static_cast<int64_t>(b.size()) && memcmp(r->data, b.data(), b.size()) == 0;
  }
};

using Queues = TxNetns;

TEST_F(Queues, EnqueueChoosesTheQueueAndRefusesWhenFull) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *g = held_peer(ip("192.0.2.20"), 7300);
  ASSERT_NE(g, nullptr);
  gds_participant *p = gds_add_participant(g, P2, 0, ip("192.0.2.20"), 1, 2, 3, 4, 5, 10000000000ULL);
  ASSERT_NE(p, nullptr);
  // Its queues are guarded by the other space's lock.
  gds *other = held_peer(ip("192.0.2.21"), 7300);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(gds_add_participant(other, P1, 0, ip("192.0.2.21"), 1, 2, 3, 4, 5, 10000000000ULL), nullptr);
  struct Case {
    const char *name;
    bytes msg;
    ql_arrayqueue **queue;  // where the queue is (a participant's is made on first use); NULL: refused
  };
  const Case cases[] = {
      {"builtin writer", builtin_message(P1), &g->builtin_queue},
      {"no INFO_DST", user_message(P1), &g->default_queue},
      {"INFO_DST of zeros", user_message(P1, RTPS_GUIDPREFIX_NIL), &g->default_queue},
      {"known participant", user_message(P1, P2), &p->queues[0]},
      // The tree chose this peer as the way to a participant learnt
      // elsewhere, or further on: the peer's own queues.
      {"unknown participant", user_message(P1, P3), &g->default_queue},
      {"another data space's participant", user_message(P2, P1), &g->default_queue},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    rs_ref *r = ref_of(k.msg);
    uint64_t before = k.queue != nullptr && *k.queue != nullptr ? (*k.queue)->size : 0;
    bool queued = gds_enqueue_message(g, r, 0);
    EXPECT_EQ(queued, k.queue != nullptr);
    if (k.queue) {
      ASSERT_NE(*k.queue, nullptr);
      EXPECT_EQ((*k.queue)->size, before + 1);
    }
    if (!queued) ref_release(r);
  }
  // The 2049th message of one queue is refused; the 2048 stay.
  bytes m = user_message(P1);
  while (g->default_queue->size < GDS_QUEUE_CAPACITY) ASSERT_TRUE(gds_enqueue_message(g, ref_of(m), 0));
  rs_ref *extra = ref_of(m);
  EXPECT_FALSE(gds_enqueue_message(g, extra, 0));
  ref_release(extra);
  EXPECT_EQ(g->default_queue->size, GDS_QUEUE_CAPACITY);
  // A participant's queue, made small by its first message, grows to the
  // same capacity and no further.
  const bytes to_p = user_message(P1, P2);
  for (;;) {
    rs_ref *r = ref_of(to_p);
    if (gds_enqueue_message(g, r, 0)) continue;
    ref_release(r);
    break;
  }
  EXPECT_EQ(p->queues[0]->size, GDS_QUEUE_CAPACITY);
  // The local network sends an addressed message to its participant's
  // address: one it does not hold is refused.
  gds *in = internal();
  for (const bytes &m : {user_message(P1, P3), user_message(P2, P1)}) {
    rs_ref *r = ref_of(m);
    EXPECT_FALSE(gds_enqueue_message(in, r, 0));
    ref_release(r);
  }
}

// Discovery traffic comes in bursts of many small messages: its queue
// takes up to GDS_BUILTIN_QUEUE_CAPACITY of them, or past the ordinary
// capacity only as many as keep its bytes within GDS_BUILTIN_BURST_BYTES;
// the others hold GDS_QUEUE_CAPACITY. What the pass takes makes room again.
TEST_F(Queues, DiscoveryBurstsFindRoomWithinTheBytesAnyQueueMayHold) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *g = held_peer(ip("192.0.2.20"), 7300);
  ASSERT_NE(g, nullptr);
  rtps_test::builder large;
  large.header(P1);
  large.user_data(0, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, bytes(4000, 0x11));
  struct Case {
    const char *name;
    bytes msg;
    ql_arrayqueue **queue;
    uint64_t held;  // messages it takes before it refuses one
  };
  const Case cases[] = {
      {"small discovery messages", builtin_message(P1), &g->builtin_queue, GDS_BUILTIN_QUEUE_CAPACITY},
      // The ordinary capacity whatever their size; past it, what the bytes hold.
      {"large discovery messages", large.b, &g->builtin_queue, GDS_BUILTIN_BURST_BYTES / large.b.size()},
      {"user messages without a destination", user_message(P1), &g->default_queue, GDS_QUEUE_CAPACITY},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t taken = 0;
    const auto fill = [&] {
      for (;;) {
        rs_ref *r = ref_of(k.msg);
        if (!gds_enqueue_message(g, r, 0)) {
          ref_release(r);
          return;
        }
        if (++taken > 4 * GDS_BUILTIN_QUEUE_CAPACITY) return;
      }
    };
    fill();
    EXPECT_EQ(taken, k.held);
    EXPECT_EQ((*k.queue)->size, k.held);
    // One taken by a pass makes room for one.
    ref_release(gds_dequeue_shared(g));
    taken = 0;
    fill();
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(gds_discard_queued(g), k.held);
  }
}

// Each pass ends with a look that finds nothing, on the local network
// after every message it sends: with nothing counted at a level that look
// walks no participant's queue (thousands of them at a large site), so it
// never waits for the participants' lock either.
TEST_F(Queues, ALookThatFindsNothingWalksNoParticipant) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *in = internal();
  ASSERT_NE(in, nullptr);
  rs_thread_stop(&in->tx);
  gds *peer = held_peer(ip("192.0.2.20"), 7300);
  ASSERT_NE(peer, nullptr);
  for (gds *g : {in, peer})
    for (uint8_t i = 0; i < 32; i++) {
      uint8_t prefix[12] = {0x01, 0x0f, 0x52, 0, 0, 0, 0, 0, 0, 0, g == in ? uint8_t{1} : uint8_t{2}, i};
      ASSERT_NE(gds_add_participant(g, prefix, 0, ip("192.0.2.30"), 1, 2, 3, 4, 5, 10000000000ULL), nullptr);
    }
  struct Case {
    const char *name;
    gds *space;
    rs_ref *(*look)(gds *);
  };
  const Case cases[] = {
      {"the local network's pass", in, [](gds *g) { return gds_dequeue_message(g, 0, false); }},
      {"a peer's pass", peer, [](gds *g) { return gds_dequeue_shared(g); }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<bool> done{false};
    rs_ref *found = nullptr;
    pthread_mutex_lock(&k.space->participant_map_lock);
    std::thread look([&] {
      found = k.look(k.space);
      done = true;
    });
    const bool returned = wait_for([&] { return done.load(); }, 20000);
    pthread_mutex_unlock(&k.space->participant_map_lock);
    look.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(found, nullptr);
  }
}

// A participant removed while messages for it are being queued: every
// enqueue either finds it and completes before its queues are drained, or
// finds it gone. The drain runs without queue_lock, so an enqueue left
// unordered with it is a race the thread sanitizer reports.
TEST_F(Queues, RemovalWhileQueuingForTheParticipant) {
  ASSERT_NE(start(make_config()), nullptr);
  // The local network's: a peer queues for participants it does not hold.
  gds *g = internal();
  ASSERT_NE(g, nullptr);
  rs_thread_stop(&g->tx);
  const bytes m = user_message(P1, P2);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    ASSERT_NE(gds_add_participant(g, P2, 0, ip("192.0.2.20"), 1, 2, 3, 4, 5, 10000000000ULL), nullptr);
    std::atomic<bool> removed{false}, stop{false};
    std::atomic<int> late{0};
    std::thread sender([&] {
      while (!stop) {
        bool gone = removed;
        rs_ref *r = ref_of(m);
        if (!gds_enqueue_message(g, r, 0)) {
          ref_release(r);
        } else if (gone) {
          late++;
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    gds_remove_participant(g, P2);
    removed = true;
    // The deferred free drains the removed participant's queues.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop = true;
    sender.join();
    EXPECT_EQ(late, 0);
  }
}

TEST_F(Queues, DequeueOrderLevelsAndRoundRobin) {
  config *c = make_config();
  c->tx_limit = 1000000;
  c->priority_enabled = 1;
  c->priority_level_count = 3;
  ASSERT_NE(start(c), nullptr);
  gds *g = held_peer(ip("192.0.2.20"), 7300);
  ASSERT_NE(g, nullptr);
  ASSERT_NE(gds_add_participant(g, P2, 0, 1, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  gds_participant *p3 = gds_add_participant(g, P3, 0, 1, 1, 1, 1, 1, 1, 10000000000ULL);
  ASSERT_NE(p3, nullptr);

  bytes to2 = user_message(P1, P2), to3 = user_message(P1, P3), def = user_message(P1), bi = builtin_message(P1);
  // A level above the highest goes to the highest queue.
  ASSERT_TRUE(gds_enqueue_message(g, ref_of(to3), 7));
  EXPECT_EQ(p3->queues[2]->size, 1u);
  ASSERT_TRUE(gds_enqueue_message(g, ref_of(to2), 0));
  ASSERT_TRUE(gds_enqueue_message(g, ref_of(to3), 0));
  ASSERT_TRUE(gds_enqueue_message(g, ref_of(to2), 0));
  ASSERT_TRUE(gds_enqueue_message(g, ref_of(def), 0));
  ASSERT_TRUE(gds_enqueue_message(g, ref_of(bi), 0));

  const bytes *want[] = {&bi, &def};
  for (const bytes *w : want) {
    rs_ref *r = gds_dequeue_message(g, 0, false);
    EXPECT_TRUE(same(r, *w));
    ref_release(r);
  }
  // Start level 1 with escalation: level 0 is never looked at.
  rs_ref *r = gds_dequeue_message(g, 1, true);
  EXPECT_TRUE(same(r, to3));
  ref_release(r);
  EXPECT_EQ(gds_dequeue_message(g, 1, true), nullptr);
  // Level 0: the two participants take turns.
  rs_ref *a = gds_dequeue_message(g, 0, false);
  rs_ref *b = gds_dequeue_message(g, 0, false);
  rs_ref *c2 = gds_dequeue_message(g, 0, false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c2, nullptr);
  EXPECT_NE(same(a, to2), same(b, to2));
  EXPECT_TRUE(same(c2, to2));
  for (rs_ref *x : {a, b, c2}) ref_release(x);
  EXPECT_EQ(gds_dequeue_message(g, 0, true), nullptr);
}

// Stands in for a transmit thread and only takes note of its wake-ups
// (tx_pending stays set).
void *noting_tx_thread(void *arg) {
  auto *g = static_cast<gds *>(arg);
  rs_thread_mark_started(&g->tx, "noting_tx");
  pthread_mutex_lock(&g->tx.mutex);
  while (rs_thread_is_running(&g->tx)) pthread_cond_wait(&g->tx.cond, &g->tx.mutex);
  pthread_mutex_unlock(&g->tx.mutex);
  return nullptr;
}

using Transmit = TxNetns;

TEST_F(Transmit, LimitCountsBytesAndMovesTheNextSendTime) {
  UdpPeer far(7399);
  ASSERT_TRUE(far.ok());
  gds *g = limited_peer(1000000);
  ASSERT_NE(g, nullptr);
  // Three messages of 1000 bytes: the second crosses the 15,000-bit budget.
  bytes m = user_message(P1, nullptr, 1000 - 20 - 4 - 20 - 4);
  ASSERT_EQ(m.size(), 1000u);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(gds_enqueue_message(g, ref_of(m), 0));
  s->tx_next_time = 0;
  uint64_t before = arch_monotime();
  EXPECT_EQ(gds_flush_w_tx_limit(g, s->config->tx_limit), 2088);
  uint64_t next = s->tx_next_time;
  EXPECT_GE(next - before, 16704000u);
  EXPECT_LT(next - before, 16704000u + 200000000u);
  EXPECT_EQ(g->default_queue->size, 1u);
  EXPECT_EQ(far.recv(1000).size(), 1000u);
  EXPECT_EQ(far.recv(1000).size(), 1000u);
}

// A pass counts what a datagram takes on the link: one set of headers per
// IP fragment of an Ethernet frame.
TEST_F(Transmit, LimitCountsEveryFragmentOfALargeDatagram) {
  UdpPeer far(7399);
  ASSERT_TRUE(far.ok());
  gds *g = limited_peer(1000000);
  ASSERT_NE(g, nullptr);
  const struct {
    size_t size;
    int64_t counted;
  } cases[] = {{1000, 1044}, {1472, 1516}, {1473, 1473 + 44 + 34}, {14000, 14000 + 44 + 9 * 34}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.size);
    const bytes m = user_message(P1, nullptr, k.size - user_message(P1, nullptr, 0).size());
    ASSERT_EQ(m.size(), k.size);
    ASSERT_TRUE(gds_enqueue_message(g, ref_of(m), 0));
    EXPECT_EQ(gds_flush(g, 0), k.counted);
    EXPECT_EQ(far.recv(1000).size(), k.size);
  }
}

// Under a limit a backlog leaves at the limit's pace however long the link
// was idle before: idle time earns no burst. Each message takes longer at
// the limit than a transmit thread's wait between passes.
TEST_F(Transmit, BacklogLeavesAtTheLimitsPaceAfterIdleTime) {
  UdpPeer far(7399);
  ASSERT_TRUE(far.ok());
  gds *g = limited_peer(1000000);
  ASSERT_NE(g, nullptr);
  constexpr uint64_t kMessages = 6;
  const bytes m = user_message(P1, nullptr, 8000 - 48);
  ASSERT_EQ(m.size(), 8000u);
  // Each counts 8,044 bytes: 64 ms at 1 Mb/s. At most one pass's 15 ms
  // budget and the message that crosses it leave at once.
  constexpr uint64_t kBits = kMessages * 8044 * 8;
  constexpr uint64_t kAtOnce = 15000 + 8044 * 8;
  constexpr uint64_t kLeastNs = (kBits - kAtOnce) * 1000;  // 307 ms at 1 Mb/s
  for (int idle_ms : {0, 300}) {
    SCOPED_TRACE(idle_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    for (uint64_t i = 0; i < kMessages; i++) ASSERT_TRUE(gds_enqueue_message(g, ref_of(m), 0));
    const uint64_t t0 = arch_monotime();
    ASSERT_GE(rs_thread_start(&g->tx, g, gds_tx_thread_run), 0);
    for (uint64_t i = 0; i < kMessages; i++) ASSERT_EQ(far.recv(30000).size(), m.size()) << i;
    EXPECT_GE(arch_monotime() - t0, kLeastNs);
    rs_thread_stop(&g->tx);
  }
}

TEST_F(Transmit, IncompleteKeepsItsMessagesUntilComplete) {
  ASSERT_NE(start(make_config()), nullptr);
  UdpPeer far(7399);
  gds *g = held_peer(kIfAddr, 7399);
  ASSERT_NE(g, nullptr);
  g->state = GDS_STATE_INCOMPLETE;
  ASSERT_TRUE(gds_enqueue_message(g, ref_of(user_message(P1)), 0));
  EXPECT_EQ(gds_flush(g, 0), 0);
  EXPECT_EQ(g->default_queue->size, 1u);
  g->state = GDS_STATE_COMPLETE;
  EXPECT_GT(gds_flush(g, 0), 0);
  EXPECT_EQ(g->default_queue->size, 0u);
  EXPECT_FALSE(far.recv(1000).empty());
}

// The router a marked message entered the network at.
constexpr uint8_t ORIGIN[12] = {'R', 'S', 198, 51, 100, 7, 0, 0, 0, 0, 0, 7};

// The mark reads as the same message to any RTPS reader; a message gets it
// once, and each router that passes it on again raises its count.
TEST(RelayMark, ReadsAsTheSameMessageAndCountsThePasses) {
  // 48 bytes around the payload; a datagram holds 65,507.
  const bytes fits = user_message(P1, nullptr, 65507 - 48 - GDS_RELAY_MARK_LEN);
  const bytes big = user_message(P1, nullptr, 65507 - 48 - GDS_RELAY_MARK_LEN + 1);
  struct Case {
    const char *name;
    bytes msg;
    bool marked;
  };
  const Case cases[] = {
      {"builtin", builtin_message(P1), true},
      {"addressed user data", user_message(P1, P2), true},
      {"a datagram's worth with the mark", fits, true},
      {"no room left for it", big, false},
      {"no RTPS message", bytes{'K', 'E', 'L', 'D', 'R', 'A', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  std::vector<uint8_t> out(65536), again(65536);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const size_t n = gds_mark_relayed(k.msg.data(), k.msg.size(), ORIGIN, out.data(), out.size());
    EXPECT_FALSE(gds_is_relayed(k.msg.data(), k.msg.size()));
    if (!k.marked) {
      EXPECT_EQ(n, 0u);
      continue;
    }
    ASSERT_EQ(n, k.msg.size() + GDS_RELAY_MARK_LEN);
    EXPECT_EQ(gds_relay_hops(out.data(), n), 1u);
    ASSERT_NE(gds_relay_origin(out.data(), n), nullptr);
    EXPECT_EQ(memcmp(gds_relay_origin(out.data(), n), ORIGIN, 12), 0);
    // Passed on once more: the count goes up, the length stays, the origin
    // is the root of the tree it followed.
    const uint8_t other[12] = {9};
    ASSERT_EQ(gds_mark_relayed(out.data(), n, other, again.data(), again.size()), n);
    EXPECT_EQ(gds_relay_hops(again.data(), n), 2u);
    EXPECT_EQ(memcmp(gds_relay_origin(again.data(), n), other, 12), 0);
    EXPECT_EQ(memcmp(again.data() + 20 + GDS_RELAY_MARK_LEN, out.data() + 20 + GDS_RELAY_MARK_LEN,
                     n - 20 - GDS_RELAY_MARK_LEN),
              0);
    rtps_read_context a, b;
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&a, k.msg.data(), static_cast<int64_t>(k.msg.size())), false,
                                static_cast<int64_t>(k.msg.size())),
              0);
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&b, out.data(), static_cast<int64_t>(n)), false,
                                static_cast<int64_t>(n)),
              0);
    EXPECT_EQ(memcmp(a.src_prefix, b.src_prefix, 12), 0);
    EXPECT_EQ(a.dst_prefix == nullptr, b.dst_prefix == nullptr);
    EXPECT_EQ(a.writer_id, b.writer_id);
    EXPECT_EQ(a.submessage_count, b.submessage_count);
    EXPECT_EQ(memcmp(out.data() + 20 + GDS_RELAY_MARK_LEN, k.msg.data() + 20, k.msg.size() - 20), 0);
  }
}

// What one peer passes on to another is marked as relayed, with the count
// of routers that passed it on, so that the receiving router passes it on
// no further than the bound and prefers a participant's own router; what
// comes from the local network is not.
TEST_F(Transmit, WhatOnePeerPassesToAnotherIsMarkedRelayed) {
  config *c = make_config();
  c->enable_E2E_routing = true;
  ASSERT_NE(start(c), nullptr);
  UdpPeer far(7399);
  ASSERT_TRUE(far.ok());
  gds *in = internal();
  rs_thread_stop(&in->tx);
  gds *a = held_peer(ip("192.0.2.20"), 7300);
  gds *b = held_peer(kIfAddr, 7399);
  ASSERT_TRUE(a && b);
  std::vector<uint8_t> buf(65536);
  // Its peers are in no map yet: what they send entered the network here.
  const uint8_t *here = s->guid_prefix;
  const auto mark = [&buf, here](const bytes &m) {
    size_t n = gds_mark_relayed(m.data(), m.size(), here, buf.data(), buf.size());
    return bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  };
  const bytes announcement = rtps_test::spdp_message(true, false), heartbeat = builtin_message(P2);
  // 48 bytes around the payload; a datagram holds 65,507.
  const bytes just_fits = user_message(P2, nullptr, 65507 - 48 - GDS_RELAY_MARK_LEN);
  const bytes too_big = user_message(P2, nullptr, 65507 - 48 - GDS_RELAY_MARK_LEN + 1);
  ASSERT_NE(gds_add_participant(a, P2, 0, ip("192.0.2.20"), 1, 2, 3, 4, 5, 10000000000ULL), nullptr);
  struct Case {
    const char *name;
    gds *src;
    bytes msg;
    bytes sent;
  };
  const Case cases[] = {
      {"announcement from the local network", in, announcement, announcement},
      {"announcement from a peer", a, announcement, mark(announcement)},
      // Its peers are in no map: no tree places this router below the origin.
      {"announcement another router passed on: no further", a, mark(announcement), {}},
      {"other builtin traffic from a peer", a, heartbeat, mark(heartbeat)},
      {"builtin traffic another router passed on: no further", a, mark(heartbeat), {}},
      {"other builtin traffic from the local network", in, heartbeat, heartbeat},
      // Unmarked it would read as this router's own: hop 0, its bound lost.
      {"a peer's message with just room for the mark", a, just_fits, mark(just_fits)},
      {"a peer's message with no room for the mark: no further", a, too_big, {}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    rs_schedule(s, k.src, nullptr, k.msg.data(), static_cast<int64_t>(k.msg.size()));
    if (k.sent.empty()) {
      EXPECT_EQ(gds_flush(b, 0), 0);
      continue;
    }
    EXPECT_GT(gds_flush(b, 0), 0);
    bytes got;
    for (int i = 0; i < 20 && (got.size() < 4 || memcmp(got.data(), "RTPS", 4) != 0); i++) got = far.recv(1000);
    EXPECT_EQ(got, k.sent);
  }
}

// A lone datagram goes on from the receiving thread, without a thread hop;
// a burst that fills every read leaves its sends to the transmit thread, so
// that the receiving thread goes back to the socket before it overflows.
TEST_F(Transmit, BurstIsSentByTheTransmitThreadALoneDatagramInline) {
  ASSERT_NE(start(make_config()), nullptr);
  UdpPeer far(7399), local(7500);
  ASSERT_TRUE(far.ok() && local.ok());
  gds *b = gds_create(s, GDS_TYPE_NON_SECURE, "far", rs_network_key(kIfAddr, 7399), nullptr);
  ASSERT_NE(b, nullptr);
  rs_stall_hook = hold_endpoint_reads;
  watched_port = 7399;
  struct Case {
    const char *name;
    int datagrams;  // sent while the receiving thread is held (1: not held)
    bool inline_sends;
  };
  const Case cases[] = {
      {"a lone datagram", 1, true},
      {"a burst of eight full reads", 64, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    watched_by_receiver = 0;
    watched_by_transmitter = 0;
    while (!far.recv(200).empty()) {
    }
    // The first datagram wakes the receiving thread, held before its read
    // until the others wait behind it.
    receiver_held = false;
    hold_receiver = k.datagrams > 1;
    for (int i = 0; i < k.datagrams; i++) {
      local.send_to(kIfAddr, s->config->non_secure_port, heartbeat_of(P1, static_cast<uint32_t>(i + 1)));
      if (i == 0 && k.datagrams > 1) {
        ASSERT_TRUE(wait_for([] { return receiver_held.load(); }, 20000));
      }
    }
    hold_receiver = false;
    int got = 0;
    while (got < k.datagrams && !far.recv(20000).empty()) got++;
    EXPECT_EQ(got, k.datagrams);
    EXPECT_EQ(watched_by_receiver.load(), k.inline_sends ? k.datagrams : 0);
    EXPECT_EQ(watched_by_transmitter.load(), k.inline_sends ? 0 : k.datagrams);
  }
  watched_port = 0;
  rs_stall_hook = nullptr;
}

TEST_F(Transmit, CompressionOnlyWhereItIsTriedAndPays) {
  config *c = make_config();
  c->enable_compression = true;
  ASSERT_NE(start(c), nullptr);
  UdpPeer far(7399);
  gds *g = held_peer(kIfAddr, 7399);
  ASSERT_NE(g, nullptr);
  uint8_t writer[16];
  guid_of(writer, P1, kUserWriter);
  ASSERT_TRUE(gds_add_topic(internal(), 0, writer, "Square", "ShapeType"));  // gives it a history
  ASSERT_NE(gds_add_participant(g, P2, 0, kIfAddr, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);

  std::mt19937 rng(7);
  bytes noise(400);
  for (auto &x : noise) x = static_cast<uint8_t>(rng());
  rtps_test::builder rb;
  rb.header(P1);
  rb.user_data(0, kUserWriter, 1, noise);
  // A reader's message names the same writer, but is never compressed.
  rtps_test::builder ack;
  ack.header(P1);
  ack.info_dst(P2);
  ack.acknack(kUserReader, kUserWriter, 1, 0, {}, 1);

  struct Case {
    const char *name;
    bytes msg;
    bool compressed;
  };
  const Case cases[] = {
      {"repetitive writer message", user_message(P1, nullptr, 600), true},
      {"shorter than 64 bytes", user_message(P1, nullptr, 4), false},
      {"writer without a history", user_message(P2, nullptr, 600), false},
      {"reader's acknowledgement", ack.b, false},
      {"incompressible", rb.b, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(gds_enqueue_message(g, ref_of(k.msg), 0));
    gds_flush(g, 0);
    bytes got = far.recv(1000);
    ASSERT_FALSE(got.empty());
    if (!k.compressed) {
      EXPECT_EQ(got, k.msg);
      continue;
    }
    ASSERT_EQ(memcmp(got.data(), "ZRTPS", 5), 0);
    EXPECT_LE(static_cast<double>(got.size()), 0.9 * static_cast<double>(k.msg.size()));
    bytes back(65536);
    int n = LZ4_decompress_safe(reinterpret_cast<const char *>(got.data() + 5), reinterpret_cast<char *>(back.data()),
                                static_cast<int>(got.size() - 5), static_cast<int>(back.size()));
    ASSERT_GT(n, 0);
    back.resize(static_cast<size_t>(n));
    EXPECT_EQ(back, k.msg);
  }
  // One kept attempt (bit 0), then the incompressible one (bit 1).
  pthread_mutex_lock(&s->endpoint_lock);
  uint64_t h = s->compression_stats->get(s->compression_stats, reinterpret_cast<uint64_t>(writer));
  pthread_mutex_unlock(&s->endpoint_lock);
  EXPECT_EQ(h & 0x3, 0x1u);
}

TEST_F(Transmit, InternalFlushDestinations) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *in = internal();
  struct Case {
    const char *name;
    int32_t domain;
    bool builtin;
    uint16_t port;
  };
  const Case cases[] = {
      {"user, domain 0", 0, false, 7401},
      {"builtin, domain 0", 0, true, 7400},
      {"user, domain 232", 232, false, 65401},
      {"builtin, domain 232", 232, true, 65400},
      {"user, a domain past 232 wraps at 16 bits", 300, false, static_cast<uint16_t>(7401 + 250 * 300)},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    UdpPeer group(k.port, "239.255.0.1");
    ASSERT_TRUE(group.ok());
    ASSERT_NE(gds_add_participant(in, P1, k.domain, 1, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
    bytes m = k.builtin ? builtin_message(P1) : user_message(P1);
    ASSERT_TRUE(gds_enqueue_message(in, ref_of(m), 0));
    gds_tx_thread_wakeup(in);
    uint32_t from = 0;
    uint16_t from_port = 0;
    EXPECT_EQ(group.recv(2000, &from, &from_port), m);
    EXPECT_EQ(from, kIfAddr);
    EXPECT_EQ(from_port, RS_LOCAL_TX_PORT);
    gds_remove_participant(in, P1);
    ASSERT_TRUE(wait_for([&] { return rs_get_participant(s, P1) == nullptr; }));
  }
  // A participant announcement packed after another writer's DATA is
  // rewritten all the same: the local network never sees the remote
  // participant's own addresses.
  {
    UdpPeer group(7400, "239.255.0.1");
    ASSERT_NE(gds_add_participant(in, P1, 0, 1, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
    rtps_test::builder m;
    m.header(P1);
    size_t at = m.data_begin(RTPS_FLAG_D, RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1);
    m.pl_header().param_string(RTPS_PID_TOPIC_NAME, "Square").sentinel().close(at);
    at = m.data_begin(RTPS_FLAG_D, 0, RTPS_ENTITYID_SPDP_WRITER, 1);
    m.pl_header();
    m.param_locator(RTPS_PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7410, 0x0a65000b);
    m.param_locator(RTPS_PID_DEFAULT_UNICAST_LOCATOR, 1, 7411, 0x0a65000b);
    m.sentinel().close(at);
    ASSERT_TRUE(gds_enqueue_message(in, ref_of(m.b), 0));
    gds_tx_thread_wakeup(in);
    bytes out = group.recv(2000);
    rtps_read_context ctx;
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&ctx, out.data(), static_cast<int64_t>(out.size())), false, 0),
              0);
    ASSERT_EQ(ctx.submessage_count, 2);
    for (const rtps_locator *l : {ctx.submessages[1].pid_metatraffic_unicast_locator,
                                  ctx.submessages[1].pid_default_unicast_locator}) {
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(rtps_test::locator_ipv4(l), kIfAddr);
    }
    gds_remove_participant(in, P1);
    ASSERT_TRUE(wait_for([&] { return rs_get_participant(s, P1) == nullptr; }));
  }
  // Addressed to a participant of the local network: its own port.
  UdpPeer app(7999);
  ASSERT_NE(gds_add_participant(in, P2, 0, kIfAddr, 1, 7400, 7998, 7401, 7999, 10000000000ULL), nullptr);
  bytes m = user_message(P1, P2);
  ASSERT_TRUE(gds_enqueue_message(in, ref_of(m), 0));
  gds_tx_thread_wakeup(in);
  EXPECT_EQ(app.recv(2000), m);
}

// A message held at a full socket part-way through its unicast copies is
// resumed by who the copies go to: each local participant still there gets
// exactly one, whoever left, came or began reading between the two passes.
TEST_F(Transmit, HeldMessageResumesItsCopiesByParticipant) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *in = internal();
  rs_thread_stop(&in->tx);  // the test runs the passes
  const uint8_t writer[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_NE(gds_add_participant(in, writer, 0, kIfAddr, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  uint8_t writer_guid[16];
  guid_of(writer_guid, writer, kUserWriter);
  ASSERT_TRUE(gds_add_topic(in, 0, writer_guid, "Square", "T"));
  // Without multicast locators each gets its own copy (of user traffic,
  // only a reader of the topic), in the order they came: A, B, C, then D.
  // At ports outside those of RTPS in the served domains, where nothing
  // else of the router sends while a refusal waits.
  struct Target {
    uint8_t prefix[12];
    uint16_t port;
  };
  const Target a{{0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA}, 7611};
  const Target b{{0xB, 0xB, 0xB, 0xB, 0xB, 0xB, 0xB, 0xB, 0xB, 0xB, 0xB, 0xB}, 7612};
  const Target c{{0xC, 0xC, 0xC, 0xC, 0xC, 0xC, 0xC, 0xC, 0xC, 0xC, 0xC, 0xC}, 7613};
  const Target d{{0xD, 0xD, 0xD, 0xD, 0xD, 0xD, 0xD, 0xD, 0xD, 0xD, 0xD, 0xD}, 7614};
  const Target *all[] = {&a, &b, &c, &d};
  const auto add = [&](const Target &t) {
    return gds_add_participant(in, t.prefix, 0, kIfAddr, 1, 0, t.port, 0, t.port, 10000000000ULL) != nullptr;
  };
  const auto read = [&](const Target &t) {
    uint8_t guid[16];
    guid_of(guid, t.prefix, kUserReader);
    return gds_add_topic(in, 0, guid, "Square", "T");
  };
  struct Case {
    const char *name;
    bool user;                // else builtin: no reader needed
    const Target *refused;    // its copy meets the full socket
    const Target *left;       // between the passes
    const Target *came;       // between the passes
    const Target *began;      // to read, between the passes
    uint32_t copies[4];       // of A, B, C, D
  };
  const Case cases[] = {
      {"a participant that had its copy left", false, &b, &a, nullptr, nullptr, {1, 1, 1, 0}},
      {"a participant still to get one left", false, &b, &c, nullptr, nullptr, {1, 1, 0, 0}},
      {"the held copy's participant left", false, &b, &b, nullptr, nullptr, {1, 0, 1, 0}},
      {"a participant came", false, &b, nullptr, &d, nullptr, {1, 1, 1, 1}},
      // B and C read at first; A's copy comes first once it reads too.
      {"a participant before the held copy began to read", true, &c, nullptr, nullptr, &a, {1, 1, 1, 0}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::unique_ptr<UdpPeer>> apps;
    for (const Target *t : all) {
      apps.push_back(std::make_unique<UdpPeer>(t->port));
      ASSERT_TRUE(apps.back()->ok());
    }
    for (const Target *t : {&a, &b, &c}) ASSERT_TRUE(add(*t));
    if (k.user) {
      ASSERT_TRUE(read(b) && read(c));
    }
    const bytes m = k.user ? user_message(writer) : builtin_message(writer);
    ASSERT_TRUE(gds_enqueue_message(in, ref_of(m), 0));
    refused_port = k.refused->port;
    gds_flush(in, 0);
    ASSERT_NE(in->tx_held, nullptr);
    ASSERT_EQ(refused_port.load(), 0);
    if (k.left != nullptr) gds_remove_participant(in, k.left->prefix);
    if (k.came != nullptr) {
      ASSERT_TRUE(add(*k.came));
    }
    if (k.began != nullptr) {
      ASSERT_TRUE(read(*k.began));
    }
    gds_flush(in, 0);
    EXPECT_EQ(in->tx_held, nullptr);
    for (size_t i = 0; i < 4; i++) {
      SCOPED_TRACE(i);
      // Each copy is awaited with room for a busy host; then none more.
      for (uint32_t n = 0; n < k.copies[i]; n++) EXPECT_EQ(apps[i]->recv(5000), m);
      EXPECT_TRUE(apps[i]->recv(200).empty());
    }
    for (const Target *t : all) gds_remove_participant(in, t->prefix);
  }
}

// Cyclone DDS gives each participant's writers the same entity ids and packs
// its participants' samples into one datagram, each after the first behind
// an INFO_SRC naming its own. A local participant reached by unicast only
// gets a copy of a sample by the topic of the writer that wrote it, not of
// the header participant's writer of the same id.
TEST_F(Transmit, AUnicastCopyGoesByTheTopicOfTheWriterBehindAnInfoSrc) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *in = internal();
  rs_thread_stop(&in->tx);  // the test runs the passes
  const uint8_t unread[12] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  const uint8_t read[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const uint8_t app[12] = {0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA};
  const auto topic = [&](const uint8_t *prefix, uint32_t entity, const char *name) {
    uint8_t guid[16];
    guid_of(guid, prefix, entity);
    return gds_add_topic(in, 0, guid, name, "T");
  };
  for (const uint8_t *p : {unread, read})
    ASSERT_NE(gds_add_participant(in, p, 0, kIfAddr, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  ASSERT_TRUE(topic(unread, kUserWriter, "Unread"));
  ASSERT_TRUE(topic(read, kUserWriter, "Square"));
  // Without multicast locators: its own copy of what it reads.
  UdpPeer reader(7611);
  ASSERT_TRUE(reader.ok());
  ASSERT_NE(gds_add_participant(in, app, 0, kIfAddr, 1, 0, 7611, 0, 7611, 10000000000ULL), nullptr);
  ASSERT_TRUE(topic(app, kUserReader, "Square"));
  const auto sample = [](const uint8_t *header, const uint8_t *writer) {
    return rtps_test::sample_behind(header, writer, kUserWriter);
  };
  const struct {
    const char *name;
    bytes message;
    bool copied;
  } cases[] = {
      {"the read topic's writer, its own", sample(read, read), true},
      {"the read topic's writer, behind another's INFO_SRC", sample(unread, read), true},
      {"the unread topic's writer, its own", sample(unread, unread), false},
      {"the unread topic's writer, behind another's INFO_SRC", sample(read, unread), false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(gds_enqueue_message(in, ref_of(k.message), 0));
    gds_flush(in, 0);
    EXPECT_EQ(in->tx_held, nullptr);
    if (k.copied) {
      EXPECT_EQ(reader.recv(5000), k.message);
    }
    EXPECT_TRUE(reader.recv(200).empty());
  }
}

// A local participant's unicast copies follow what it announced last: it
// gets one of each kind of traffic it hears no multicast of, whether it
// came so, or its ports changed either way since, and none once removed.
TEST_F(Transmit, UnicastCopiesFollowTheParticipantsLatestPorts) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *in = internal();
  rs_thread_stop(&in->tx);  // the test runs the passes
  const uint8_t writer[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const uint8_t app[12] = {0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA};
  const auto topic = [&](const uint8_t *prefix, uint32_t entity) {
    uint8_t guid[16];
    guid_of(guid, prefix, entity);
    return gds_add_topic(in, 0, guid, "Square", "T");
  };
  ASSERT_NE(gds_add_participant(in, writer, 0, kIfAddr, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  ASSERT_TRUE(topic(writer, kUserWriter));
  constexpr uint16_t kPort = 7611;
  struct Ports {
    uint16_t mm, mu, um, uu;
  };
  constexpr Ports none{0, 0, 0, 0};  // not updated
  constexpr Ports unicast{0, kPort, 0, kPort};
  constexpr Ports multicast{7400, kPort, 7401, kPort};
  constexpr Ports user_unicast{7400, kPort, 0, kPort};
  constexpr Ports builtin_unicast{0, kPort, 7401, kPort};
  const struct {
    const char *name;
    Ports added;
    Ports updated;
    bool removed;
    bool builtin_copy;
    bool user_copy;
  } cases[] = {
      {"added without multicast ports", unicast, none, false, true, true},
      {"added with multicast ports", multicast, none, false, false, false},
      {"added without a user multicast port", user_unicast, none, false, false, true},
      {"added without a builtin multicast port", builtin_unicast, none, false, true, false},
      {"gains its multicast ports", unicast, multicast, false, false, false},
      {"loses its multicast ports", multicast, unicast, false, true, true},
      {"loses its user multicast port", multicast, user_unicast, false, false, true},
      {"changes which multicast port it lacks", user_unicast, builtin_unicast, false, true, false},
      {"removed", unicast, none, true, false, false},
      {"removed after losing its multicast ports", multicast, unicast, true, false, false},
  };
  UdpPeer reader(kPort);
  ASSERT_TRUE(reader.ok());
  // Then the same once the data space gave its index up (it could not grow
  // it): every participant is read instead.
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "indexed" : "index given up");
    if (!indexed) {
      pthread_mutex_lock(&in->participant_map_lock);
      ql_arraylist_destroy(in->unicast_only);
      in->unicast_only = nullptr;
      pthread_mutex_unlock(&in->participant_map_lock);
    }
    for (const auto &k : cases) {
      SCOPED_TRACE(k.name);
      const auto add = [&](const Ports &p) {
        return gds_add_participant(in, app, 0, kIfAddr, 1, p.mm, p.mu, p.um, p.uu, 10000000000ULL) != nullptr;
      };
      ASSERT_TRUE(add(k.added));
      ASSERT_TRUE(topic(app, kUserReader));
      if (k.updated.mu != 0) {
        ASSERT_TRUE(add(k.updated));
      }
      if (k.removed) gds_remove_participant(in, app);
      for (const bool builtin : {true, false}) {
        SCOPED_TRACE(builtin ? "builtin" : "user");
        const bytes m = builtin ? builtin_message(writer) : user_message(writer);
        ASSERT_TRUE(gds_enqueue_message(in, ref_of(m), 0));
        gds_flush(in, 0);
        EXPECT_EQ(in->tx_held, nullptr);
        if (builtin ? k.builtin_copy : k.user_copy) {
          EXPECT_EQ(reader.recv(5000), m);
        }
        EXPECT_TRUE(reader.recv(200).empty());
      }
      gds_remove_participant(in, app);
      ASSERT_TRUE(wait_for([&] { return rs_get_participant(s, app) == nullptr; }));
    }
  }
}

// Under the thread sanitizer every send costs many times its usual time,
// so rates say nothing there: the rate tests still run (their threads are
// what it watches) but check only that everything arrived.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRatesMeaningful = false;
#else
constexpr bool kRatesMeaningful = true;
#endif

// A user DATA of exactly `size` bytes, addressed to dst when given.
bytes sized_message(size_t size, const uint8_t *dst = nullptr) {
  const size_t bare = user_message(P1, dst, 0).size();
  return user_message(P1, dst, size - bare);
}

// The share of a measurement's span that the sending threads were not
// kept off the processor while ready to run.
double paced_share(const vz_test::UdpMeter &meter, uint64_t waited_ns) {
  const double span = static_cast<double>(meter.last - meter.first);
  return span > 0 ? std::max(0.0, 1.0 - static_cast<double>(waited_ns) / span) : 0.0;
}
// Datagrams this network namespace dropped at full receive buffers.
uint64_t udp_receive_drops() {
  FILE *f = fopen("/proc/net/snmp", "r");
  if (f == nullptr) return 0;
  char names[1024] = "", values[1024] = "", line[1024];
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "Udp:", 4) != 0) continue;
    if (names[0] == 0) {
      memcpy(names, line, sizeof names);
    } else {
      memcpy(values, line, sizeof values);
      break;
    }
  }
  fclose(f);
  char *n_save = nullptr, *v_save = nullptr;
  for (char *n = strtok_r(names, " \n", &n_save), *v = strtok_r(values, " \n", &v_save); n != nullptr && v != nullptr;
       n = strtok_r(nullptr, " \n", &n_save), v = strtok_r(nullptr, " \n", &v_save))
    if (strcmp(n, "RcvbufErrors") == 0) return strtoull(v, nullptr, 10);
  return 0;
}

// Below this share a host is too starved for a pace to show.
constexpr double kLeastHad = 0.25;

// Peers whose queues are full before their threads start: the limit alone
// paces them, and it holds for their sum however many they are.
TEST_F(Transmit, LimitHoldsForTheSumOfThePeers) {
  config *c = make_config();
  c->tx_limit = 8000000;
  ASSERT_NE(start(c), nullptr);
  // Idle here, its waits for a processor would count as the peers'.
  rs_thread_stop(&internal()->tx);
  const bytes m = sized_message(1000);
  constexpr uint64_t kTotal = 1000;  // about 1 s at the limit
  uint16_t port = 9000;
  for (size_t peers : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(testing::Message() << peers << " peers");
    std::vector<uint16_t> ports;
    std::vector<gds *> spaces;
    for (size_t i = 0; i < peers; i++) {
      ports.push_back(port);
      gds *g = held_peer(kIfAddr, port++);
      ASSERT_NE(g, nullptr);
      for (uint64_t k = 0; k < kTotal / peers; k++) ASSERT_TRUE(gds_enqueue_message(g, ref_of(m), 0));
      spaces.push_back(g);
    }
    vz_test::UdpMeter meter(kIfAddr, ports);
    ASSERT_TRUE(meter.ok());
    const uint64_t waited_before = vz_test::run_delay_ns("gds_tx_thread");
    for (gds *g : spaces) ASSERT_EQ(rs_thread_start(&g->tx, g, gds_tx_thread_run), 0);
    meter.run(kTotal / peers * peers);
    const uint64_t waited = vz_test::run_delay_ns("gds_tx_thread") - waited_before;
    ASSERT_EQ(meter.datagrams, kTotal / peers * peers);
    // Never more than 10 % over (passes that overlapped gave 1.7 to 5.5
    // times the limit).
    const double ratio = meter.bits_per_second() / static_cast<double>(c->tx_limit);
    // At least most of the limit for the time the threads had: a pass that
    // a busy host starts later than its catch-up allows loses that time.
    const double had = paced_share(meter, waited);
    printf("%zu peers: %.3f of the limit, the threads had %.2f of the time: %.3f\n", peers, ratio, had,
           ratio / had);
    if (kRatesMeaningful) {
      EXPECT_LT(ratio, 1.1);
      if (had >= kLeastHad) {
        EXPECT_GT(ratio / had, 0.75) << "had " << had;
      }
    }
  }
}

// A backlog of small messages drains at the limit's pace, not at a fixed
// number of messages per pass; under priority levels a level that is alone
// drains as fast as without levels.
TEST_F(Transmit, BacklogDrainsAtTheLimitsPace) {
  config *c = make_config();
  // About 8,700 messages of 100 bytes a second: twice what 64 messages per
  // 15 ms would give, and little enough for a slow host's sends to keep up.
  constexpr uint64_t kLimit = 10000000;
  c->tx_limit = kLimit;  // read by each transmit thread as it starts
  ASSERT_NE(start(c), nullptr);
  // Every transmit thread reads the levels, which the cases change.
  rs_thread_stop(&internal()->tx);
  uint16_t port = 9100;
  // Four participants' queues full (about 0.9 s of traffic at the limit),
  // drained by the transmit thread under the limit or, without one, by
  // flushes back to back on a thread of the test's; the rate they arrive
  // at, in bits a second (negative when a step failed or some were lost),
  // and the share of the time the sending thread had.
  struct drained {
    double rate = -1.0;
    double had = 0.0;
  };
  const auto drain = [&](uint64_t limit, int32_t level) {
    drained out;
    // A step that fails says which, apart from a loss.
    const auto fail = [&out](const char *step) {
      ADD_FAILURE() << step;
      return out;
    };
    gds *g = held_peer(kIfAddr, port);
    if (g == nullptr) return fail("no data space");
    uint64_t total = 0;
    for (uint8_t i = 0; i < 4; i++) {
      uint8_t prefix[12];
      memset(prefix, 0x40, sizeof prefix);
      prefix[0] = static_cast<uint8_t>(port >> 8);
      prefix[1] = static_cast<uint8_t>(port);
      prefix[2] = i;
      if (gds_add_participant(g, prefix, 0, kIfAddr, 1, 1, 1, 1, 1, 100000000000ULL) == nullptr)
        return fail("no participant");
      const bytes m = sized_message(100, prefix);
      for (uint64_t n = 0; n < GDS_QUEUE_CAPACITY; n++, total++)
        if (!gds_enqueue_message(g, ref_of(m), level)) return fail("refused");
    }
    vz_test::UdpMeter meter(kIfAddr, {port++});
    if (!meter.ok()) return fail("no meter");
    uint64_t waited = 0;
    if (limit == 0) {
      // A pass that meets a full socket keeps its message and sends
      // nothing: the loop waits for room and goes on. Each pass starts
      // unblocked, as the transmit thread's do: a block met once must not
      // keep the loop going after the queues ran dry.
      std::thread flushes([this, g] {
        for (;;) {
          g->tx_blocked.store(false);
          if (gds_flush(g, 0) > 0) continue;
          if (!g->tx_blocked.load()) break;
          pollfd p{s->sock_endpoint, POLLOUT, 0};
          (void)poll(&p, 1, 15);
        }
      });
      meter.run(total);
      flushes.join();
    } else {
      const uint64_t waited_before = vz_test::run_delay_ns("gds_tx_thread");
      if (rs_thread_start(&g->tx, g, gds_tx_thread_run) != 0) return fail("no transmit thread");
      meter.run(total);
      waited = vz_test::run_delay_ns("gds_tx_thread") - waited_before;
      rs_thread_stop(&g->tx);
    }
    if (meter.datagrams != total) {
      ADD_FAILURE() << meter.datagrams << " of " << total << " datagrams came, " << udp_receive_drops()
                    << " were dropped by full receive buffers";
      return out;
    }
    return drained{meter.bits_per_second(), paced_share(meter, waited)};
  };
  const struct {
    const char *name;
    bool levels;
    int32_t level;
  } cases[] = {{"no priority levels", false, 0},
               {"two levels, only the first loaded", true, 0},
               {"two levels, only the last loaded", true, 1}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    c->priority_enabled = k.levels ? 1 : 0;
    c->priority_level_count = k.levels ? 2 : 0;
    c->priority_levels[0].share = 75.0;
    c->priority_levels[1].share = 25.0;
    // What this host's flushes send right now without a limit or the
    // transmit thread's pacing: a host short of cores (a sanitizer, other
    // tests on two cores) may not reach the limit. Measured before and
    // after, the lower taken: other load can change in between.
    const drained before = drain(0, k.level);
    const drained paced = drain(kLimit, k.level);
    const drained after = drain(0, k.level);
    ASSERT_GT(before.rate, 0);
    ASSERT_GT(after.rate, 0);
    ASSERT_GT(paced.rate, 0);
    const double host = std::min(before.rate, after.rate);
    // 64 messages per pass and a 15 ms rest give at most 0.49 of the limit
    // where the host could send it all; 0.9 to 1.0 of it on an idle host.
    // Owed only for the time the paced thread had: it sleeps between
    // passes, and a busy host may run it too late to catch up.
    const double reachable = std::min(host, static_cast<double>(kLimit)) * paced.had;
    printf("%s: %.0f bit/s, the host %.0f without a limit, the thread had %.2f of the time\n", k.name, paced.rate,
           host, paced.had);
    if (kRatesMeaningful && paced.had >= kLeastHad) {
      EXPECT_GT(paced.rate / reachable, 0.6) << paced.rate << " bit/s, the host " << host << " without a limit";
    }
    if (kRatesMeaningful) {
      EXPECT_LT(paced.rate / static_cast<double>(kLimit), 1.1);
    }
  }
}

// A peer's loaded priority levels share its link by bytes, each by its
// share, whatever their message sizes and whether their messages name a
// participant or not; a level that offers less than its share sends all
// it offers, and what it leaves goes to the others by their shares.
TEST_F(Queues, LevelsShareTheLinkByTheirBytes) {
  config *c = make_config();
  c->priority_enabled = 1;
  c->priority_level_count = 3;
  c->priority_levels[0].share = 50.0;
  c->priority_levels[1].share = 30.0;
  c->priority_levels[2].share = 20.0;
  ASSERT_NE(start(c), nullptr);
  gds *g = held_peer(ip("192.0.2.20"), 7300);
  ASSERT_NE(g, nullptr);
  ASSERT_NE(gds_add_participant(g, P2, 0, 1, 1, 1, 1, 1, 1, 100000000000ULL), nullptr);
  constexpr uint64_t kSent = 500000;  // bytes taken per case, less than any loaded level holds
  struct Case {
    const char *name;
    bool addressed;
    size_t size[3];
    uint32_t offered[3];  // messages queued per level
    double share[3];      // of the bytes taken
  };
  const Case cases[] = {
      {"two levels loaded, small messages on the larger share", true, {200, 1400, 0}, {2048, 2048, 0},
       {0.625, 0.375, 0}},
      {"three levels loaded, no destination", false, {1400, 200, 800}, {2048, 2048, 2048}, {0.5, 0.3, 0.2}},
      {"one level offers less than its share", true, {1000, 1000, 1000}, {2048, 40, 2048},
       {0.92 * 5 / 7, 0.08, 0.92 * 2 / 7}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    for (uint32_t l = 0; l < 3; l++) {
      const bytes m = sized_message(std::max<size_t>(k.size[l], 100), k.addressed ? P2 : nullptr);
      for (uint32_t i = 0; i < k.offered[l]; i++) ASSERT_TRUE(gds_enqueue_message(g, ref_of(m), static_cast<int32_t>(l)));
    }
    uint64_t total = 0;
    while (total < kSent) {
      rs_ref *r = gds_dequeue_shared(g);
      ASSERT_NE(r, nullptr);
      total += static_cast<uint64_t>(r->len);
      ref_release(r);
    }
    // What is left in each level's queue tells what was taken.
    pthread_mutex_lock(&g->queue_lock);
    for (uint32_t l = 0; l < 3; l++) {
      SCOPED_TRACE(l);
      ql_arrayqueue *q = k.addressed ? gds_get_participant(g, P2)->queues[l] : l == 0 ? g->default_queue : g->default_levels[l];
      const uint64_t taken = k.offered[l] - (q != nullptr ? q->size : 0);
      const double share = static_cast<double>(taken * k.size[l]) / static_cast<double>(total);
      EXPECT_NEAR(share, k.share[l], k.share[l] * 0.1);
      // Offered less than its share: all of it went.
      if (static_cast<double>(k.offered[l] * k.size[l]) <= k.share[l] * kSent * 1.001) {
        EXPECT_EQ(taken, k.offered[l]);
      }
    }
    pthread_mutex_unlock(&g->queue_lock);
    while (rs_ref *r = gds_dequeue_message(g, 0, true)) ref_release(r);
  }
}

using Schedule = TxNetns;

TEST_F(Schedule, FanOutByKindDestinationAndTopic) {
  config *c = make_config();
  ASSERT_NE(start(c), nullptr);
  gds *in = internal();
  rs_thread_stop(&in->tx);
  gds *a = held_peer(ip("192.0.2.20"), 7300);
  gds *b = held_peer(ip("192.0.2.21"), 7300);
  ASSERT_TRUE(a && b);
  ASSERT_NE(gds_add_participant(in, P1, 0, kIfAddr, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  ASSERT_NE(gds_add_participant(a, P2, 0, ip("192.0.2.20"), 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  ASSERT_NE(gds_add_participant(b, P3, 0, ip("192.0.2.21"), 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  uint8_t w1[16], r2[16];
  guid_of(w1, P1, kUserWriter);
  guid_of(r2, P2, kUserReader);
  ASSERT_TRUE(gds_add_topic(in, 0, w1, "Square", "T"));

  auto total = [](gds *g) {
    uint64_t n = g->builtin_queue->size + g->default_queue->size;
    pthread_mutex_lock(&g->participant_map_lock);
    for (uint64_t i = 0; i < g->participant_list->size; i++) {
      auto *p = reinterpret_cast<gds_participant *>(g->participant_list->get(g->participant_list, i));
      for (uint32_t l = 0; l < p->level_count; l++) n += p->queues[l] != nullptr ? p->queues[l]->size : 0;
    }
    pthread_mutex_unlock(&g->participant_map_lock);
    return n;
  };
  auto drain = [](gds *g) {
    while (rs_ref *r = gds_dequeue_message(g, 0, true)) ref_release(r);
  };
  struct Case {
    const char *name;
    bool e2e;
    gds *src;
    gds *dst;
    bytes msg;
    uint64_t in, a, b;
  };
  bytes local_user = user_message(P1);
  const Case cases[] = {
      {"local user, no reader anywhere", false, in, nullptr, local_user, 0, 0, 0},
      {"local builtin goes to every peer", false, in, nullptr, builtin_message(P1), 0, 1, 1},
      {"local addressed to a peer's participant", false, in, a, user_message(P1, P2), 0, 1, 0},
      {"local addressed to a local participant", false, in, in, user_message(P1, P1), 0, 0, 0},
      {"peer addressed to another peer", false, a, b, user_message(P2, P3), 0, 0, 0},
      {"peer addressed to another peer, e2e", true, a, b, user_message(P2, P3), 0, 0, 1},
      {"peer addressed back to itself, e2e", true, a, a, user_message(P2, P2), 0, 1, 0},
      {"peer builtin multicast", false, a, nullptr, builtin_message(P2), 1, 0, 0},
      {"peer builtin multicast, e2e", true, a, nullptr, builtin_message(P2), 1, 0, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    s->config->enable_E2E_routing = k.e2e;
    rs_schedule(s, k.src, k.dst, k.msg.data(), static_cast<int64_t>(k.msg.size()));
    EXPECT_EQ(total(in), k.in);
    EXPECT_EQ(total(a), k.a);
    EXPECT_EQ(total(b), k.b);
    for (gds *g : {in, a, b}) drain(g);
  }
  // Once a peer knows a reader of the topic, local user traffic reaches it only.
  ASSERT_TRUE(gds_add_topic(a, 0, r2, "Square", "T"));
  s->config->enable_E2E_routing = false;
  rs_schedule(s, in, nullptr, local_user.data(), static_cast<int64_t>(local_user.size()));
  EXPECT_EQ(total(a), 1u);
  EXPECT_EQ(total(b), 0u);
  for (gds *g : {in, a, b}) drain(g);
}

// A peer's thread is woken for multicast as well as for addressed traffic,
// under a transmit limit too: an idle link left to its 15 ms pass lets a
// burst overflow the queue, and under a limit holds every message without
// a destination 15 ms and a reliable stream far below the limit.
TEST_F(Schedule, WakesThePeersThreadWithOrWithoutALimit) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *in = internal();
  rs_thread_stop(&in->tx);
  gds *a = held_peer(ip("192.0.2.20"), 7300);
  ASSERT_NE(a, nullptr);
  ASSERT_GE(rs_thread_start(&a->tx, a, noting_tx_thread), 0);
  ASSERT_NE(gds_add_participant(in, P1, 0, kIfAddr, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  ASSERT_NE(gds_add_participant(a, P2, 0, ip("192.0.2.20"), 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  struct Case {
    const char *name;
    uint64_t tx_limit;
    gds *dst;
    bytes msg;
  };
  const Case cases[] = {
      {"multicast", 0, nullptr, builtin_message(P1)},
      {"addressed to the peer's participant", 0, a, user_message(P1, P2)},
      {"multicast under a limit", 1000000, nullptr, builtin_message(P1)},
      {"addressed under a limit", 1000000, a, user_message(P1, P2)},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    s->config->tx_limit = k.tx_limit;
    pthread_mutex_lock(&a->tx.mutex);
    a->tx_pending = false;
    pthread_mutex_unlock(&a->tx.mutex);
    rs_schedule(s, in, k.dst, k.msg.data(), static_cast<int64_t>(k.msg.size()));
    pthread_mutex_lock(&a->tx.mutex);
    EXPECT_TRUE(a->tx_pending);
    pthread_mutex_unlock(&a->tx.mutex);
    EXPECT_EQ(a->holds.load(), 0u);  // a hold left would keep it from ever being freed
    rs_ref *r = gds_dequeue_message(a, 0, true);
    EXPECT_TRUE(same(r, k.msg));
    ref_release(r);
  }
}

// A fan-out wakes every peer it reaches, however many (some 330 with both
// channels full): one left unwoken holds the message until its thread's
// next pass. Each row's peers all take the message; more than a fixed list
// of 64 would hold.
TEST_F(Schedule, WakesEveryPeerAFanOutReaches) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *in = internal();
  rs_thread_stop(&in->tx);
  ASSERT_NE(gds_add_participant(in, P1, 0, kIfAddr, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  std::vector<gds *> peers;
  const auto grow_to = [&](size_t n) {
    for (size_t i = peers.size(); i < n; i++) {
      const uint32_t addr = ip("192.0.2.0") + static_cast<uint32_t>(i % 250 + 1);
      gds *g = held_peer(addr, static_cast<uint16_t>(7300 + i / 250));
      if (g == nullptr || rs_thread_start(&g->tx, g, noting_tx_thread) < 0) return false;
      peers.push_back(g);
    }
    return true;
  };
  const struct {
    const char *name;
    size_t peers;
    uint64_t tx_limit;
  } cases[] = {
      {"one peer", 1, 0},
      {"as many as a fixed list held", 64, 0},
      {"more", 65, 0},
      {"twice as many", 130, 0},
      {"as many under a limit", 130, 1000000},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(grow_to(k.peers));
    s->config->tx_limit = k.tx_limit;
    for (gds *g : peers) {
      pthread_mutex_lock(&g->tx.mutex);
      g->tx_pending = false;
      pthread_mutex_unlock(&g->tx.mutex);
    }
    const bytes m = builtin_message(P1);
    rs_schedule(s, in, nullptr, m.data(), static_cast<int64_t>(m.size()));
    size_t woken = 0;
    for (gds *g : peers) {
      pthread_mutex_lock(&g->tx.mutex);
      woken += g->tx_pending ? 1 : 0;
      pthread_mutex_unlock(&g->tx.mutex);
      EXPECT_EQ(g->holds.load(), 0u);
      rs_ref *r = gds_dequeue_message(g, 0, true);
      EXPECT_TRUE(same(r, m));
      ref_release(r);
    }
    EXPECT_EQ(woken, k.peers);
  }
}

// Without a limit the receiving thread sends a routed message itself when
// no pass runs on the destination; while one runs, the message waits for
// the transmit thread, which is woken. The stand-in thread here never
// flushes, so only the receiving thread can have sent it.
TEST_F(Schedule, WithoutALimitTheReceivingThreadSendsWhenNoPassRuns) {
  ASSERT_NE(start(make_config()), nullptr);
  UdpPeer far(7399);
  UdpPeer app(7411);
  ASSERT_TRUE(far.ok() && app.ok());
  gds *a = held_peer(kIfAddr, 7399);
  ASSERT_NE(a, nullptr);
  ASSERT_GE(rs_thread_start(&a->tx, a, noting_tx_thread), 0);
  const struct {
    const char *name;
    bool pass_running;
  } cases[] = {{"no pass running", false}, {"a pass running", true}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    pthread_mutex_lock(&a->tx.mutex);
    a->tx_pending = false;
    pthread_mutex_unlock(&a->tx.mutex);
    // The receiving thread's own pass of the case before may still be
    // ending: it lets go of the data space before this case takes it.
    ASSERT_TRUE(wait_for([&] {
      bool idle = false;
      return k.pass_running ? a->flushing.compare_exchange_strong(idle, true) : !a->flushing.load();
    }));
    const bytes m = builtin_message(P1);
    app.send_to(kIfAddr, 7300, m);
    if (!k.pass_running) {
      bytes got;
      for (int i = 0; i < 10 && (got.size() < 4 || memcmp(got.data(), "RTPS", 4) != 0); i++) got = far.recv(1000);
      EXPECT_EQ(got, m);
      continue;
    }
    EXPECT_TRUE(wait_for(
        [&] {
          pthread_mutex_lock(&a->tx.mutex);
          bool woken = a->tx_pending;
          pthread_mutex_unlock(&a->tx.mutex);
          return woken;
        },
        10000));
    EXPECT_TRUE(far.recv(200).empty());
    rs_ref *r = gds_dequeue_message(a, 0, true);
    EXPECT_TRUE(same(r, m));
    ref_release(r);
    a->flushing = false;
  }
}

// A plain peer whose link never drains: its packets wait in a queueing
// discipline that lets out one byte a second, and with them the router's
// shared endpoint socket stays full. Every peer's sends from that socket
// must wait; reception must not.
struct StuckLink : TxNetns {
  static constexpr const char *kStuck = "10.88.0.9";
  static constexpr uint16_t kLanSource = 7500;
  void Layout() override {
    TxNetns::Layout();
    ASSERT_TRUE(vz_netns::veth("wan0", "10.88.0.1/24", "far0", nullptr));
    ASSERT_TRUE(vz_netns::sh("ip neigh add %s lladdr 02:00:00:00:00:09 dev wan0 nud permanent", kStuck));
    ASSERT_TRUE(stick());
  }
  static bool stick() { return vz_netns::sh("tc qdisc replace dev wan0 root tbf rate 8bit burst 1600 limit 1000000"); }
  // Fills the endpoint socket with datagrams to the stuck peer, as the
  // router's own would after a while.
  bool fill_endpoint_socket() {
    const int small = 1;  // the kernel's least
    if (setsockopt(s->sock_endpoint, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7300);
    to.sin_addr.s_addr = htonl(ip(kStuck));
    const bytes filler(1000, 0xAA);
    for (int i = 0; i < 10000; i++)
      if (sendto(s->sock_endpoint, filler.data(), filler.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to),
                 sizeof to) < 0)
        return errno == EAGAIN;
    return false;
  }
  // Datagrams whose RTPS header names prefix, from source port `port`,
  // counted until `want` or the ceiling.
  static size_t count_from(UdpPeer &at, const uint8_t *prefix, uint16_t port, size_t want, uint64_t ceiling_ms) {
    size_t n = 0;
    const uint64_t end = arch_monotime() + ceiling_ms * 1000000ULL;
    while (n < want && arch_monotime() < end) {
      uint16_t from_port = 0;
      const bytes d = at.recv(200, nullptr, &from_port);
      if (from_port == port && d.size() >= 20 && memcmp(d.data(), "RTPS", 4) == 0 && memcmp(d.data() + 8, prefix, 12) == 0)
        n++;
    }
    return n;
  }
};

TEST_F(StuckLink, ReceptionGoesOnAndNothingQueuedIsLost) {
  config *c = make_config();
  c->enable_E2E_routing = true;  // a peer's traffic is passed on to the stuck one too
  ASSERT_NE(start(c), nullptr);
  const uint8_t stuck_router[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const uint8_t healthy_router[12] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  ASSERT_NE(gds_create(s, GDS_TYPE_NON_SECURE, "stuck", rs_network_key(ip(kStuck), 7300), stuck_router), nullptr);
  // The healthy peer lies beyond the local network, on the loopback.
  UdpPeer healthy(7399, nullptr, ip("127.0.0.2"));
  ASSERT_TRUE(healthy.ok());
  gds *b = gds_create(s, GDS_TYPE_NON_SECURE, "healthy", rs_network_key(ip("127.0.0.2"), 7399), healthy_router);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(gds_add_participant(b, P1, 0, ip("127.0.0.2"), 7399, 7400, 7410, 7401, 7411, 60000000000ULL), nullptr);
  UdpPeer group(7400, "239.255.0.1");
  UdpPeer lan(kLanSource);
  ASSERT_TRUE(group.ok() && lan.ok());
  ASSERT_TRUE(fill_endpoint_socket());

  // Every message of the healthy peer reaches the local network while the
  // endpoint socket stays full.
  constexpr uint32_t kMessages = 100;
  for (uint32_t i = 1; i <= kMessages; i++) healthy.send_to(kIfAddr, 7300, heartbeat_of(P1, i));
  EXPECT_EQ(count_from(group, P1, RS_LOCAL_TX_PORT, kMessages, 20000), kMessages);

  // The local network is read on: a participant announced after a burst
  // for the peers is learnt.
  const uint32_t group_ip = ip("239.255.0.1");
  lan.send_to(group_ip, 7400, announcement_of(P2));
  for (uint32_t i = 1; i <= kMessages; i++) lan.send_to(group_ip, 7400, heartbeat_of(P2, i));
  lan.send_to(group_ip, 7400, announcement_of(P3));
  EXPECT_TRUE(wait_for([&] { return rs_get_participant(s, P3) != nullptr; }, 20000)) << log.text();

  // Once the link drains, the healthy peer gets every message of the local
  // network that waited meanwhile.
  ASSERT_TRUE(vz_netns::sh("tc qdisc del dev wan0 root"));
  EXPECT_EQ(count_from(healthy, P2, 7300, kMessages + 1, 30000), kMessages + 1);

  // Stuck again with messages waiting: the stop is not held up.
  ASSERT_TRUE(stick());
  ASSERT_TRUE(fill_endpoint_socket());
  const auto failed_sends = [this] {
    const std::string text = log.text();
    size_t n = 0;
    for (size_t at = text.find("gds_send_w_addr failed"); at != std::string::npos; at = text.find("gds_send_w_addr failed", at + 1)) n++;
    return n;
  };
  const size_t failed_before = failed_sends();
  for (uint32_t i = 1; i <= 10; i++) lan.send_to(group_ip, 7400, heartbeat_of(P2, kMessages + i));
  const uint64_t give_up = arch_monotime() + 20000000000ULL;
  while (failed_sends() <= failed_before && arch_monotime() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(failed_sends(), failed_before);
  rs_destroy(s);
  s = nullptr;
  EXPECT_TRUE(logged("RS[") && logged("] destroyed"));
}

// The writer's topic removed while its messages are being routed: the
// decision uses the name after endpoint_lock, and the stored name is freed
// without that lock, so it must work on its own copy (the thread sanitizer
// reports the free racing with a read otherwise).
TEST_F(Schedule, TopicRemovedWhileRouting) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *in = internal();
  rs_thread_stop(&in->tx);
  gds *a = held_peer(ip("192.0.2.20"), 7300);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(gds_add_participant(in, P1, 0, kIfAddr, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  ASSERT_NE(gds_add_participant(a, P2, 0, ip("192.0.2.20"), 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  uint8_t w1[16], r2[16];
  guid_of(w1, P1, kUserWriter);
  guid_of(r2, P2, kUserReader);
  ASSERT_TRUE(gds_add_topic(a, 0, r2, "Square", "T"));
  const bytes m = user_message(P1);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(gds_add_topic(in, 0, w1, "Square", "T"));
    std::atomic<bool> stop{false};
    std::thread router([&] {
      while (!stop) {
        rs_schedule(s, in, nullptr, m.data(), static_cast<int64_t>(m.size()));
        while (rs_ref *r = gds_dequeue_message(a, 0, true)) ref_release(r);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(gds_remove_topic(in, 0, w1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop = true;
    router.join();
  }
}

}  // namespace
