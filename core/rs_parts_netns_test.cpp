// Many participants behind one address: a datagram that addresses several
// of them reaches each with its own part, and a local participant stays
// known while anything comes from it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/churn_test_util.h"
#include "core/core_test_util.h"
#include "core/gds.h"
#include "core/rs_private.h"
#include "core/rs_ref.h"
#include "discovery/rsdp.h"
#include "foundation/containers/ql_arrayqueue.h"
#include "rtps/rtps.h"
#include "rtps/rtps_socket.h"
#include "rtps/rtps_test_util.h"

namespace {

using core_test::CoreNetns;
using core_test::ip;
using core_test::kIfAddr;
using core_test::make_config;
using core_test::wait_for;
using rtps_test::builder;
using rtps_test::bytes;

constexpr uint8_t APP[12] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac};
constexpr uint8_t A[12] = {0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0x1};
constexpr uint8_t B[12] = {0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0x1};
constexpr uint8_t C[12] = {0xc, 0xc, 0xc, 0xc, 0xc, 0xc, 0xc, 0xc, 0xc, 0xc, 0xc, 0x1};
constexpr uint32_t USER_WRITER = 0x00000102;
constexpr uint32_t USER_READER = 0x00000107;
constexpr uint64_t kLongLease = 600000000000ULL;

// One submessage of a test datagram.
enum class sub { ts, dst_a, dst_b, dst_c, dst_zero, ack, sample, beat, builtin_beat };

bytes build(const std::vector<sub> &subs) {
  builder m;
  m.header(APP);
  int64_t sn = 1;
  for (sub k : subs) {
    switch (k) {
      case sub::ts: m.info_ts(1700000000, 0); break;
      case sub::dst_a: m.info_dst(A); break;
      case sub::dst_b: m.info_dst(B); break;
      case sub::dst_c: m.info_dst(C); break;
      case sub::dst_zero: m.info_dst(RTPS_GUIDPREFIX_NIL); break;
      case sub::ack: m.acknack(USER_WRITER + 5, USER_WRITER, sn++, 0, {}, 1); break;
      case sub::sample: m.user_data(USER_READER, USER_WRITER, sn++, {1, 2, 3, 4}); break;
      case sub::beat: m.heartbeat(USER_READER, USER_WRITER, 1, sn++, 1); break;
      case sub::builtin_beat:
        m.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, sn++, 1);
        break;
    }
  }
  return m.b;
}

// The submessages of `whole` at these positions behind its header, each
// built with the sequence number it had in the whole.
bytes part_of(const std::vector<sub> &whole, const std::vector<size_t> &keep) {
  const bytes all = build(whole);
  std::vector<size_t> starts;
  size_t at = RTPS_HEADER_SIZE;
  while (at < all.size()) {
    starts.push_back(at);
    at += 4 + (all[at + 2] | all[at + 3] << 8);
  }
  starts.push_back(all.size());
  bytes out(all.begin(), all.begin() + RTPS_HEADER_SIZE);
  for (size_t i : keep)
    out.insert(out.end(), all.begin() + static_cast<long>(starts[i]), all.begin() + static_cast<long>(starts[i + 1]));
  return out;
}

struct Parts : CoreNetns {
  gds *far = nullptr;

  // A peer router with participants A, B and C; its transmit thread is
  // stopped so that what the routing decision queued stays to be read.
  void SetUpFar() {
    ASSERT_NE(start(make_config()), nullptr);
    far = gds_create(s, GDS_TYPE_NON_SECURE, "far", rs_network_key(ip("192.0.2.7"), 7399), nullptr);
    ASSERT_NE(far, nullptr);
    rs_thread_stop(&far->tx);
    for (const uint8_t *p : {A, B, C})
      ASSERT_NE(gds_add_participant(far, p, 0, ip("192.0.2.7"), 7399, 1, 2, 3, 4, kLongLease), nullptr);
  }
  // Everything a queue holds, emptied.
  std::vector<bytes> take(ql_arrayqueue *q) { return take(far, q); }
  static std::vector<bytes> take(gds *g, ql_arrayqueue *q) {
    std::vector<bytes> out;
    pthread_mutex_lock(&g->queue_lock);
    while (q != nullptr && q->size > 0) {
      auto *ref = reinterpret_cast<rs_ref *>(q->dequeue(q));
      out.emplace_back(ref->data, ref->data + ref->len);
      ref_release(ref);
    }
    pthread_mutex_unlock(&g->queue_lock);
    return out;
  }
  std::vector<bytes> participant_queue(const uint8_t *prefix) {
    gds_participant *p = gds_get_participant(far, prefix);
    return p != nullptr ? take(p->queues[0]) : std::vector<bytes>{};
  }
  // A local application's unicast to the router's endpoint socket.
  int feed(const bytes &d) {
    bytes copy(d);
    return rs_process_traffic(s, true, copy.data(), static_cast<int64_t>(copy.size()), ip("10.77.0.11"), 40000);
  }
};

// A local application sees the far participants at the router's address
// and packs submessages for several of them into one datagram: each
// participant's queue gets its part alone, with the time stamp in force
// where that part starts; what follows an INFO_DST of zeros goes where an
// unaddressed message goes.
TEST_F(Parts, EachAddressedParticipantIsQueuedItsOwnPart) {
  SetUpFar();
  using S = sub;
  struct Row {
    const char *name;
    std::vector<sub> whole;
    std::vector<std::vector<size_t>> a, b, c, builtin;
  };
  const Row rows[] = {
      {"one INFO_DST: the message as it came", {S::ts, S::dst_a, S::ack, S::beat}, {{0, 1, 2, 3}}, {}, {}, {}},
      {"two INFO_DSTs", {S::ts, S::dst_a, S::ack, S::dst_b, S::ack, S::sample}, {{0, 1, 2}}, {{0, 3, 4, 5}}, {}, {}},
      {"three INFO_DSTs", {S::dst_a, S::ts, S::sample, S::dst_b, S::beat, S::dst_c, S::ack},
       {{0, 1, 2}},
       {{1, 3, 4}},
       {{1, 5, 6}},
       {}},
      {"an INFO_DST of zeros", {S::ts, S::dst_a, S::ack, S::dst_zero, S::builtin_beat}, {{0, 1, 2}}, {}, {},
       {{0, 3, 4}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(feed(build(row.whole)), 0);
    const auto expect = [&row](const std::vector<std::vector<size_t>> &parts) {
      std::vector<bytes> out;
      for (const auto &p : parts) out.push_back(part_of(row.whole, p));
      return out;
    };
    EXPECT_EQ(participant_queue(A), expect(row.a));
    EXPECT_EQ(participant_queue(B), expect(row.b));
    EXPECT_EQ(participant_queue(C), expect(row.c));
    EXPECT_EQ(take(far->builtin_queue), expect(row.builtin));
    EXPECT_TRUE(take(far->default_queue).empty());
  }
}

// Cyclone DDS answers each new participant with its announcement, packed
// for every participant behind one address, each behind its INFO_DST. Each
// answer goes to the router of its addressee alone; multicast, the far
// networks would get it once for every participant it was packed for.
TEST_F(Parts, AnAnnouncementAddressedToOneParticipantGoesToItsRouterOnly) {
  SetUpFar();
  gds *other = gds_create(s, GDS_TYPE_NON_SECURE, "other", rs_network_key(ip("192.0.2.8"), 7399), nullptr);
  ASSERT_NE(other, nullptr);
  rs_thread_stop(&other->tx);
  constexpr uint8_t D[12] = {0xd, 0xd, 0xd, 0xd, 0xd, 0xd, 0xd, 0xd, 0xd, 0xd, 0xd, 0x1};
  ASSERT_NE(gds_add_participant(other, D, 0, ip("192.0.2.8"), 7399, 1, 2, 3, 4, kLongLease), nullptr);
  const bytes spdp = churn_test::spdp(APP, false);
  const auto answer_to = [&spdp](std::initializer_list<const uint8_t *> to) {
    builder m;
    m.header(APP);
    for (const uint8_t *p : to) {
      m.info_dst(p);
      m.raw(spdp.data() + RTPS_HEADER_SIZE, spdp.size() - RTPS_HEADER_SIZE);
    }
    return m.b;
  };
  const auto queued = [this](gds *g) {
    pthread_mutex_lock(&g->queue_lock);
    const uint64_t n = g->builtin_queue->size;
    pthread_mutex_unlock(&g->queue_lock);
    return n;
  };
  struct Row {
    const char *name;
    bytes message;
    uint64_t far, other;
  };
  const Row rows[] = {
      {"unaddressed: every peer", spdp, 1, 1},
      {"to A behind far", answer_to({A}), 1, 0},
      {"to A, B and C behind far", answer_to({A, B, C}), 3, 0},
      {"to A behind far and D behind other", answer_to({A, D}), 1, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(feed(row.message), 0);
    EXPECT_EQ(queued(far), row.far);
    EXPECT_EQ(queued(other), row.other);
    take(far, far->builtin_queue);
    take(other, other->builtin_queue);
  }
}

// Cyclone DDS packs the messages of several of its participants into one
// datagram, each after the first behind an INFO_SRC naming its own. Their
// announcements are each learnt as their own participant's and go on as
// messages of their own, each header naming its participant (taken whole,
// the later ones were never learnt and went on as the first one's). Other
// packed messages go on whole, their receivers reading the INFO_SRCs: a
// part per participant multiplied the datagrams between routers.
TEST_F(Parts, EachParticipantPackedBehindAnInfoSrcIsTakenAsItself) {
  SetUpFar();
  struct Row {
    const char *name;
    uint8_t tag;     // the participants' prefixes end in tag, tag + 1, ...
    int count;
    bool answer_a;   // behind an INFO_DST naming far's participant A
    bool announce;   // announcements, else heartbeats of their endpoint writers
  };
  const Row rows[] = {
      {"two announcements, unaddressed", 0x10, 2, false, true},
      {"three announcements, unaddressed", 0x20, 3, false, true},
      {"three announcements answering A", 0x30, 3, true, true},
      {"three heartbeats, unaddressed: whole", 0x40, 3, false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<bytes> prefixes, messages;
    for (int i = 0; i < row.count; i++) {
      prefixes.emplace_back(APP, APP + 12);
      prefixes.back()[11] = static_cast<uint8_t>(row.tag + i);
      builder beat;
      beat.header(prefixes.back().data());
      beat.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, 5, 1);
      messages.push_back(row.announce ? churn_test::spdp(prefixes.back().data(), false) : beat.b);
    }
    const bytes whole = rtps_test::packed(messages, row.answer_a ? A : nullptr);
    EXPECT_EQ(feed(whole), 0);
    const std::vector<bytes> went = take(far->builtin_queue);
    if (!row.announce) {
      EXPECT_EQ(went, std::vector<bytes>{whole});
      continue;
    }
    ASSERT_EQ(went.size(), prefixes.size());
    for (size_t i = 0; i < prefixes.size(); i++) {
      EXPECT_NE(rs_get_participant(s, prefixes[i].data()), nullptr) << "participant " << i;
      EXPECT_EQ(bytes(went[i].begin() + 8, went[i].begin() + 20), prefixes[i]) << "part " << i;
      rtps_read_context ctx;
      bytes part = went[i];
      const auto n = static_cast<int64_t>(part.size());
      ASSERT_EQ(rtps_read_message(rtps_init_read_context(&ctx, part.data(), n), false, n), 0);
      EXPECT_EQ(ctx.runs, 1) << "part " << i;
      EXPECT_EQ(ctx.dst_prefix != nullptr && memcmp(ctx.dst_prefix, A, 12) == 0, row.answer_a) << "part " << i;
    }
  }
}

// Cyclone DDS sends its periodic announcement behind a HEARTBEAT of its
// participant-message writer, and packs other writers' submessages after
// one too. Wherever the announcement stands, the participant is learnt
// and the message goes on to the peer: one dropped there left a far
// participant that had missed the first announcement without it for good.
TEST_F(Parts, AnAnnouncementAmongOtherWritersSubmessagesIsLearntAndGoesOn) {
  SetUpFar();
  enum class around { alone, beat_before, beat_after, beats_both_sides, disposed_behind_beat };
  struct Row {
    const char *name;
    around shape;
    bool known;  // the participant is known afterwards
  };
  const Row rows[] = {
      {"alone", around::alone, true},
      {"behind a participant-message heartbeat", around::beat_before, true},
      {"before an endpoint writer's heartbeat", around::beat_after, true},
      {"between heartbeats", around::beats_both_sides, true},
      {"a disposal behind a heartbeat: forgotten", around::disposed_behind_beat, false},
  };
  uint8_t tag = 0x50;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t prefix[12];
    memcpy(prefix, APP, 12);
    prefix[11] = tag++;
    const bool dispose = row.shape == around::disposed_behind_beat;
    if (dispose) {
      ASSERT_EQ(feed(churn_test::spdp(prefix, false)), 0);
      ASSERT_NE(rs_get_participant(s, prefix), nullptr);
      take(far->builtin_queue);
    }
    const bytes spdp = churn_test::spdp(prefix, dispose);
    builder m;
    m.header(prefix);
    if (row.shape != around::alone && row.shape != around::beat_after) {
      m.heartbeat(0, RTPS_ENTITYID_P2P_MSG_WRITER, 1, 3, 7);
      m.info_ts(1700000000, 0);
    }
    m.raw(spdp.data() + RTPS_HEADER_SIZE, spdp.size() - RTPS_HEADER_SIZE);
    if (row.shape == around::beat_after || row.shape == around::beats_both_sides)
      m.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, 2, 3);
    EXPECT_EQ(feed(m.b), 0);
    EXPECT_EQ(rs_get_participant(s, prefix) != nullptr, row.known);
    EXPECT_EQ(take(far->builtin_queue).size(), 1u);
  }
}

// Applications count any message of a participant as a sign of life; the
// router does the same, in the routing core and in its discovery
// participant, so a participant whose announcements are late under load
// stays known while its samples flow, and goes once nothing comes. Cyclone
// DDS packs its participants' messages into one datagram, each after the
// first behind an INFO_SRC naming its own: those count for their own
// participant, not the header's.
TEST_F(Parts, AParticipantRefreshedByUserTrafficOutlivesItsAnnouncementsLease) {
  constexpr int32_t kLeaseS = 3;
  ASSERT_NE(start(make_config()), nullptr);
  constexpr uint8_t APP2[12] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xad};
  constexpr uint8_t APP3[12] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xae};
  const struct {
    const char *name;
    const uint8_t *prefix;
  } rows[] = {
      {"its own messages", APP},
      {"only behind another's INFO_SRC", APP2},
      {"only behind a second INFO_SRC", APP3},
  };
  const int sender = rtps_socket_open("10.77.0.2", RS_MULTICAST_GROUP, 7398, true);
  ASSERT_GE(sender, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7400);
  to.sin_addr.s_addr = htonl(ip(RS_MULTICAST_GROUP));
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string app = rtps_guid_to_str(row.prefix, 12);
    const bytes spdp = churn_test::spdp(row.prefix, false, kLeaseS);
    // Multicast may drop a datagram on a busy host: sent again until learnt.
    bool learnt = false;
    for (int i = 0; i < 100 && !learnt; i++) {
      sendto(sender, spdp.data(), spdp.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      learnt = wait_for([&] { return logged("dpinfo is created(GUIDPREFIX[" + app + "])"); }, 200);
    }
    ASSERT_TRUE(learnt);
    ASSERT_TRUE(wait_for([&] { return rs_get_participant(s, row.prefix) != nullptr; }, 20000));
  }
  close(sender);

  // Three leases of samples and no announcement, all in one datagram: the
  // first participant's under the header, each other's behind its INFO_SRC.
  builder m;
  m.header(APP);
  m.info_ts(1700000000, 0);
  m.user_data(0, USER_WRITER, 1, {1, 2, 3, 4});
  m.info_src(APP2);
  m.user_data(0, USER_WRITER, 1, {1, 2, 3, 4});
  m.info_src(APP3);
  m.heartbeat(0, USER_WRITER, 1, 1, 1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3 * kLeaseS);
  while (std::chrono::steady_clock::now() < until) {
    bytes copy(m.b);
    rs_process_traffic(s, true, copy.data(), static_cast<int64_t>(copy.size()), ip("10.77.0.11"), 40000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(logged("Removing dead dpinfo(GUIDPREFIX[" + std::string(rtps_guid_to_str(row.prefix, 12)) + "])"));
    EXPECT_NE(rs_get_participant(s, row.prefix), nullptr);
  }

  // Silent: gone within its lease and the sweeps after it.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string app = rtps_guid_to_str(row.prefix, 12);
    EXPECT_TRUE(wait_for([&] { return logged("Removing dead dpinfo(GUIDPREFIX[" + app + "])"); }, 30000));
    EXPECT_TRUE(wait_for([&] { return rs_get_participant(s, row.prefix) == nullptr; }, 30000));
  }
}

// Cyclone DDS gives each participant's writers the same entity ids, and
// packs its participants' samples into one datagram, each after the first
// behind an INFO_SRC naming its own. A sample goes by the topic of the
// writer that wrote it: toward a reader of that topic, and not pruned by
// the topic of the header participant's writer of the same id. Samples of
// several participants' writers of different topics go their own ways as
// parts cut at the INFO_SRCs; of one topic, the message goes on whole, by
// that topic, also where the message itself announces its writers.
TEST_F(Parts, ASampleBehindAnInfoSrcIsRoutedByItsOwnWritersTopic) {
  SetUpFar();
  constexpr uint8_t APP2[12] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xad};
  constexpr uint8_t APP3[12] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xae};
  constexpr uint8_t APP4[12] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xaf};
  constexpr uint8_t APP5[12] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xb0};
  constexpr uint8_t APP6[12] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xb1};
  gds *local = rs_internal_gds(s);
  ASSERT_NE(local, nullptr);
  const auto guid = [](const uint8_t *prefix, uint32_t entity) {
    uint8_t g[16];
    rs_make_guid(g, prefix, entity);
    return bytes(g, g + 16);
  };
  for (const uint8_t *p : {APP, APP2, APP3, APP4, APP5, APP6})
    ASSERT_NE(gds_add_participant(local, p, 0, ip("10.77.0.11"), 40000, 1, 2, 3, 4, kLongLease), nullptr);
  // APP's and APP4's writers have a topic nobody far away reads, APP2's and
  // APP3's one A reads; APP5's and APP6's are announced with their samples.
  ASSERT_TRUE(gds_add_topic(local, 0, guid(APP, USER_WRITER).data(), "Unread", "T"));
  ASSERT_TRUE(gds_add_topic(local, 0, guid(APP4, USER_WRITER).data(), "Unread", "T"));
  ASSERT_TRUE(gds_add_topic(local, 0, guid(APP2, USER_WRITER).data(), "Read", "T"));
  ASSERT_TRUE(gds_add_topic(local, 0, guid(APP3, USER_WRITER).data(), "Read", "T"));
  ASSERT_TRUE(gds_add_topic(far, 0, guid(A, USER_READER).data(), "Read", "T"));
  const auto sample_of = [](const uint8_t *header, const uint8_t *writer) {
    return rtps_test::sample_behind(header, writer, USER_WRITER);
  };
  const auto both = [&](const uint8_t *first, const uint8_t *second) {
    return rtps_test::packed({sample_of(first, first), sample_of(second, second)});
  };
  // Each participant's writer announced on the unread topic, then its sample.
  const auto announced = [](const uint8_t *first, const uint8_t *second) {
    std::vector<bytes> each;
    for (const uint8_t *p : {first, second}) {
      builder m;
      m.header(p);
      churn_test::sedp_endpoint(m, p, USER_WRITER, RTPS_ENTITYID_SEDP_PUB_WRITER, "Unread");
      m.user_data(0, USER_WRITER, 1, bytes(16, 0x55));
      each.push_back(m.b);
    }
    return rtps_test::packed(each);
  };
  const struct {
    const char *name;
    bytes message;
    const uint8_t *went;  // the participant whose sample far gets; NULL: none
    bool whole;           // as the message came, else a part of its own
  } rows[] = {
      {"the read writer's own", sample_of(APP2, APP2), APP2, true},
      {"the read writer's, behind the INFO_SRC of the unread one's participant", sample_of(APP, APP2), APP2, true},
      {"the unread writer's own", sample_of(APP, APP), nullptr, true},
      {"the unread writer's, behind the INFO_SRC of the read one's participant", sample_of(APP2, APP), nullptr, true},
      {"the read writer's, then the unread one's behind its INFO_SRC", both(APP2, APP), APP2, false},
      {"the unread writer's, then the read one's behind its INFO_SRC", both(APP, APP2), APP2, false},
      {"two writers of the read topic, one behind its INFO_SRC", both(APP3, APP2), APP3, true},
      {"two writers of the unread topic, one behind its INFO_SRC", both(APP4, APP), nullptr, true},
      {"two writers announced on the unread topic with their samples", announced(APP5, APP6), nullptr, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(feed(row.message), 0);
    const std::vector<bytes> went = take(far->default_queue);
    EXPECT_TRUE(take(far->builtin_queue).empty());
    if (row.went == nullptr) {
      EXPECT_TRUE(went.empty());
      continue;
    }
    ASSERT_EQ(went.size(), 1u);
    if (row.whole) {
      EXPECT_EQ(went[0], row.message);
      continue;
    }
    EXPECT_EQ(bytes(went[0].begin() + 8, went[0].begin() + 20), bytes(row.went, row.went + 12));
    bytes part = went[0];
    rtps_read_context ctx;
    const auto n = static_cast<int64_t>(part.size());
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&ctx, part.data(), n), false, n), 0);
    EXPECT_EQ(ctx.runs, 1);
    EXPECT_EQ(ctx.submessage_count, 1);
    EXPECT_EQ(ctx.writer_id, USER_WRITER);
  }
}

// Cyclone DDS packs the submessages of several writers of one participant
// into one datagram, whatever their topics. Each writer's submessages go
// toward the readers of their own topic, as parts of one topic's writers
// each (taken whole, the message went by its last writer's topic alone: the
// other writers' samples were lost to readers of theirs); the context in
// force goes ahead of each part. Writers of one topic, however many, still
// go whole.
TEST_F(Parts, EachWriterOfOneParticipantGoesTowardItsOwnTopicsReaders) {
  SetUpFar();
  gds *other = gds_create(s, GDS_TYPE_NON_SECURE, "other", rs_network_key(ip("192.0.2.8"), 7399), nullptr);
  ASSERT_NE(other, nullptr);
  rs_thread_stop(&other->tx);
  constexpr uint8_t D[12] = {0xd, 0xd, 0xd, 0xd, 0xd, 0xd, 0xd, 0xd, 0xd, 0xd, 0xd, 0x1};
  ASSERT_NE(gds_add_participant(other, D, 0, ip("192.0.2.8"), 7399, 1, 2, 3, 4, kLongLease), nullptr);
  // Each peer by its own readers (routed end to end, a reader whose router
  // is not on the map draws every copy), and two routers: two links of one
  // (both unnamed) would carry its traffic on one.
  s->config->enable_E2E_routing = false;
  for (gds *g : {far, other}) {
    pthread_mutex_lock(&g->name_lock);
    memset(g->remote_prefix, g == far ? 0x7f : 0x8f, 12);
    pthread_mutex_unlock(&g->name_lock);
  }
  constexpr uint32_t READ = 0x00000102, READ2 = 0x00000302, UNREAD = 0x00000202, UNKNOWN = 0x00000402;
  const auto guid = [](const uint8_t *prefix, uint32_t entity) {
    uint8_t g[16];
    rs_make_guid(g, prefix, entity);
    return bytes(g, g + 16);
  };
  gds *local = rs_internal_gds(s);
  ASSERT_NE(local, nullptr);
  ASSERT_NE(gds_add_participant(local, APP, 0, ip("10.77.0.11"), 40000, 1, 2, 3, 4, kLongLease), nullptr);
  // far's A reads "Read", other's D reads "Unread"; UNKNOWN was never announced.
  ASSERT_TRUE(gds_add_topic(local, 0, guid(APP, READ).data(), "Read", "T"));
  ASSERT_TRUE(gds_add_topic(local, 0, guid(APP, READ2).data(), "Read", "T"));
  ASSERT_TRUE(gds_add_topic(local, 0, guid(APP, UNREAD).data(), "Unread", "T"));
  ASSERT_TRUE(gds_add_topic(far, 0, guid(A, USER_READER).data(), "Read", "T"));
  ASSERT_TRUE(gds_add_topic(other, 0, guid(D, USER_READER).data(), "Unread", "T"));
  enum class w { ts, read, read2, unread, unknown, read_beat, unread_beat, unread_gap };
  const auto make = [](const std::vector<w> &subs) {
    builder m;
    m.header(APP);
    int64_t sn = 1;
    for (w k : subs) {
      switch (k) {
        case w::ts: m.info_ts(1700000000, static_cast<uint32_t>(sn++)); break;
        case w::read: m.user_data(0, READ, sn++, bytes(16, 1)); break;
        case w::read2: m.user_data(0, READ2, sn++, bytes(16, 2)); break;
        case w::unread: m.user_data(0, UNREAD, sn++, bytes(16, 3)); break;
        case w::unknown: m.user_data(0, UNKNOWN, sn++, bytes(16, 4)); break;
        case w::read_beat: m.heartbeat(0, READ, 1, sn++, 1); break;
        case w::unread_beat: m.heartbeat(0, UNREAD, 1, sn++, 1); break;
        case w::unread_gap: m.gap(0, UNREAD, sn, sn + 1, 0, {}), sn++; break;
      }
    }
    return m.b;
  };
  // The submessages at these positions behind the header.
  const auto part = [&make](const std::vector<w> &whole, const std::vector<size_t> &keep) {
    const bytes all = make(whole);
    std::vector<size_t> starts;
    for (size_t at = RTPS_HEADER_SIZE; at < all.size(); at += 4 + (all[at + 2] | all[at + 3] << 8)) starts.push_back(at);
    starts.push_back(all.size());
    bytes out(all.begin(), all.begin() + RTPS_HEADER_SIZE);
    for (size_t i : keep)
      out.insert(out.end(), all.begin() + static_cast<long>(starts[i]), all.begin() + static_cast<long>(starts[i + 1]));
    return out;
  };
  using W = w;
  struct Row {
    const char *name;
    std::vector<w> whole;
    std::vector<std::vector<size_t>> far, other;  // the parts each peer gets
  };
  const Row rows[] = {
      {"W1 on a read topic, W2 on an unread one: W1's sample goes on, W2's not", {W::ts, W::read, W::unread},
       {{0, 1}}, {{0, 2}}},
      {"W2 on the unread topic, then W1 on the read one", {W::ts, W::unread, W::read}, {{0, 2}}, {{0, 1}}},
      {"two writers of one topic: whole", {W::ts, W::read, W::read2, W::read_beat}, {{0, 1, 2, 3}}, {}},
      {"a heartbeat of one topic, then data of another", {W::unread_beat, W::ts, W::read}, {{1, 2}}, {{0}}},
      {"the time stamp goes with the run it leads into", {W::ts, W::unread, W::unread_gap, W::ts, W::read},
       {{0, 3, 4}}, {{0, 1, 2}}},
      {"a writer of unknown topic beside a known one", {W::ts, W::read, W::unknown}, {{0, 1}}, {}},
      {"runs of one topic, then another, then the first again", {W::ts, W::read, W::unread, W::read2},
       {{0, 1}, {0, 3}}, {{0, 2}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(feed(make(row.whole)), 0);
    const auto expect = [&](const std::vector<std::vector<size_t>> &parts) {
      std::vector<bytes> out;
      for (const auto &p : parts) out.push_back(part(row.whole, p));
      return out;
    };
    EXPECT_EQ(take(far->default_queue), expect(row.far));
    EXPECT_EQ(take(other, other->default_queue), expect(row.other));
  }
  s->config->enable_E2E_routing = true;
}

}  // namespace
