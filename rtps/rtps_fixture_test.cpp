// Real traffic: datagrams captured from Cyclone DDS ddsperf and a Fast DDS
// program (tests/data/rtps/README.md says how). Each must convert as a no-op
// (both stacks send little-endian), parse, and yield the values its sender
// is known to use: its address 10.77.0.x, the RTPS port mapping of domain
// 0, each vendor's default lease, ddsperf's topics.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "rtps/rtps.h"
#include "rtps/rtps_test_util.h"

using namespace rtps_test;

namespace {

// Captured datagrams are read from the source tree's test data; a missing file yields an empty
// vector, which the size assertion then rejects. Each FIXTURES row gives a file, the expected
// source prefix, vendor id, view count and quick-scan writer_side, plus a check over the full
// parse and raw bytes. The first test requires the conversion to leave every capture unchanged,
// then reads it twice: a quick read whose writer_side and writer_id are compared, then a full read
// whose header and views the row's check inspects. The second test rewrites both vendors'
// participant announcements with four locators and checks the ports land in the right parameters
// and the lease survives.
bytes load(const std::string &name) {
  std::ifstream f(std::string(VZ_SOURCE_DIR) + "/tests/data/rtps/" + name, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string prefix_text(const uint8_t *p) { return rtps_guid_to_str(p, 12); }
std::string guid_text(const uint8_t *p) { return p == nullptr ? "<none>" : rtps_guid_to_str(p, 16); }

// The output is kind, the last four of the 16 address bytes in dotted form, then port, matching
// strings such as "1:a.b.c.d:port".
std::string locator_text(const rtps_locator *l) {
  if (l == nullptr) return "<none>";
  return std::to_string(l->kind) + ":" + std::to_string(l->address[12]) + "." + std::to_string(l->address[13]) +
         "." + std::to_string(l->address[14]) + "." + std::to_string(l->address[15]) + ":" + std::to_string(l->port);
}

// Expected GUIDs below append the entity id's eight hex digits to these prefix strings.
constexpr char CYC_SUB[] = "0110ecb2cbf70d32cc736641";  // ddsperf sub, 10.77.0.2
constexpr char CYC_PUB[] = "011041a0ba43a61d6a4385d3";  // ddsperf pub, 10.77.0.1
constexpr char FAST_SUB[] = "010ff5d7af55fc1500000000";  // fastks sub, 10.77.0.2
constexpr char FAST_PUB[] = "010f995bc05501b700000000";  // fastks pub, 10.77.0.1

// views is the expected submessage_count. check gets the raw bytes too, so it can confirm that
// parsed pointers point into the buffer.
struct fixture {
  const char *file;
  const char *src_prefix;
  uint8_t vendor[2];
  uint16_t views;
  uint8_t writer_side;  // of the quick scan
  std::function<void(const rtps_read_context &, const bytes &)> check;
};

const fixture FIXTURES[] = {
    {"cyclone-spdp.bin", CYC_SUB, {0x01, 0x10}, 1, 1,
     [](const rtps_read_context &c, const bytes &) {
       const auto &v = c.submessages[0];
       EXPECT_EQ(v.writer_id, RTPS_ENTITYID_SPDP_WRITER);
       EXPECT_EQ(rtps_wiretime_to_time(v.pid_lease_duration), 10000000000);  // Cyclone's default lease
       EXPECT_EQ(locator_text(v.pid_metatraffic_multicast_locator), "1:239.255.0.1:7400");
       EXPECT_EQ(locator_text(v.pid_default_multicast_locator), "1:239.255.0.1:7401");
       // The port the publisher was seen sending user data to.
       EXPECT_EQ(locator_text(v.pid_metatraffic_unicast_locator), "1:10.77.0.2:51222");
       EXPECT_EQ(locator_text(v.pid_default_unicast_locator), "1:10.77.0.2:51222");
       EXPECT_EQ(v.status_info, 0);
     }},
    {"cyclone-spdp-dispose.bin", CYC_PUB, {0x01, 0x10}, 1, 1,
     [](const rtps_read_context &c, const bytes &) {
       const auto &v = c.submessages[0];
       EXPECT_EQ(v.writer_id, RTPS_ENTITYID_SPDP_WRITER);
       EXPECT_EQ(v.sn, 2);
       EXPECT_EQ(v.status_info, 1);
       // The dispose announcement carries no lease parameter, so the pointer stays null rather
       // than pointing at a default.
       EXPECT_EQ(v.pid_lease_duration, nullptr);
     }},
    {"cyclone-sedp-pub.bin", CYC_SUB, {0x01, 0x10}, 1, 1,
     [](const rtps_read_context &c, const bytes &) {
       const auto &v = c.submessages[0];
       EXPECT_EQ(v.writer_id, RTPS_ENTITYID_SEDP_PUB_WRITER);
       EXPECT_EQ(topic_of(v.pid_topic_name), "DDSPerfRPongKS");
       EXPECT_EQ(topic_of(v.pid_type_name), "KeyedSeq");
       EXPECT_EQ(v.reliable, 1);
       EXPECT_EQ(guid_text(v.pid_endpoint_guid), std::string(CYC_SUB) + "00000e02");
     }},
    {"cyclone-sedp-sub.bin", CYC_SUB, {0x01, 0x10}, 7, 1,
     [](const rtps_read_context &c, const bytes &m) {
       EXPECT_EQ(prefix_text(c.dst_prefix), CYC_PUB);
       // dst_prefix points into the message itself, 4 bytes past the 20-byte header, at the
       // INFO_DST body.
       EXPECT_EQ(c.dst_prefix, m.data() + 24);
       const char *topics[] = {"DDSPerfRPingKS", "DDSPerfRDataKS", "DDSPerfRPongKS"};
       const char *guids[] = {"00000907", "00000b07", "00000d07"};
       for (int i = 0; i < 3; ++i) {
         const auto &v = c.submessages[i];
         EXPECT_EQ(v.writer_id, RTPS_ENTITYID_SEDP_SUB_WRITER);
         EXPECT_EQ(v.sn, i + 1);
         EXPECT_EQ(topic_of(v.pid_topic_name), topics[i]);
         EXPECT_EQ(topic_of(v.pid_type_name), "KeyedSeq");
         EXPECT_EQ(guid_text(v.pid_endpoint_guid), std::string(CYC_SUB) + guids[i]);
       }
       EXPECT_EQ(c.submessages[3].submessage_id, RTPS_HEARTBEAT);
       EXPECT_EQ(c.submessages[3].last_sn, 4);
       // The participant-message DATA is recorded without its parameters.
       EXPECT_EQ(c.submessages[4].writer_id, RTPS_ENTITYID_P2P_MSG_WRITER);
       EXPECT_EQ(c.submessages[4].pid_key_hash, nullptr);
       EXPECT_EQ(c.submessages[6].last_sn, 1);
       // Here the context-level writer_id is the participant-message writer, not the first view's
       // SEDP writer.
       EXPECT_EQ(c.writer_id, RTPS_ENTITYID_P2P_MSG_WRITER);
     }},
    {"cyclone-heartbeat.bin", CYC_SUB, {0x01, 0x10}, 1, 1,
     [](const rtps_read_context &c, const bytes &) {
       const auto &v = c.submessages[0];
       EXPECT_EQ(v.writer_id, RTPS_ENTITYID_SEDP_PUB_WRITER);
       EXPECT_EQ(v.sn, 1);
       EXPECT_EQ(v.last_sn, 4);
       EXPECT_EQ(v.count, 1u);
     }},
    {"cyclone-acknack.bin", CYC_PUB, {0x01, 0x10}, 5, 0,
     [](const rtps_read_context &c, const bytes &) {
       EXPECT_EQ(prefix_text(c.dst_prefix), CYC_SUB);
       const uint32_t bits[] = {4, 3, 1, 0, 0};
       for (int i = 0; i < 5; ++i) {
         const auto &v = c.submessages[i];
         EXPECT_EQ(v.submessage_id, RTPS_ACKNACK);
         EXPECT_EQ(v.sn, 1);
         EXPECT_EQ(v.num_bits, bits[i]);
         // A bitmap pointer is recorded exactly when numBits is nonzero.
         EXPECT_EQ(v.bitmap == nullptr, bits[i] == 0);
         EXPECT_EQ(v.count, 1u);
       }
       EXPECT_EQ(c.submessages[0].reader_id, RTPS_ENTITYID_SEDP_PUB_READER);
       EXPECT_EQ(le32(c.submessages[0].bitmap) >> 28, 0xfu);  // requests SNs 1 to 4
     }},
    {"cyclone-user-data.bin", "0110272932dacdb1c7e7735d", {0x01, 0x10}, 2, 1,
     [](const rtps_read_context &c, const bytes &) {
       EXPECT_EQ(c.submessages[0].writer_id, 0x00000b02u);
       EXPECT_EQ(c.submessages[0].sn, 2);
       EXPECT_EQ(c.submessages[1].last_sn, 2);
     }},
    {"cyclone-data-frag.bin", CYC_PUB, {0x01, 0x10}, 2, 1,
     [](const rtps_read_context &c, const bytes &m) {
       const auto &v = c.submessages[0];
       EXPECT_EQ(v.submessage_id, RTPS_DATA_FRAG);
       EXPECT_EQ(v.fragment_starting_num, 1u);
       EXPECT_EQ(v.fragments_in_submessage, 1);
       EXPECT_EQ(v.fragment_size, 1300);  // the capture's FragmentSize
       EXPECT_EQ(v.sample_size, 4004u);   // ddsperf size 4000 plus seq and key
       const uint8_t *out[8];
       const uint8_t *payload = nullptr;
       int64_t n = 0;
       // rtps_load_DATA_FRAG returns 1 here and sets payload to a pointer into m rather than a
       // copy, 68 bytes in.
       ASSERT_EQ(rtps_load_DATA_FRAG(v.submessage_start, out, 8, &n, &payload), 1);
       EXPECT_EQ(payload, m.data() + 68);
       EXPECT_EQ(c.submessages[1].submessage_id, RTPS_HEARTBEAT_FRAG);
       EXPECT_EQ(c.submessages[1].sn, 2);
     }},
    {"cyclone-heartbeat-frag.bin", CYC_PUB, {0x01, 0x10}, 2, 1,
     [](const rtps_read_context &c, const bytes &) {
       EXPECT_EQ(c.submessages[0].fragment_starting_num, 2u);
       EXPECT_EQ(c.submessages[1].last_fragment_num, 2u);
       EXPECT_EQ(c.submessages[1].count, 2u);
     }},
    {"fastdds-spdp.bin", FAST_SUB, {0x01, 0x0f}, 1, 1,
     [](const rtps_read_context &c, const bytes &) {
       const auto &v = c.submessages[0];
       EXPECT_EQ(v.reader_id, RTPS_ENTITYID_SPDP_READER);
       EXPECT_EQ(rtps_wiretime_to_time(v.pid_lease_duration), 20000000000);  // Fast DDS's default lease
       // Participant 0 of domain 0: the well-known unicast ports 7410 and 7411.
       EXPECT_EQ(locator_text(v.pid_metatraffic_unicast_locator), "1:10.77.0.2:7410");
       EXPECT_EQ(locator_text(v.pid_default_unicast_locator), "1:10.77.0.2:7411");
       EXPECT_EQ(v.pid_metatraffic_multicast_locator, nullptr);
     }},
    {"fastdds-sedp-pub.bin", FAST_PUB, {0x01, 0x0f}, 1, 1,
     [](const rtps_read_context &c, const bytes &) {
       const auto &v = c.submessages[0];
       EXPECT_EQ(prefix_text(c.dst_prefix), FAST_SUB);
       EXPECT_EQ(topic_of(v.pid_topic_name), "DDSPerfRDataKS");
       EXPECT_EQ(topic_of(v.pid_type_name), "KeyedSeq");
       EXPECT_EQ(v.reliable, 1);
       EXPECT_EQ(guid_text(v.pid_key_hash), std::string(FAST_PUB) + "00000102");
       EXPECT_EQ(guid_text(v.pid_endpoint_guid), std::string(FAST_PUB) + "00000102");
     }},
    {"fastdds-sedp-sub.bin", FAST_SUB, {0x01, 0x0f}, 1, 1,
     [](const rtps_read_context &c, const bytes &) {
       const auto &v = c.submessages[0];
       EXPECT_EQ(v.writer_id, RTPS_ENTITYID_SEDP_SUB_WRITER);
       EXPECT_EQ(topic_of(v.pid_topic_name), "DDSPerfRDataKS");
       EXPECT_EQ(v.reliable, 1);
       EXPECT_EQ(guid_text(v.pid_endpoint_guid), std::string(FAST_SUB) + "00000107");
     }},
    {"fastdds-heartbeat.bin", FAST_SUB, {0x01, 0x0f}, 1, 1,
     [](const rtps_read_context &c, const bytes &) {
       EXPECT_EQ(c.submessages[0].writer_id, RTPS_ENTITYID_SEDP_PUB_WRITER);
       EXPECT_EQ(c.submessages[0].count, 1u);
       EXPECT_EQ(prefix_text(c.dst_prefix), FAST_PUB);
     }},
    {"fastdds-acknack.bin", FAST_SUB, {0x01, 0x0f}, 1, 0,
     [](const rtps_read_context &c, const bytes &) {
       EXPECT_EQ(c.submessages[0].reader_id, RTPS_ENTITYID_SEDP_PUB_READER);
       EXPECT_EQ(c.submessages[0].num_bits, 0u);
       EXPECT_EQ(c.submessages[0].bitmap, nullptr);
     }},
    {"fastdds-data-frag.bin", FAST_PUB, {0x01, 0x0f}, 1, 1,
     [](const rtps_read_context &c, const bytes &) {
       const auto &v = c.submessages[0];
       EXPECT_EQ(v.reader_id, 0x00000107u);
       EXPECT_EQ(v.writer_id, 0x00000102u);
       EXPECT_EQ(v.sample_size, 4004u);
       EXPECT_EQ(v.fragment_size, 1224);
     }},
    {"fastdds-user-data.bin", "010f995b0057f1b800000000", {0x01, 0x0f}, 1, 1,
     [](const rtps_read_context &c, const bytes &) {
       EXPECT_EQ(c.submessages[0].writer_id, 0x00000102u);
       EXPECT_EQ(c.submessages[0].sn, 1);
     }},
};

TEST(RtpsFixtures, EveryCapturedDatagramParses) {
  for (const auto &fx : FIXTURES) {
    SCOPED_TRACE(fx.file);
    bytes m = load(fx.file);
    ASSERT_GE(m.size(), 20u);
    const bytes before = m;
    // Both senders use little-endian, so conversion must succeed without changing a byte.
    ASSERT_EQ(rtps_fit_endianness(m.data(), static_cast<int64_t>(m.size())), 0);
    EXPECT_EQ(m, before);

    rtps_read_context q;
    // The quick read (true) fills only summary fields such as writer_side and writer_id; the full
    // read below fills views.
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&q, m.data(), static_cast<int64_t>(m.size())), true, 0), 0);
    EXPECT_EQ(q.writer_side, fx.writer_side);

    rtps_read_context c;
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&c, m.data(), static_cast<int64_t>(m.size())), false, 0), 0);
    EXPECT_EQ(prefix_text(c.src_prefix), fx.src_prefix);
    EXPECT_EQ(0, memcmp(c.vendor_id, fx.vendor, 2));
    // This is an ASSERT because the checks index submessages by position.
    ASSERT_EQ(c.submessage_count, fx.views);
    // The quick read must agree with the full read on the first view's writer.
    EXPECT_EQ(q.writer_id, c.submessages[0].writer_id);
    fx.check(c, m);
  }
}

// Relayed announcements of both vendors rewritten to point at the router.
TEST(RtpsFixtures, AnnouncementsRewrite) {
  // Each locator gets a distinct port 7290 to 7293 and a distinct last address byte, so every
  // rewritten parameter shows which argument filled it.
  rtps_locator loc[4] = {};
  for (int i = 0; i < 4; ++i) {
    loc[i].kind = 1;
    loc[i].port = 7290u + static_cast<uint32_t>(i);
    loc[i].address[15] = static_cast<uint8_t>(i + 1);
  }
  for (const char *file : {"cyclone-spdp.bin", "fastdds-spdp.bin"}) {
    SCOPED_TRACE(file);
    const bytes src = load(file);
    bytes dst(65536);
    // len goes in as dst's capacity and comes back as the rewritten message's length.
    size_t len = dst.size();
    ASSERT_EQ(rtps_recreate_data_p(src.data(), src.size(), dst.data(), &len, &loc[0], &loc[1], &loc[2], &loc[3]), 1);
    EXPECT_LE(len, src.size() + RTPS_RECREATE_GROWTH);
    // The 20-byte message header is copied unchanged.
    EXPECT_EQ(0, memcmp(dst.data(), src.data(), 20));
    rtps_read_context a, b;
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&a, dst.data(), static_cast<int64_t>(len)), false, 0), 0);
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&b, src.data(), static_cast<int64_t>(src.size())), false, 0), 0);
    const auto &v = a.submessages[0];
    // Argument order maps to metatraffic multicast, metatraffic unicast, default multicast and
    // default unicast.
    EXPECT_EQ(v.pid_metatraffic_multicast_locator->port, 7290u);
    EXPECT_EQ(v.pid_metatraffic_unicast_locator->port, 7291u);
    EXPECT_EQ(v.pid_default_multicast_locator->port, 7292u);
    EXPECT_EQ(v.pid_default_unicast_locator->port, 7293u);
    // Rewriting locators must leave the lease equal to the one parsed from the source.
    EXPECT_EQ(rtps_wiretime_to_time(v.pid_lease_duration), rtps_wiretime_to_time(b.submessages[0].pid_lease_duration));
  }
}

}  // namespace
