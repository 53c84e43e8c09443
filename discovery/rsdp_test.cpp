// The discovery participant's message handling on crafted datagrams: loop
// guards, participant records and greetings, leases, the reliable endpoint
// reader's replies, reassembly, and what lying numbers from the network
// cannot make it do. Replies go over loopback to a socket of the test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "discovery/rsdp_private.h"
#include "discovery/rsdp_replay.h"
#include "discovery/rsdp_test_util.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_arrayqueue.h"
#include "foundation/containers/ql_hashmap.h"
#include "rtps/rtps_socket.h"
#include "tests/support/log_capture.h"

using namespace rsdp_test;
using rtps_test::PREFIX;

// The program is linked with arch_time and arch_monotime wrapped: every
// caller reads the real clocks moved by these offsets, so the tests step
// the wall clock and let time pass without waiting.
namespace {
std::atomic<int64_t> wall_step{0};
std::atomic<int64_t> time_passed{0};
}  // namespace
extern "C" uint64_t __real__Z9arch_timev();
extern "C" uint64_t __real__Z13arch_monotimev();
extern "C" uint64_t __wrap__Z9arch_timev() { return __real__Z9arch_timev() + static_cast<uint64_t>(wall_step.load()); }
extern "C" uint64_t __wrap__Z13arch_monotimev() {
  return __real__Z13arch_monotimev() + static_cast<uint64_t>(time_passed.load());
}

namespace {

constexpr uint32_t PUB = RTPS_ENTITYID_SEDP_PUB_WRITER;
constexpr uint32_t SUB = RTPS_ENTITYID_SEDP_SUB_WRITER;

// One datagram the discovery participant sent, read back.
struct Reply {
  uint8_t id = 0;
  uint32_t reader = 0, writer = 0;
  int64_t sn = 0;    // ACKNACK: bitmap base; NACK_FRAG: writer sn
  int64_t base = 0;  // ACKNACK and NACK_FRAG: first number covered
  uint32_t num_bits = 0;
  uint32_t words[8] = {};
  uint32_t count = 0;
  bool final = false;
  bytes src_prefix, dst_prefix;
  uint32_t mu_port = 0, mm_port = 0;
};

bytes head(const bytes &b, size_t n) { return bytes(b.begin(), b.begin() + static_cast<long>(n)); }

std::string contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos ? "" : "missing \"" + part + "\" in:\n" + text;
}

class Rsdp : public ::testing::Test {
 public:
  vz_test::LogCapture log;
  Owner owner{"127.0.0.1", {0}};
  Recorder rec;
  rsdp *p = nullptr;
  int peer = -1;
  uint16_t peer_port = 0;
  uint8_t next_prefix_byte = 0x20;

  void SetUp() override {
    p = rsdp_alloc(&owner.service, "127.0.0.1", ROUTER_PREFIX, Recorder::on_dpinfo, Recorder::on_topicinfo, &rec);
    ASSERT_NE(p, nullptr);
    p->unicast_socket = rtps_socket_open("127.0.0.1", "127.0.0.1", 0, false);
    p->unicast_port = rtps_socket_port(p->unicast_socket);
    peer = rtps_socket_open("127.0.0.1", "127.0.0.1", 0, false);
    ASSERT_GE(peer, 0);
    peer_port = rtps_socket_port(peer);
  }
  void TearDown() override {
    rsdp_destroy(p);
    close(peer);
    wall_step = 0;
    time_passed = 0;
  }

  void deliver(bytes m, uint32_t address = ipv4(127, 0, 0, 1), uint16_t port = 40000) {
    rsdp_process_datagram(p, address, port, m.data(), static_cast<int64_t>(m.size()));
  }
  Spdp spdp(const uint8_t *prefix) {
    Spdp s;
    s.prefix = prefix;
    s.mu_port = peer_port;
    return s;
  }
  // A fresh participant prefix for each call.
  bytes fresh_prefix() {
    bytes b(PREFIX, PREFIX + 12);
    b[0] = next_prefix_byte++;
    return b;
  }
  rsdp_dpinfo *known(const uint8_t *prefix) { return rsdp_find_dpinfo(p, prefix); }
  // A recorded participant, its greeting read and dropped. Tests that run
  // long on a busy machine give it a lease that real time cannot exhaust.
  rsdp_dpinfo *join(const bytes &prefix, int32_t lease_s = 20) {
    Spdp s = spdp(prefix.data());
    s.lease = std::make_pair(lease_s, 0u);
    deliver(s.build());
    replies();
    return known(prefix.data());
  }
  builder message(const bytes &prefix) {
    builder m;
    m.header(prefix.data());
    return m;
  }
  void data(const bytes &prefix, uint32_t writer, int64_t sn, const std::string &topic = "Square") {
    builder m = message(prefix);
    sedp_data(m, writer, sn, endpoint_payload(guid_of(prefix.data(), 0x100 + static_cast<uint32_t>(sn)), topic, "T"));
    deliver(m.b);
  }
  void heartbeat(const bytes &prefix, uint32_t writer, int64_t first, int64_t last, uint32_t count,
                 bool final = false) {
    builder m = message(prefix);
    const size_t at = m.b.size();
    m.heartbeat(writer + 5, writer, first, last, count);
    if (final) m.b[at + 1] |= RTPS_FLAG_F;
    deliver(m.b);
  }
  // What a heartbeat first..last of the publications writer gets back,
  // earlier replies dropped.
  std::vector<Reply> answer(const bytes &prefix, int64_t first, int64_t last) {
    replies();
    heartbeat(prefix, PUB, first, last, 1);
    return replies();
  }
  void heartbeat_frag(const bytes &prefix, int64_t sn, uint32_t last, uint32_t count) {
    builder m = message(prefix);
    m.heartbeat_frag(PUB + 5, PUB, sn, last, count);
    deliver(m.b);
  }
  void fragment(const bytes &prefix, int64_t sn, uint32_t f, uint16_t fs, uint32_t ss, const bytes &chunk,
                uint16_t in_sub = 1) {
    builder m = message(prefix);
    m.data_frag(PUB + 5, PUB, sn, f, in_sub, fs, ss, false, chunk);
    deliver(m.b);
  }

  std::vector<Reply> replies() {
    std::vector<Reply> out;
    uint8_t buf[2048];
    for (;;) {
      const ssize_t n = recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      rtps_read_context c;
      (void)rtps_read_message(rtps_init_read_context(&c, buf, n), false, n);
      Reply r;
      if (c.src_prefix != nullptr) r.src_prefix.assign(c.src_prefix, c.src_prefix + 12);
      if (c.dst_prefix != nullptr) r.dst_prefix.assign(c.dst_prefix, c.dst_prefix + 12);
      if (c.submessage_count > 0) {
        const rtps_submessage_view &v = c.submessages[c.submessage_count - 1];
        r.id = v.submessage_id;
        r.reader = v.reader_id;
        r.writer = v.writer_id;
        r.sn = v.sn;
        r.base = v.submessage_id == RTPS_ACKNACK ? v.sn : v.bitmap_base;
        r.num_bits = v.num_bits;
        for (uint32_t k = 0; k < (v.num_bits + 31) / 32 && k < 8; k++) memcpy(&r.words[k], v.bitmap + 4 * k, 4);
        r.count = v.count;
        r.final = v.submessage_id == RTPS_ACKNACK && (v.submessage_flags & RTPS_FLAG_F) != 0;
        if (v.pid_metatraffic_unicast_locator != nullptr) r.mu_port = v.pid_metatraffic_unicast_locator->port;
        if (v.pid_metatraffic_multicast_locator != nullptr) r.mm_port = v.pid_metatraffic_multicast_locator->port;
      }
      out.push_back(r);
    }
    return out;
  }
};

TEST_F(Rsdp, GreetsANewParticipantUntilItAnswersAndReportsEveryAnnouncement) {
  Spdp s = spdp(PREFIX);
  s.dm_port = 7401;
  s.du_port = 7411;
  s.lease = std::make_pair(20, 0x80000000u);
  deliver(s.build(), ipv4(127, 0, 0, 1), 40001);

  ASSERT_EQ(rec.dpinfos.size(), 1u);
  const rsdp_dpinfo &d = rec.dpinfos[0];
  EXPECT_EQ(memcmp(d.participant_prefix, PREFIX, 12), 0);
  EXPECT_EQ(d.domain_id, 0u);
  EXPECT_EQ(d.src_address, ipv4(127, 0, 0, 1));
  EXPECT_EQ(d.src_port, 40001);
  EXPECT_EQ(d.vendor_id, 0x1001);
  EXPECT_EQ(d.mm_locator.port, 7400u);
  EXPECT_EQ(d.mu_locator.port, peer_port);
  EXPECT_EQ(d.dm_locator.port, 7401u);
  EXPECT_EQ(d.du_locator.port, 7411u);
  EXPECT_EQ(d.participant_lease, 20500000000ull);

  bytes own(ROUTER_PREFIX, ROUTER_PREFIX + 12);
  own[11] = 0;
  const bytes theirs(PREFIX, PREFIX + 12);
  std::vector<Reply> r = replies();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].id, RTPS_DATA);
  EXPECT_EQ(r[0].writer, RTPS_ENTITYID_SPDP_WRITER);
  EXPECT_EQ(r[0].src_prefix, own);
  EXPECT_EQ(r[0].mu_port, p->unicast_port);
  EXPECT_EQ(r[0].mm_port, 7400u);
  const uint32_t readers[] = {RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_SUB_READER};
  const uint32_t writers[] = {PUB, SUB};
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    const Reply &a = r[1 + k];
    EXPECT_EQ(a.id, RTPS_ACKNACK);
    EXPECT_EQ(a.reader, readers[k]);
    EXPECT_EQ(a.writer, writers[k]);
    EXPECT_EQ(a.base, 1);  // 0 is no valid bitmap base
    EXPECT_EQ(a.num_bits, 0u);
    EXPECT_EQ(a.count, 1u);
    EXPECT_EQ(a.src_prefix, own);
    EXPECT_EQ(a.dst_prefix, theirs);
  }
  EXPECT_EQ(contains(log.text(), "dpinfo is created(GUIDPREFIX[01105b7aa1b2c3d400000001])"), "");

  // Announced again before its endpoint discovery spoke: greeted again.
  deliver(s.build(), ipv4(127, 0, 0, 1), 40001);
  EXPECT_EQ(replies().size(), 3u);
  heartbeat(theirs, PUB, 1, 0, 1);
  EXPECT_EQ(replies().size(), 1u);

  // Announced again without locators, from another port: locators kept,
  // reported again, not greeted again.
  s.mm_port.reset();
  s.mu_port.reset();
  s.dm_port.reset();
  s.du_port.reset();
  deliver(s.build(), ipv4(127, 0, 0, 1), 40002);
  ASSERT_EQ(rec.dpinfos.size(), 3u);
  EXPECT_EQ(rec.dpinfos[2].src_port, 40002);
  EXPECT_EQ(rec.dpinfos[2].mu_locator.port, peer_port);
  EXPECT_EQ(rec.dpinfos[2].dm_locator.port, 7401u);
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(contains(log.text(), "dpinfo is updated(GUIDPREFIX[01105b7aa1b2c3d400000001])"), "");
}

TEST_F(Rsdp, DisposedAnnouncementDropsTheRecordAndAReturnStartsAfresh) {
  const bytes a = fresh_prefix();
  rsdp_dpinfo *dp = join(a);
  ASSERT_NE(dp, nullptr);
  data(a, PUB, 1);
  ASSERT_EQ(rec.topics.size(), 1u);

  Spdp gone = spdp(a.data());
  gone.status = true;
  deliver(gone.build());
  EXPECT_EQ(known(a.data()), nullptr);
  EXPECT_EQ(rec.dpinfos.size(), 1u);  // no report of the removal
  EXPECT_EQ(p->held_bytes, 0u);

  const bytes stranger = fresh_prefix();
  Spdp unknown = spdp(stranger.data());
  unknown.status = true;
  deliver(unknown.build());
  EXPECT_EQ(known(stranger.data()), nullptr);

  // Back again: a new record, a new greeting, its endpoints read again.
  deliver(spdp(a.data()).build());
  EXPECT_EQ(rec.dpinfos.size(), 2u);
  std::vector<Reply> r = replies();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].count, 1u);
  data(a, PUB, 1);
  EXPECT_EQ(rec.topics.size(), 2u);
}

TEST_F(Rsdp, LeaseAbsentIsAHundredSecondsAndLongerOnesAreCapped) {
  using lease = std::optional<std::pair<int32_t, uint32_t>>;
  const struct {
    const char *name;
    lease value;
    uint64_t expected;
  } cases[] = {
      {"absent", std::nullopt, 100000000000ull},
      {"infinite", std::make_pair(0x7fffffff, 0xffffffffu), RSDP_MAX_LEASE_NS},
      {"an hour", std::make_pair(3600, 0u), RSDP_MAX_LEASE_NS},
      {"invalid", std::make_pair(-1, 0xffffffffu), RSDP_DEFAULT_LEASE_NS},
      {"zero", std::make_pair(0, 0u), RSDP_DEFAULT_LEASE_NS},
      {"negative", std::make_pair(-5, 0u), RSDP_DEFAULT_LEASE_NS},
      {"one and a half seconds", std::make_pair(1, 0x80000000u), 1500000000ull},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    const bytes prefix = fresh_prefix();
    Spdp s = spdp(prefix.data());
    s.lease = k.value;
    deliver(s.build());
    ASSERT_FALSE(rec.dpinfos.empty());
    EXPECT_EQ(rec.dpinfos.back().participant_lease, k.expected);
    // Heard just now: the sweep keeps it.
    rsdp_sweep(p);
    EXPECT_NE(known(prefix.data()), nullptr);
  }
}

TEST_F(Rsdp, SweepRemovesOnlyParticipantsWhoseLeaseRanOut) {
  const bytes a = fresh_prefix(), b = fresh_prefix();
  rsdp_dpinfo *da = join(a);
  rsdp_dpinfo *db = join(b);
  ASSERT_TRUE(da != nullptr && db != nullptr);
  // a's lease runs out now, b's 5 s later.
  db->last_heard += 5000000000ull;
  time_passed += static_cast<int64_t>(da->participant_lease);
  const size_t reports = rec.dpinfos.size();
  rsdp_sweep(p);
  EXPECT_EQ(known(a.data()), nullptr);
  EXPECT_EQ(known(b.data()), db);
  EXPECT_EQ(rec.dpinfos.size(), reports);
  EXPECT_EQ(contains(log.text(), "Removing dead dpinfo(GUIDPREFIX[" + std::string(rtps_guid_to_str(a.data(), 12)) + "])"),
            "");

  // Endpoint traffic counts as being heard.
  time_passed += 4000000000;
  heartbeat(b, PUB, 1, 0, 1);
  time_passed += 4000000000;
  rsdp_sweep(p);
  EXPECT_EQ(known(b.data()), db);
}

// What the routing core answers when asked when it last heard from a
// participant: one time for every prefix.
std::atomic<uint64_t> core_heard_at{0};
uint64_t core_heard(const uint8_t *, void *) { return core_heard_at.load(); }

// Its user traffic, acknowledgements and heartbeats reach the routing
// core, not the discovery participant: what the core heard keeps the
// participant alive past its announcement's lease, and nothing else does.
TEST_F(Rsdp, AParticipantTheRoutingCoreHeardOutlivesItsAnnouncementsLease) {
  constexpr uint64_t kLease = 20000000000ull;  // join()'s
  const struct {
    const char *name;
    bool asked;          // the core's answer is set up
    int64_t heard_ago;   // when the core heard it, before the sweep (ns); below 0: later than the sweep's now
    bool never;          // the core does not know it
    bool kept;
  } cases[] = {
      {"heard by the core a second ago", true, 1000000000, false, true},
      {"heard by the core just under a lease ago", true, static_cast<int64_t>(kLease) - 1000000000, false, true},
      {"heard by the core a lease ago", true, static_cast<int64_t>(kLease), false, false},
      {"the core's clock read after the sweep's", true, -1000000000, false, true},
      {"unknown to the core", true, 0, true, false},
      {"no one to ask", false, 0, false, false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    const bytes prefix = fresh_prefix();
    rsdp_dpinfo *dp = join(prefix);
    ASSERT_NE(dp, nullptr);
    ASSERT_EQ(dp->participant_lease, kLease);
    rsdp_set_heard(p, k.asked ? core_heard : nullptr);
    // The announcement's lease runs out: only the core heard from it since.
    time_passed += static_cast<int64_t>(kLease) + 5000000000;
    core_heard_at = k.never ? 0 : static_cast<uint64_t>(static_cast<int64_t>(arch_monotime()) - k.heard_ago);
    rsdp_sweep(p);
    EXPECT_EQ(known(prefix.data()) != nullptr, k.kept);
    if (!k.kept) continue;
    // Once the core too hears nothing for a lease, it goes.
    time_passed += static_cast<int64_t>(kLease) + 2000000000;
    rsdp_sweep(p);
    EXPECT_EQ(known(prefix.data()), nullptr);
  }
  rsdp_set_heard(p, nullptr);
}

TEST_F(Rsdp, AWallClockStepRemovesNobody) {
  const bytes a = fresh_prefix(), b = fresh_prefix();
  ASSERT_NE(join(a), nullptr);
  rsdp_dpinfo *db = join(b);
  ASSERT_NE(db, nullptr);
  for (int64_t step : {int64_t{-60000000000}, int64_t{3600000000000}, int64_t{-7200000000000}}) {
    SCOPED_TRACE(step);
    wall_step += step;
    rsdp_sweep(p);
    EXPECT_NE(known(a.data()), nullptr);
    // Throttles hold on the same clock: a heartbeat is still answered.
    db->pub_state.ack_time = 0;
    heartbeat(b, PUB, 1, 1, db->pub_state.hb_count + 1);
    EXPECT_EQ(replies().size(), 1u);
  }
  EXPECT_EQ(log.text().find("Removing dead dpinfo"), std::string::npos) << log.text();
}

TEST_F(Rsdp, DomainComesFromTheLocatorPorts) {
  const struct {
    const char *name;
    std::optional<uint32_t> mm, dm;
    uint32_t expected;
  } cases[] = {
      {"metatraffic multicast", 7400 + 250 * 5, std::nullopt, 5},
      {"default multicast when metatraffic is 0", 0, 7401 + 250 * 7, 7},
      {"below the base wraps", 7399, std::nullopt, 17179869},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    const bytes prefix = fresh_prefix();
    Spdp s = spdp(prefix.data());
    s.mm_port = k.mm;
    s.dm_port = k.dm;
    deliver(s.build());
    ASSERT_NE(known(prefix.data()), nullptr);
    EXPECT_EQ(known(prefix.data())->domain_id, k.expected);
  }
  // Both ports 0 keep what was derived before.
  const bytes prefix = fresh_prefix();
  Spdp s = spdp(prefix.data());
  s.mm_port = 7400 + 250 * 3;
  deliver(s.build());
  s.mm_port = 0;
  deliver(s.build());
  EXPECT_EQ(known(prefix.data())->domain_id, 3u);
}

TEST_F(Rsdp, LoopGuardsAndIncompleteAnnouncements) {
  struct Case {
    const char *name;
    uint16_t port;
    int prefix_byte;  // index of ROUTER_PREFIX changed, -1: a participant prefix
    bool strip_mm, strip_mu, bad_magic;
    bool recorded;
  };
  const Case cases[] = {
      {"from the router's sending port", 7299, -1, false, false, false, false},
      {"from another port of the interface", 7300, -1, false, false, false, true},
      {"own prefix in another domain", 40000, 11, false, false, false, false},
      {"own prefix but byte 10", 40000, 10, false, false, false, true},
      {"not RTPS", 40000, -1, false, false, true, false},
      {"no metatraffic multicast locator", 40000, -1, true, false, false, false},
      {"no metatraffic unicast locator", 40000, -1, false, true, false, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    bytes prefix = fresh_prefix();
    if (k.prefix_byte >= 0) {
      prefix.assign(ROUTER_PREFIX, ROUTER_PREFIX + 12);
      prefix[k.prefix_byte] ^= 0x5a;
    }
    Spdp s = spdp(prefix.data());
    if (k.strip_mm) s.mm_port.reset();
    if (k.strip_mu) s.mu_port.reset();
    bytes m = s.build();
    if (k.bad_magic) m[3] = 'X';
    deliver(m, ipv4(127, 0, 0, 1), k.port);
    EXPECT_EQ(known(prefix.data()) != nullptr, k.recorded);
    EXPECT_EQ(replies().size(), k.recorded ? 3u : 0u);
  }
  EXPECT_EQ(contains(log.text(), "hasn't sufficient metatraffic locators. dpinfo creation stopped"), "");
}

TEST_F(Rsdp, WithoutAMulticastLocatorTheDiscoverySocketNamesTheDomain) {
  const bytes a = fresh_prefix(), b = fresh_prefix(), c = fresh_prefix();
  Spdp s = spdp(a.data());
  s.mm_port.reset();
  p->rx_domain = 3;  // came in on domain 3's discovery socket
  deliver(s.build());
  ASSERT_NE(known(a.data()), nullptr);
  EXPECT_EQ(known(a.data())->domain_id, 3u);
  ASSERT_EQ(replies().size(), 3u);

  Spdp with_default = spdp(b.data());
  with_default.mm_port.reset();
  with_default.dm_port = 7401 + 250 * 7;
  deliver(with_default.build());
  EXPECT_EQ(known(b.data())->domain_id, 7u);

  p->rx_domain = -1;  // by unicast: no domain to go by
  Spdp unicast = spdp(c.data());
  unicast.mm_port.reset();
  deliver(unicast.build());
  EXPECT_EQ(known(c.data()), nullptr);
}

TEST_F(Rsdp, BigEndianParticipantIsReadLikeAnyOther) {
  const bytes a = fresh_prefix();
  Spdp s = spdp(a.data());
  s.le = false;
  s.mm_port = 7400 + 250 * 2;
  deliver(s.build());
  ASSERT_NE(known(a.data()), nullptr);
  EXPECT_EQ(known(a.data())->domain_id, 2u);
  EXPECT_EQ(replies().size(), 3u);  // greeted at its unicast locator

  builder m;
  m.le = false;
  m.header(a.data());
  sedp_data(m, PUB, 1, endpoint_payload(guid_of(a.data(), 0x102), "BigEndian", "T", 0, false));
  deliver(m.b);
  ASSERT_EQ(rec.topics.size(), 1u);
  EXPECT_STREQ(rec.topics[0].topic_name, "BigEndian");
}

// Cyclone DDS packs the announcements of several of its participants into
// one datagram, each after the first behind an INFO_SRC naming its own
// participant: each is recorded as that participant's, with its own port.
TEST_F(Rsdp, AnnouncementsPackedBehindInfoSrcAreEachTheirOwnParticipants) {
  struct Row {
    const char *name;
    int count;
    bool addressed;  // behind an INFO_DST naming the discovery participant, as an answer to it
  };
  const Row rows[] = {
      {"two, multicast", 2, false},
      {"three, multicast", 3, false},
      {"three, answering the discovery participant", 3, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<bytes> prefixes, announcements;
    for (int i = 0; i < row.count; i++) {
      prefixes.push_back(fresh_prefix());
      Spdp one = spdp(prefixes.back().data());
      one.mu_port = 7410u + static_cast<uint32_t>(i);
      announcements.push_back(one.build());
    }
    deliver(rtps_test::packed(announcements, row.addressed ? ROUTER_PREFIX : nullptr));
    for (int i = 0; i < row.count; i++) {
      const rsdp_dpinfo *dp = known(prefixes[static_cast<size_t>(i)].data());
      ASSERT_NE(dp, nullptr) << "participant " << i;
      EXPECT_EQ(dp->mu_locator.port, 7410u + static_cast<uint32_t>(i)) << "participant " << i;
    }
    replies();
  }
}

TEST_F(Rsdp, EachSubmessageGoesByItsOwnWriter) {
  const bytes a = fresh_prefix();
  // The announcement followed by a user DATA: the last writer is not SPDP's.
  builder m;
  m.header(a.data());
  bytes announcement = spdp(a.data()).build();
  m.raw(announcement.data() + RTPS_HEADER_SIZE, announcement.size() - RTPS_HEADER_SIZE);
  m.user_data(0, 0x00001102, 1, {1, 2, 3, 4});
  deliver(m.b);
  ASSERT_NE(known(a.data()), nullptr);
  replies();

  builder other = message(a);
  other.heartbeat(RTPS_ENTITYID_SPDP_READER, RTPS_ENTITYID_SPDP_WRITER, 1, 5, 1);
  other.heartbeat(0x00001107, 0x00001102, 1, 5, 1);
  deliver(other.b);
  EXPECT_TRUE(replies().empty());

  // A participant announcement in fragments is not read.
  const bytes b = fresh_prefix();
  bytes whole = spdp(b.data()).build();
  builder frag = message(b);
  frag.data_frag(0, RTPS_ENTITYID_SPDP_WRITER, 1, 1, 1, 1000, 1000, false, bytes(whole.begin() + 40, whole.end()));
  deliver(frag.b);
  EXPECT_EQ(known(b.data()), nullptr);
}

TEST_F(Rsdp, HeartbeatIsAnsweredWithTheMissingSamples) {
  struct Case {
    const char *name;
    std::vector<int64_t> stored;
    int64_t first, last;
    bool final_heartbeat;
    bool answered;
    int64_t base;
    uint32_t num_bits;
    uint32_t word0;
    bool all_words_set;
  };
  const Case cases[] = {
      {"empty writer", {}, 1, 0, false, true, 1, 0, 0, false},
      {"empty writer, final", {}, 1, 0, true, false, 0, 0, 0, false},
      {"first 0: no valid heartbeat", {}, 0, 5, false, false, 0, 0, 0, false},
      {"last below first but one", {}, 5, 3, false, false, 0, 0, 0, false},
      {"at most 256 numbers", {}, 1, 300, false, true, 1, 256, 0xffffffff, true},
      {"final, something missing", {}, 1, 300, true, true, 1, 256, 0xffffffff, true},
      {"last sequence number far away", {}, 1, int64_t{1} << 62, false, true, 1, 256, 0xffffffff, true},
      {"the tail missing", {1, 2, 3}, 1, 5, false, true, 4, 2, 0xc0000000, false},
      {"a hole", {1, 3, 4, 5}, 1, 5, false, true, 2, 1, 0x80000000, false},
      {"a hole and the tail", {1, 3}, 1, 5, false, true, 2, 4, 0xb0000000, false},
      {"all there", {1, 2, 3}, 1, 3, false, true, 4, 0, 0, false},
      {"all there, final", {1, 2, 3}, 1, 3, true, false, 0, 0, 0, false},
      {"the writer dropped what we miss", {1, 4}, 4, 5, false, true, 5, 1, 0x80000000, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const bytes prefix = fresh_prefix();
    ASSERT_NE(join(prefix), nullptr);
    for (int64_t sn : k.stored) data(prefix, PUB, sn);
    const uint64_t held = p->held_bytes;
    heartbeat(prefix, PUB, k.first, k.last, 1, k.final_heartbeat);
    std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), k.answered ? 1u : 0u);
    if (!k.answered) continue;
    EXPECT_EQ(r[0].id, RTPS_ACKNACK);
    EXPECT_EQ(r[0].base, k.base);
    EXPECT_EQ(r[0].num_bits, k.num_bits);
    EXPECT_EQ(r[0].words[0], k.word0);
    EXPECT_EQ(r[0].final, k.num_bits == 0);  // final exactly when nothing is missing
    if (k.all_words_set) {
      for (uint32_t w : r[0].words) EXPECT_EQ(w, 0xffffffffu);
    }
    EXPECT_EQ(r[0].count, 2u);  // the greeting's acknowledgement was 1
    EXPECT_EQ(p->held_bytes, held);  // answering allocates nothing
  }
}

TEST_F(Rsdp, OnlyNewerHeartbeatsAreAnsweredAndAtMostOncePerMillisecond) {
  const bytes a = fresh_prefix();
  rsdp_dpinfo *dp = join(a);
  ASSERT_NE(dp, nullptr);
  heartbeat(a, PUB, 1, 3, 5);
  EXPECT_EQ(replies().size(), 1u);
  heartbeat(a, PUB, 1, 4, 5);  // same count
  heartbeat(a, PUB, 1, 4, 4);  // older count
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(dp->pub_state.last_sn, 3);

  // Within a millisecond of an acknowledgement nothing more is sent. A
  // loaded machine can take longer than that to handle one heartbeat, so
  // only an attempt that was quick enough counts.
  uint32_t count = 6;
  bool quick = false;
  for (int attempt = 0; attempt < 50 && !quick; ++attempt, ++count) {
    const uint64_t t0 = arch_monotime();
    dp->pub_state.ack_time = t0;  // an acknowledgement just went out
    heartbeat(a, PUB, 1, 7, count);
    quick = arch_monotime() - t0 <= 1000000;
    const bool silent = replies().empty();
    if (quick) {
      EXPECT_TRUE(silent);
    }
  }
  ASSERT_TRUE(quick);
  EXPECT_EQ(dp->pub_state.last_sn, 7);
  EXPECT_EQ(dp->pub_state.hb_count, count - 1);

  dp->pub_state.ack_time = arch_monotime() - 1000001;
  heartbeat(a, PUB, 1, 8, count);
  std::vector<Reply> r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].num_bits, 8u);

  // The subscriptions writer has a state of its own and is answered as 0x4c7.
  heartbeat(a, SUB, 1, 2, 1);
  r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].reader, RTPS_ENTITYID_SEDP_SUB_READER);
  EXPECT_EQ(r[0].writer, SUB);
  EXPECT_EQ(r[0].count, 2u);
  EXPECT_EQ(r[0].num_bits, 2u);
}

TEST_F(Rsdp, EndpointSamplesAreStoredAndReportedOnce) {
  const bytes a = fresh_prefix();
  rsdp_dpinfo *dp = join(a);
  ASSERT_NE(dp, nullptr);
  data(a, PUB, 1, "Square");
  data(a, PUB, 1, "Circle");  // a repeat of sequence number 1
  ASSERT_EQ(rec.topics.size(), 1u);
  const rsdp_topicinfo &t = rec.topics[0];
  EXPECT_STREQ(t.topic_name, "Square");
  EXPECT_STREQ(t.type_name, "T");
  EXPECT_EQ(t.reliable, 1);
  EXPECT_EQ(t.ud, 0);
  EXPECT_EQ(t.seq, 1);
  EXPECT_EQ(t.owner_dpinfo, dp);
  EXPECT_EQ(bytes(t.endpoint_guid, t.endpoint_guid + 16), guid_of(a.data(), 0x101));

  builder m = message(a);
  sedp_dispose(m, SUB, 4, guid_of(a.data(), 0x204));
  deliver(m.b);
  ASSERT_EQ(rec.topics.size(), 2u);
  EXPECT_EQ(rec.topics[1].ud, 1);
  EXPECT_EQ(rec.topics[1].topic_name[0], '\0');
  EXPECT_EQ(bytes(rec.topics[1].endpoint_guid, rec.topics[1].endpoint_guid + 16), guid_of(a.data(), 0x204));
  // Nothing of a reported sample is kept but that its number came in.
  EXPECT_EQ(dp->pub_state.acked_sn, 1);
  EXPECT_EQ(dp->sub_state.acked_sn, 0);
  EXPECT_EQ(rsdp_array_get(dp->sub_state.topicinfos, 3), RSDP_RECEIVED);
  std::string text = log.text();
  EXPECT_EQ(contains(text, "Stored topicinfo(UD) GUID[" + std::string(rtps_guid_to_str(rec.topics[1].endpoint_guid, 16)) + "]"), "");
  EXPECT_EQ(contains(text, "topic_name[Square] type_name[T]"), "");

  // Endpoint announcements that name no endpoint, topic or type are dropped.
  builder bad = message(a);
  builder payload;
  payload.pl_header();
  payload.param_string(RTPS_PID_TOPIC_NAME, "NoType");
  payload.sentinel();
  sedp_data(bad, PUB, 2, payload.b);
  deliver(bad.b);
  EXPECT_EQ(rec.topics.size(), 2u);
  EXPECT_EQ(contains(log.text(), "Dropping EDP sample seq[2]"), "");
  // ... and count as received: they are not asked for again.
  std::vector<Reply> r = answer(a, 1, 2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].base, 3);
  EXPECT_EQ(r[0].num_bits, 0u);
  EXPECT_TRUE(r[0].final);
}

TEST_F(Rsdp, AGapMarksItsSequenceNumbersAsReceived) {
  struct Case {
    const char *name;
    std::vector<int64_t> stored;
    int64_t start, base;
    uint32_t bits;
    std::vector<uint32_t> words;
    int64_t ack_base;  // of the answer to a heartbeat 1..last
    uint32_t ack_bits;
    uint32_t ack_word0;
    int addressed = 0;  // 1: to this participant, -1: to another one
  };
  const Case cases[] = {
      {"a run from the first missing", {1}, 2, 258, 0, {}, 258, 43, 0xffffffff},
      {"a run far ahead", {1}, 5, 300, 0, {}, 2, 3, 0xe0000000},
      {"bits of the list", {1}, 2, 2, 3, {0xa0000000}, 3, 256, 0xbfffffff},
      {"a run and bits", {1}, 2, 4, 2, {0x40000000}, 4, 256, 0xbfffffff},
      {"everything", {}, 1, 301, 0, {}, 301, 0, 0},
      {"a run that ends below what came", {1, 2, 3}, 1, 3, 0, {}, 4, 256, 0xffffffff},
      {"addressed to us", {1}, 2, 258, 0, {}, 258, 43, 0xffffffff, 1},
      {"addressed to another participant", {1}, 2, 258, 0, {}, 2, 256, 0xffffffff, -1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const bytes prefix = fresh_prefix();
    rsdp_dpinfo *dp = join(prefix);
    ASSERT_NE(dp, nullptr);
    for (int64_t sn : k.stored) data(prefix, PUB, sn);
    builder m = message(prefix);
    if (k.addressed != 0) {
      bytes to(ROUTER_PREFIX, ROUTER_PREFIX + 12);
      to[11] = k.addressed > 0 ? 0 : 1;  // the discovery participant of domain 0 or 1
      m.info_dst(to.data());
    }
    const size_t at = m.open(RTPS_GAP, 0);
    m.entity(PUB + 5).entity(PUB).sn(k.start).sn(k.base).u32(k.bits);
    for (uint32_t w : k.words) m.u32(w);
    m.close(at);
    deliver(m.b);
    heartbeat(prefix, PUB, 1, 300, 1);
    std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].base, k.ack_base);
    EXPECT_EQ(r[0].num_bits, k.ack_bits);
    EXPECT_EQ(r[0].words[0], k.ack_word0);
    EXPECT_EQ(r[0].final, k.ack_bits == 0);
  }
}

// A participant that keeps making and deleting endpoints for ever: 20,000
// endpoint samples (each endpoint announced, then disposed) and sequence
// numbers past 70,000 (the writer gives up 5 of every 7 with a GAP, as for
// endpoints made and deleted between two reads). Every sample is reported,
// every heartbeat is answered as complete, and what is held stays flat.
TEST_F(Rsdp, AParticipantIsReadOverItsWholeLifeInFlatMemory) {
  const bytes a = fresh_prefix();
  rsdp_dpinfo *dp = join(a);
  ASSERT_NE(dp, nullptr);
  constexpr int ROUNDS = 10000;
  int64_t sn = 1;
  uint32_t count = 1;
  uint64_t held = 0;
  size_t reported = 0;
  for (int round = 1; round <= ROUNDS; round++) {
    const bytes guid = guid_of(a.data(), static_cast<uint32_t>(round) << 8 | 0x02);
    builder m = message(a);
    // Every tenth round the two samples come the other way round.
    const bool swapped = round % 10 == 0;
    if (swapped) sedp_dispose(m, PUB, sn + 1, guid);
    sedp_data(m, PUB, sn, endpoint_payload(guid, "Churn", "T"));
    if (!swapped) sedp_dispose(m, PUB, sn + 1, guid);
    m.gap(PUB + 5, PUB, sn + 2, sn + 7, 0, {});
    deliver(m.b);
    sn += 7;
    if (round % 1000 != 0) continue;
    dp->pub_state.ack_time = 0;
    heartbeat(a, PUB, sn - 7, sn - 1, count++);
    std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), 1u) << round;
    EXPECT_EQ(r[0].base, sn) << round;
    EXPECT_EQ(r[0].num_bits, 0u) << round;
    EXPECT_TRUE(r[0].final) << round;
    reported = rec.topics.size();
    ASSERT_EQ(reported, 2u * static_cast<size_t>(round));
    if (round == 1000) held = dp->held_bytes;
    EXPECT_EQ(dp->held_bytes, held) << round;
  }
  EXPECT_GT(sn, 70000);
  EXPECT_EQ(dp->pub_state.acked_sn, sn - 1);
}

// An endpoint sample of a given size (1000 bytes unless told) in fragments
// of fs (400 unless told): the third of the default carries 200 bytes.
struct Fragmented {
  bytes sample;
  uint16_t fs = 400;
  explicit Fragmented(const bytes &guid, size_t size = 1000, uint16_t fragment_size = 400) : fs(fragment_size) {
    const size_t bare = endpoint_payload(guid, "Fragmented", "LongType").size();
    sample = endpoint_payload(guid, "Fragmented", "LongType", size - bare - 4);
  }
  uint32_t ss() const { return static_cast<uint32_t>(sample.size()); }
  bytes chunk(uint32_t f) const {
    const size_t from = (f - 1) * size_t{fs};
    return bytes(sample.begin() + static_cast<long>(from),
                 sample.begin() + static_cast<long>(std::min(sample.size(), from + fs)));
  }
};

TEST_F(Rsdp, FragmentsAreReassembledInAnyOrder) {
  const bytes a = fresh_prefix();
  rsdp_dpinfo *dp = join(a);
  ASSERT_NE(dp, nullptr);
  const uint64_t held = dp->held_bytes;
  const Fragmented s(guid_of(a.data(), 0x302));
  ASSERT_EQ(s.ss(), 1000u);
  ASSERT_EQ(s.chunk(3).size(), 200u);
  fragment(a, 1, 3, s.fs, s.ss(), s.chunk(3));
  fragment(a, 1, 1, s.fs, s.ss(), s.chunk(1));
  fragment(a, 1, 1, s.fs, s.ss(), s.chunk(1));
  data(a, PUB, 1, "Unfragmented");  // the sample completes only through its fragments
  EXPECT_TRUE(rec.topics.empty());
  fragment(a, 1, 2, s.fs, s.ss(), s.chunk(2));
  ASSERT_EQ(rec.topics.size(), 1u);
  EXPECT_STREQ(rec.topics[0].topic_name, "Fragmented");
  EXPECT_STREQ(rec.topics[0].type_name, "LongType");
  EXPECT_EQ(rec.topics[0].reliable, 1);
  EXPECT_EQ(bytes(rec.topics[0].endpoint_guid, rec.topics[0].endpoint_guid + 16), guid_of(a.data(), 0x302));
  // The record and its fragments are freed once reported.
  EXPECT_EQ(dp->pub_state.acked_sn, 1);
  EXPECT_EQ(dp->collecting, 0u);
  EXPECT_EQ(dp->held_bytes, held);

  fragment(a, 1, 2, s.fs, s.ss(), s.chunk(2));
  fragment(a, 1, 3, s.fs, s.ss(), s.chunk(3));
  heartbeat_frag(a, 1, 3, 1);
  EXPECT_EQ(rec.topics.size(), 1u);
  EXPECT_TRUE(replies().empty());

  // A heartbeat counts the reassembled sample as received.
  heartbeat(a, PUB, 1, 1, 1);
  std::vector<Reply> r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].base, 2);
  EXPECT_EQ(r[0].num_bits, 0u);
}

TEST_F(Rsdp, ALastFragmentOfAFewBytesCompletesTheSample) {
  const bytes a = fresh_prefix();
  ASSERT_NE(join(a), nullptr);
  const Fragmented s(guid_of(a.data(), 0x702), 304, 300);
  ASSERT_EQ(s.chunk(2).size(), 4u);  // a 36-byte DATA_FRAG body
  fragment(a, 1, 2, s.fs, s.ss(), s.chunk(2));
  fragment(a, 1, 1, s.fs, s.ss(), s.chunk(1));
  ASSERT_EQ(rec.topics.size(), 1u);
  EXPECT_STREQ(rec.topics[0].topic_name, "Fragmented");
}

TEST_F(Rsdp, AHeartbeatAlsoAsksForTheFragmentsOfTheFirstSampleBeingCollected) {
  // A writer that answers an acknowledgement with the first fragment only.
  const bytes a = fresh_prefix();
  ASSERT_NE(join(a), nullptr);
  const Fragmented s(guid_of(a.data(), 0x802));
  fragment(a, 2, 1, s.fs, s.ss(), s.chunk(1));
  fragment(a, 3, 1, s.fs, s.ss(), s.chunk(1));
  heartbeat(a, PUB, 1, 3, 1);
  std::vector<Reply> r = replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id, RTPS_ACKNACK);
  EXPECT_EQ(r[0].base, 1);
  EXPECT_EQ(r[0].num_bits, 3u);
  EXPECT_EQ(r[1].id, RTPS_NACK_FRAG);
  EXPECT_EQ(r[1].sn, 2);
  EXPECT_EQ(r[1].base, 2);
  EXPECT_EQ(r[1].num_bits, 2u);
  EXPECT_EQ(r[1].words[0], 0xc0000000u);
  EXPECT_EQ(r[1].count, r[0].count + 1);
}

TEST_F(Rsdp, HeartbeatFragAsksForTheMissingFragments) {
  const bytes a = fresh_prefix();
  rsdp_dpinfo *dp = join(a);
  ASSERT_NE(dp, nullptr);
  const uint64_t before = arch_monotime();
  heartbeat_frag(a, 1, 3, 1);
  // Timed on the clock the next heartbeat's throttle reads.
  EXPECT_GE(dp->pub_state.ack_time, before);
  EXPECT_LE(dp->pub_state.ack_time, arch_monotime());
  std::vector<Reply> r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, RTPS_NACK_FRAG);
  EXPECT_EQ(r[0].sn, 1);
  EXPECT_EQ(r[0].base, 1);
  EXPECT_EQ(r[0].num_bits, 3u);
  EXPECT_EQ(r[0].words[0], 0xe0000000u);
  EXPECT_EQ(r[0].count, 2u);

  const Fragmented s(guid_of(a.data(), 0x402));
  fragment(a, 1, 2, s.fs, s.ss(), s.chunk(2));
  heartbeat_frag(a, 1, 3, 1);  // not newer
  EXPECT_TRUE(replies().empty());
  heartbeat_frag(a, 1, 3, 65535);
  heartbeat_frag(a, 1, 3, 65536);  // counts are 32-bit
  r = replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].words[0], 0xa0000000u);
  EXPECT_EQ(r[1].count, 4u);

  // More fragments announced than the sample needs: asked for all the same.
  heartbeat_frag(a, 2, 300, 1);
  r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].num_bits, 256u);
}

TEST_F(Rsdp, LyingFragmentsStayInsideTheirBuffers) {
  struct Case {
    const char *name;
    std::function<void(Rsdp &, const bytes &, const Fragmented &)> send;
  };
  const Case cases[] = {
      {"fragment beyond the sample",
       [](Rsdp &t, const bytes &a, const Fragmented &s) {
         t.fragment(a, 1, 1, s.fs, s.ss(), s.chunk(1));
         t.fragment(a, 1, 2, s.fs, s.ss(), s.chunk(2));
         t.fragment(a, 1, 4, s.fs, s.ss(), s.chunk(3));
       }},
      {"sample of four gigabytes",
       [](Rsdp &t, const bytes &a, const Fragmented &s) {
         t.fragment(a, 1, 1, s.fs, 0xffffffffu, s.chunk(1));
         t.fragment(a, 2, 1, 1, 0xffffffffu, s.chunk(1));
       }},
      {"fragment size 0", [](Rsdp &t, const bytes &a, const Fragmented &s) { t.fragment(a, 1, 1, 0, s.ss(), s.chunk(1)); }},
      {"several fragments in one submessage",
       [](Rsdp &t, const bytes &a, const Fragmented &s) { t.fragment(a, 1, 1, s.fs, s.ss(), s.sample, 3); }},
      {"sequence number far away",
       [](Rsdp &t, const bytes &a, const Fragmented &s) {
         t.fragment(a, int64_t{1} << 40, 1, s.fs, s.ss(), s.chunk(1));
         t.fragment(a, -3, 1, s.fs, s.ss(), s.chunk(1));
         t.heartbeat_frag(a, int64_t{1} << 40, 3, 1);
         t.data(a, PUB, RSDP_WINDOW + 1);
       }},
      {"fragment shorter than its share",
       [](Rsdp &t, const bytes &a, const Fragmented &s) {
         t.fragment(a, 1, 1, s.fs, s.ss(), s.chunk(1));
         t.fragment(a, 1, 2, s.fs, s.ss(), s.chunk(2));
         t.fragment(a, 1, 3, s.fs, s.ss(), head(s.chunk(3), 10));
       }},
      {"overlapping fragments of another size",
       [](Rsdp &t, const bytes &a, const Fragmented &s) {
         t.fragment(a, 1, 1, s.fs, s.ss(), s.chunk(1));   // 400 bytes
         t.fragment(a, 1, 2, 600, s.ss(), bytes(s.sample.begin() + 600, s.sample.end()));  // completes 2 of 600
       }},
      {"fragment count beyond the limit",
       [](Rsdp &t, const bytes &a, const Fragmented &s) {
         t.fragment(a, 1, 1, 2, RSDP_MAX_SAMPLE_SIZE, s.chunk(1));
         t.heartbeat_frag(a, 1, RSDP_MAX_FRAGMENTS + 1, 1);
       }},
      {"sample without a sentinel",
       [](Rsdp &t, const bytes &a, const Fragmented &s) {
         bytes cut(s.sample.begin(), s.sample.end() - 4);  // the sentinel is the last 4 bytes
         t.fragment(a, 1, 1, 600, static_cast<uint32_t>(cut.size()), bytes(cut.begin(), cut.begin() + 600));
         t.fragment(a, 1, 2, 600, static_cast<uint32_t>(cut.size()), bytes(cut.begin() + 600, cut.end()));
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const bytes a = fresh_prefix();
    rsdp_dpinfo *dp = join(a);
    ASSERT_NE(dp, nullptr);
    const Fragmented s(guid_of(a.data(), 0x502));
    k.send(*this, a, s);
    EXPECT_TRUE(rec.topics.empty());
    // Whatever was kept: a few records and fragment copies, far below a megabyte.
    EXPECT_LT(dp->held_bytes, uint64_t{1} << 20);
  }
  EXPECT_EQ(contains(log.text(), "Dropping unexpected DATA_FRAG: fragmentsInSubmessage is not 1"), "");
  EXPECT_EQ(contains(log.text(), "no sentinel inside the sample"), "");
}

TEST_F(Rsdp, AFragmentShortOfItsShareIsNotKeptAndAskedForAgain) {
  const bytes a = fresh_prefix();
  ASSERT_NE(join(a), nullptr);
  const Fragmented s(guid_of(a.data(), 0x602));
  fragment(a, 1, 1, s.fs, s.ss(), head(s.chunk(1), 100));
  heartbeat_frag(a, 1, 3, 1);
  std::vector<Reply> r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].num_bits, 3u);
  EXPECT_EQ(r[0].words[0], 0xe0000000u);
  fragment(a, 1, 2, s.fs, s.ss(), s.chunk(2));
  fragment(a, 1, 3, s.fs, s.ss(), s.chunk(3));
  EXPECT_TRUE(rec.topics.empty());
  fragment(a, 1, 1, s.fs, s.ss(), s.chunk(1));
  ASSERT_EQ(rec.topics.size(), 1u);
  EXPECT_STREQ(rec.topics[0].topic_name, "Fragmented");
}

TEST_F(Rsdp, AFloodOfMadeUpParticipantsIsBounded) {
  for (uint32_t i = 0; i < RSDP_MAX_PARTICIPANTS + 100; i++) {
    uint8_t prefix[12] = {0xf1, 0, 0, 0, 0, 0, 0, 0};
    memcpy(prefix + 8, &i, 4);
    Spdp s = spdp(prefix);
    s.mu_port = 9;  // discard: the greetings go nowhere
    deliver(s.build());
  }
  EXPECT_EQ(p->dpinfos->size, RSDP_MAX_PARTICIPANTS);
  const std::string text = log.text();
  const std::string line = "participants known";
  EXPECT_EQ(contains(text, line), "");
  EXPECT_EQ(text.find(line), text.rfind(line));  // warned once

  // The limit holds per domain: another domain still takes newcomers, and
  // one that leaves makes room in its own.
  const bytes other = fresh_prefix();
  Spdp s = spdp(other.data());
  s.mm_port = 7400 + 250 * 1;
  s.mu_port = 9;
  deliver(s.build());
  EXPECT_NE(known(other.data()), nullptr);
}

TEST_F(Rsdp, IncompleteSamplesAgeOut) {
  const bytes a = fresh_prefix();
  rsdp_dpinfo *dp = join(a);
  ASSERT_NE(dp, nullptr);
  const uint64_t held = dp->held_bytes;
  const Fragmented s(guid_of(a.data(), 0x902));
  heartbeat_frag(a, 1, 3, 1);
  fragment(a, 2, 1, s.fs, s.ss(), s.chunk(1));
  ASSERT_EQ(dp->collecting, 2u);
  time_passed += static_cast<int64_t>(RSDP_INCOMPLETE_AGE_NS) - 1000000000;
  fragment(a, 2, 2, s.fs, s.ss(), s.chunk(2));  // sample 2 still comes in
  time_passed += 2000000000;
  rsdp_sweep(p);
  EXPECT_EQ(dp->collecting, 1u);
  time_passed += static_cast<int64_t>(RSDP_INCOMPLETE_AGE_NS);
  rsdp_sweep(p);
  EXPECT_EQ(dp->collecting, 0u);
  EXPECT_EQ(dp->held_bytes, held);
  // Given up is not received: it is asked for again, and can still complete.
  std::vector<Reply> r = answer(a, 1, 2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].base, 1);
  EXPECT_EQ(r[0].num_bits, 2u);
  for (uint32_t f = 1; f <= 3; f++) fragment(a, 2, f, s.fs, s.ss(), s.chunk(f));
  EXPECT_EQ(rec.topics.size(), 1u);
}

// 16 participants each announce 400 samples of 4096 fragments and send none
// of them: together they ask for the whole budget. A 17th that sends its
// 300 endpoints in 10 fragments each, interleaved, is read all the same.
TEST_F(Rsdp, GreedyParticipantsDoNotStarveAWellBehavedOne) {
  std::vector<bytes> greedy;
  uint32_t count = 1;
  auto grab = [&] {
    for (const bytes &g : greedy)
      for (int64_t sn = 1; sn <= 400; sn++) {
        heartbeat_frag(g, sn, RSDP_MAX_FRAGMENTS, count);
        if (sn % 50 == 0) replies();
      }
    count++;
  };
  for (int k = 0; k < 16; k++) {
    greedy.push_back(fresh_prefix());
    ASSERT_NE(join(greedy.back(), 300), nullptr);
  }
  grab();
  EXPECT_GT(p->held_bytes, RSDP_TOTAL_BUDGET - RSDP_TOTAL_BUDGET / 16);

  const bytes a = fresh_prefix();
  rsdp_dpinfo *dp = join(a, 300);
  ASSERT_NE(dp, nullptr);
  // Above their share now that one more is known: they give it up, and
  // what they grab again stays within it.
  rsdp_sweep(p);
  grab();
  const uint64_t share = rsdp_share(p);
  EXPECT_LT(share, RSDP_PARTICIPANT_BUDGET);
  for (const bytes &g : greedy) {
    const rsdp_dpinfo *d = known(g.data());
    ASSERT_NE(d, nullptr);
    EXPECT_LE(d->held_bytes, share);
  }

  std::vector<Fragmented> samples;
  for (uint32_t e = 1; e <= 300; e++) samples.emplace_back(guid_of(a.data(), e << 8 | 0x02), 4000, 400);
  for (uint32_t f = 1; f <= 10; f++)
    for (int64_t sn = 1; sn <= 300; sn++) {
      const Fragmented &s = samples[static_cast<size_t>(sn - 1)];
      fragment(a, sn, f, s.fs, s.ss(), s.chunk(f));
    }
  replies();
  EXPECT_EQ(rec.topics.size(), 300u);
  EXPECT_EQ(dp->pub_state.acked_sn, 300);
}

TEST_F(Rsdp, ABudgetBoundsWhatOneParticipantCanMakeUsHold) {
  const bytes a = fresh_prefix();
  rsdp_dpinfo *dp = join(a);
  ASSERT_NE(dp, nullptr);
  // Each announces a sample of the most fragments allowed.
  for (int64_t sn = 1; sn <= 400; sn++) heartbeat_frag(a, sn, RSDP_MAX_FRAGMENTS, 1);
  replies();
  EXPECT_LE(dp->held_bytes, RSDP_PARTICIPANT_BUDGET);
  EXPECT_GT(dp->held_bytes, RSDP_PARTICIPANT_BUDGET / 2);
  EXPECT_EQ(p->held_bytes, dp->held_bytes);
  EXPECT_EQ(contains(log.text(), "dropping more"), "");

  // Others are still read.
  const bytes b = fresh_prefix();
  ASSERT_NE(join(b), nullptr);
  data(b, PUB, 1);
  EXPECT_EQ(rec.topics.size(), 1u);

  rsdp_dpinfo_destroy(dp);
  EXPECT_LT(p->held_bytes, 4096u);
}


// The replay store as the discovery participant feeds it: the latest
// announcement of each live participant and endpoint, participants first,
// each GUID's first announcement handed on once.
class RsdpReplay : public Rsdp {
 public:
  std::vector<bytes> firsts;

  static void on_first(void *self, const uint8_t *msg, int64_t len) {
    static_cast<RsdpReplay *>(self)->firsts.emplace_back(msg, msg + len);
  }
  void SetUp() override {
    owner.service.replay = rsdp_replay_create(on_first, this);
    Rsdp::SetUp();
  }
  void TearDown() override {
    Rsdp::TearDown();
    rsdp_replay_destroy(owner.service.replay);
  }
  std::vector<bytes> kept() {
    std::vector<bytes> out;
    rsdp_replay_each(
        owner.service.replay,
        [](void *arg, const uint8_t *msg, int64_t len) {
          static_cast<std::vector<bytes> *>(arg)->emplace_back(msg, msg + len);
          return true;
        },
        &out);
    return out;
  }
};

// The GUID a kept message names: its prefix and the entity of its DATA's
// endpoint GUID parameter, or the participant's.
std::string named(const bytes &m) {
  rtps_read_context c;
  EXPECT_EQ(rtps_read_message(rtps_init_read_context(&c, m.data(), static_cast<int64_t>(m.size())), false, 0), 0);
  if (c.submessage_count != 1 || c.submessages[0].submessage_id != RTPS_DATA) return "not one DATA";
  const rtps_submessage_view &v = c.submessages[0];
  if (v.writer_id == RTPS_ENTITYID_SPDP_WRITER) return std::string(rtps_guid_to_str(c.src_prefix, 12)) + ":p";
  return v.pid_endpoint_guid != nullptr ? rtps_guid_to_str(v.pid_endpoint_guid, 16) : "no endpoint";
}

TEST_F(RsdpReplay, KeepsTheLatestOfWhatLives) {
  const bytes a = fresh_prefix(), b = fresh_prefix();
  ASSERT_NE(join(a), nullptr);
  data(a, PUB, 1, "Square");
  ASSERT_NE(join(b), nullptr);
  deliver(spdp(a.data()).build());  // a refresh is no first announcement
  const Fragmented s(guid_of(b.data(), 0x302));
  for (uint32_t f : {1u, 2u, 3u}) fragment(b, 1, f, s.fs, s.ss(), s.chunk(f));
  builder m = message(a);
  sedp_data(m, SUB, 1, endpoint_payload(guid_of(a.data(), 0x207), "Circle", "T"));
  deliver(m.b);

  const std::string pa = rtps_guid_to_str(a.data(), 12), pb = rtps_guid_to_str(b.data(), 12);
  std::vector<std::string> first_names;
  for (const bytes &f : firsts) first_names.push_back(named(f));
  EXPECT_EQ(first_names, (std::vector<std::string>{pa + ":p", pa + "00000101", pb + ":p", pb + "00000302",
                                                    pa + "00000207"}));

  std::vector<bytes> all = kept();
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> names;
  for (const bytes &k : all) names.push_back(named(k));
  // Participants before endpoints, in no set order within each.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.begin() + 2), (std::set<std::string>{pa + ":p", pb + ":p"}));
  EXPECT_EQ(std::set<std::string>(names.begin() + 2, names.end()),
            (std::set<std::string>{pa + "00000101", pb + "00000302", pa + "00000207"}));
  // What came in fragments is kept whole: one DATA carrying the sample.
  for (const bytes &k : all) {
    if (named(k) != pb + "00000302") continue;
    EXPECT_EQ(bytes(k.end() - static_cast<long>(s.ss()), k.end()), s.sample);
  }

  // A disposal drops its endpoint; a participant's end drops it with its own.
  builder gone = message(a);
  sedp_dispose(gone, PUB, 2, guid_of(a.data(), 0x101));
  deliver(gone.b);
  names.clear();
  for (const bytes &k : kept()) names.push_back(named(k));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{pa + ":p", pb + ":p", pb + "00000302", pa + "00000207"}));
  Spdp end = spdp(b.data());
  end.status = true;
  deliver(end.build());
  names.clear();
  for (const bytes &k : kept()) names.push_back(named(k));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{pa + ":p", pa + "00000207"}));
  EXPECT_EQ(firsts.size(), 5u);
}

// Each row sends one participant's announcement and an endpoint of it; the
// store, the discovery budget and the peer's socket show what it cost.
struct StrangerCase {
  const char *name;
  uint32_t from;          // source address of every datagram
  bool core_keeps;        // the routing core's answer
  bool domain_full;       // the participant limit of its domain is reached
  bool budget_spent;      // the discovery budget has no room left
  bool recorded, greeted;
  size_t kept;            // messages the store holds afterwards
};

TEST_F(RsdpReplay, KeepsAndRelaysOnlyWhatTheRoutingCoreRecordedFromItsOwnSubnetWithinTheBudget) {
  const StrangerCase cases[] = {
      {"on the LAN", ipv4(127, 0, 0, 9), true, false, false, true, true, 2},
      {"from beyond the subnet", ipv4(192, 0, 2, 7), true, false, false, false, false, 0},
      {"refused by the routing core", ipv4(127, 0, 0, 9), false, false, false, true, true, 0},
      {"past the participant limit", ipv4(127, 0, 0, 9), true, true, false, false, false, 0},
      {"past the budget", ipv4(127, 0, 0, 9), true, false, true, true, true, 0},
  };
  p->netmask = 0xFFFFFF00u;  // 127.0.0.0/24, the LAN of 127.0.0.1
  for (const StrangerCase &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes a = fresh_prefix();
    firsts.clear();
    replies();
    rec.keeps_participants = c.core_keeps;
    const uint32_t count_before = p->domain_participants[0];
    if (c.domain_full) p->domain_participants[0] = RSDP_MAX_PARTICIPANTS;
    const uint64_t spent = RSDP_TOTAL_BUDGET - p->held_bytes - 64;
    if (c.budget_spent) p->held_bytes += spent;
    const uint64_t held_before = p->held_bytes;
    const size_t reports = rec.dpinfo_count();

    deliver(spdp(a.data()).build(), c.from);
    builder m = message(a);
    sedp_data(m, PUB, 1, endpoint_payload(guid_of(a.data(), 0x102), "Square", "T"));
    deliver(m.b, c.from);

    rsdp_dpinfo *dp = known(a.data());
    EXPECT_EQ(dp != nullptr, c.recorded);
    EXPECT_EQ(rec.dpinfo_count() > reports, c.recorded);
    EXPECT_EQ(!replies().empty(), c.greeted);
    EXPECT_EQ(kept().size(), c.kept);
    EXPECT_EQ(firsts.size(), c.kept);  // what a peer is sent of it
    if (dp == nullptr) {
      EXPECT_EQ(p->held_bytes, held_before);  // not a byte kept
    }

    if (c.budget_spent) p->held_bytes -= spent;
    if (c.domain_full) p->domain_participants[0] = count_before;
    // Whatever it kept goes with the participant, and so does its count.
    if (dp != nullptr) {
      Spdp end = spdp(a.data());
      end.status = true;
      deliver(end.build(), c.from);
      EXPECT_TRUE(kept().empty());
    }
    uint64_t bytes_kept = 1;
    EXPECT_EQ(rsdp_replay_size(owner.service.replay, &bytes_kept), 0u);
    EXPECT_EQ(bytes_kept, 0u);
    EXPECT_EQ(p->held_bytes, c.budget_spent ? held_before - spent : held_before);
  }
  rec.keeps_participants = true;
}

// A participant whose lease runs out takes what the store kept of it along,
// and the budget it counted against comes back.
TEST_F(RsdpReplay, ReleasesWhatItKeptWithAnExpiredParticipant) {
  const uint64_t held0 = p->held_bytes;
  const bytes a = fresh_prefix();
  ASSERT_NE(join(a, 5), nullptr);
  data(a, PUB, 1);
  ASSERT_EQ(kept().size(), 2u);
  EXPECT_GT(p->held_bytes, held0);
  time_passed += 6000000000LL;
  rsdp_sweep(p);
  EXPECT_EQ(known(a.data()), nullptr);
  EXPECT_TRUE(kept().empty());
  EXPECT_EQ(p->held_bytes, held0);
}
}  // namespace
