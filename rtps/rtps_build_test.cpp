// Builders byte for byte, the announcement rewrite, and the in-place
// DATA-to-GAP rewrite.
#include <gtest/gtest.h>

#include <memory>
#include <vector>
#include <string>

#include "foundation/arch/arch.h"
#include "rtps/rtps.h"
#include "rtps/rtps_test_util.h"

using namespace rtps_test;

namespace {

// "01 0a ff" → bytes; blanks are ignored.
bytes hex(const std::string &s) {
  bytes out;
  // Only spaces and newlines are stripped, so the grouping in the expected strings is free; any
  // other character stays and must be a hex digit.
  std::string digits;
  for (char c : s)
    if (c != ' ' && c != '\n') digits += c;
  // Each pair of digits becomes one byte through stoul in base 16; a lone trailing digit is
  // dropped because the loop needs both characters, and a pair that is not hex makes stoul throw.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Hex text of a 12-byte prefix, spliced into expected byte strings wherever a builder writes the
// prefix, so each expected message reads in wire order.
const std::string P = "01105b7aa1b2c3d400000001";  // PREFIX
const std::string P2 = "0f0102030405060708090a0b";  // PREFIX2

rtps_locator locator(uint32_t port, uint8_t last) {
  // Value-initialised, so every byte other than the kind, the port and address bytes 12 and 15 is
  // zero; the last four address bytes read 10, 0, 0, last.
  rtps_locator l{};
  l.kind = 1;
  l.port = port;
  l.address[12] = 10;
  l.address[15] = last;
  return l;
}

// The INFO_TS of a built announcement: the wall clock when it was built.
void expect_now_and_blank(bytes &m, uint64_t before, uint64_t after) {
  rtps_wiretime t;
  // Offset 24 is the INFO_TS value: the 20-byte message header, then the 4-byte submessage header.
  memcpy(&t, &m[24], 8);
  const auto ns = static_cast<uint64_t>(rtps_wiretime_to_time(&t));
  // One nanosecond of slack on each side absorbs the round trip through the 32-bit fraction of the
  // wire time.
  EXPECT_GE(ns + 1, before);
  EXPECT_LE(ns, after + 1);
  // Zeroing the timestamp lets the rest of the message be compared byte for byte against a fixed
  // string.
  memset(&m[24], 0, 8);
}

TEST(RtpsBuild, ParticipantAnnouncementWithoutLocators) {
  // The buffer is 16 bytes larger than the maximum and filled with 0xee, so the check below shows
  // nothing was written past len.
  bytes m(RTPS_DATA_P_MAX + 16, 0xee);
  size_t len = 0;
  const uint64_t before = arch_time();
  // The lease of 86400000000000 ns is 86400 s, which the expected string holds as seconds
  // 0x00015180 in little-endian order.
  ASSERT_EQ(rtps_create_data_p(m.data(), &len, PREFIX, nullptr, nullptr, nullptr, nullptr, 86400000000000ull), 1);
  const uint64_t after = arch_time();
  // 144 = 20 header + 12 INFO_TS + 4 DATA header + 108 body; no locator is given, so none of the
  // 28-byte locator parameters is added.
  ASSERT_EQ(len, 144u);
  EXPECT_EQ(m[len], 0xee);
  m.resize(len);
  expect_now_and_blank(m, before, after);
  EXPECT_EQ(m, hex("52545053 0202 0302" + P +
                   "09010800 0000000000000000"
                   "15076c00 00001000 000100c7 000100c2 00000000 01000000"
                   "70001000" + P + "000001c1 01000000"
                   "00030000 15000400 02020000 16000400 03020000"
                   "02000800 80510100 00000000"
                   "50001000" + P + "000001c1"
                   "58000400 3f000000 01000000"));
}

TEST(RtpsBuild, ParticipantAnnouncementWithMetatrafficLocators) {
  const rtps_locator mm = locator(7400, 1), mu = locator(51000, 2);
  bytes m(RTPS_DATA_P_MAX);
  size_t len = 0;
  ASSERT_EQ(rtps_create_data_p(m.data(), &len, PREFIX, &mm, &mu, nullptr, nullptr, 1500000000), 1);
  // Two locators add 2 × 28 bytes: 144 + 56 = 200, and the DATA length becomes 108 + 56 = 164, the
  // 0xa4 checked at bytes 32 to 36.
  ASSERT_EQ(len, 200u);
  m.resize(len);
  EXPECT_EQ(bytes(m.begin() + 32, m.begin() + 36), hex("1507a400"));
  // Offset 100 follows the DATA header (36), its 20 fixed bytes, key hash (20), inline sentinel
  // (4), payload header (4), protocol version (8) and vendor (8); port 7400 is 0x1ce8.
  EXPECT_EQ(bytes(m.begin() + 100, m.begin() + 164),
            hex("33001800 01000000 e81c0000 00000000 00000000 00000000 0a000001"
                "32001800 01000000 38c70000 00000000 00000000 00000000 0a000002"
                "02000800 01000000"));
  // 1.5 s splits into 1 second and a fraction of one half, 0x80000000.
  EXPECT_EQ(bytes(m.begin() + 164, m.begin() + 168), hex("00000080"));  // half a second, rounded up
}

TEST(RtpsBuild, ParticipantAnnouncementParsesBack) {
  const rtps_locator mm = locator(7400, 1), mu = locator(7410, 2), dm = locator(7401, 3), du = locator(7411, 4);
  uint8_t m[RTPS_DATA_P_MAX];
  size_t len = 0;
  ASSERT_EQ(rtps_create_data_p(m, &len, PREFIX2, &mm, &mu, &dm, &du, 30000000000), 1);
  // Four locators: 144 + 4 × 28 = 256 bytes, and the reader below recovers each of them along with
  // the lease and key hash.
  ASSERT_EQ(len, 256u);
  rtps_read_context ctx;
  ASSERT_EQ(rtps_read_message(rtps_init_read_context(&ctx, m, static_cast<int64_t>(len)), false, 0), 0);
  const auto &v = ctx.submessages[0];
  EXPECT_EQ(v.writer_id, RTPS_ENTITYID_SPDP_WRITER);
  EXPECT_EQ(v.reader_id, RTPS_ENTITYID_SPDP_READER);
  EXPECT_EQ(0, memcmp(v.pid_key_hash, PREFIX2, 12));
  EXPECT_EQ(rtps_wiretime_to_time(v.pid_lease_duration), 30000000000);
  EXPECT_EQ(v.pid_metatraffic_multicast_locator->port, 7400u);
  EXPECT_EQ(v.pid_metatraffic_unicast_locator->port, 7410u);
  EXPECT_EQ(v.pid_default_multicast_locator->port, 7401u);
  EXPECT_EQ(v.pid_default_unicast_locator->address[15], 4);
  // The announcement carries no status info parameter, so the parsed value stays 0.
  EXPECT_EQ(v.status_info, 0);
}

TEST(RtpsBuild, DisposedParticipantAnnouncement) {
  bytes m(RTPS_DATA_P_UD_SIZE + 8, 0xee);
  size_t len = 0;
  const uint64_t before = arch_time();
  ASSERT_EQ(rtps_create_data_p_ud(m.data(), &len, PREFIX), 1);
  const uint64_t after = arch_time();
  // 88 = 20 header + 12 INFO_TS + 4 DATA header + 52 body; the 0xee byte at 88 shows no write past
  // the end.
  ASSERT_EQ(len, 88u);
  EXPECT_EQ(m[88], 0xee);
  m.resize(len);
  expect_now_and_blank(m, before, after);
  // The flags carry no payload bit, so the DATA ends with the inline QoS sentinel and has no
  // serialized payload.
  EXPECT_EQ(m, hex("52545053 0202 0302" + P +
                   "09010800 0000000000000000"
                   "15033400 00001000 00000000 000100c2 00000000 02000000"
                   "70001000" + P + "000001c1"
                   "71000400 00000003 01000000"));
}

TEST(RtpsBuild, Acknack) {
  // Value-initialised, so num_bits, the bitmap and final start at zero.
  rtps_acknack_info info{};
  memcpy(info.src_prefix, PREFIX, 12);
  memcpy(info.dst_prefix, PREFIX2, 12);
  info.reader_id = RTPS_ENTITYID_SEDP_PUB_READER;
  info.writer_id = RTPS_ENTITYID_SEDP_PUB_WRITER;
  // A sequence number above 32 bits shows the order on the wire: high word 1, then low word 2.
  info.bitmap_base = 0x100000002;
  info.count = 7;
  bytes m(RTPS_ACKNACK_MAX);
  size_t len = 0;
  ASSERT_EQ(rtps_create_acknack(m.data(), &len, &info), 1);
  // 64 = 20 header + 16 INFO_DST + 4 ACKNACK header + 24 body with no bitmap words.
  ASSERT_EQ(len, 64u);
  EXPECT_EQ(bytes(m.begin(), m.begin() + 64),
            hex("52545053 0202 0302" + P + "0e010c00" + P2 +
                "06011800 000003c7 000003c2 01000000 02000000 00000000 07000000"));

  info.num_bits = 256;
  for (int i = 0; i < 8; ++i) info.bitmap[i] = 0x80000000u >> i;
  ASSERT_EQ(rtps_create_acknack(m.data(), &len, &info), 1);
  // 256 bits take 8 words, so the body grows by 32 to 56 bytes (0x38) and the message to 96.
  ASSERT_EQ(len, 96u);
  EXPECT_EQ(bytes(m.begin() + 36, m.begin() + 96),
            hex("06013800 000003c7 000003c2 01000000 02000000 00010000"
                "00000080 00000040 00000020 00000010 00000008 00000004 00000002 00000001 07000000"));
  info.num_bits = 1000;  // more than the record holds: written as 256
  ASSERT_EQ(rtps_create_acknack(m.data(), &len, &info), 1);
  EXPECT_EQ(len, 96u);
  // Offset 56 is numBits: the ACKNACK starts at 36, then come its 4-byte header, two entity ids
  // and the 8-byte base.
  EXPECT_EQ(le32(&m[56]), 256u);

  info.num_bits = 0;
  info.final = true;
  ASSERT_EQ(rtps_create_acknack(m.data(), &len, &info), 1);
  // Byte 37 is the ACKNACK's flags byte, right after its id at 36.
  EXPECT_EQ(m[37], RTPS_FLAG_E | RTPS_FLAG_F);
}

TEST(RtpsBuild, NackFrag) {
  rtps_nack_frag_info info{};
  memcpy(info.src_prefix, PREFIX, 12);
  memcpy(info.dst_prefix, PREFIX2, 12);
  info.reader_id = RTPS_ENTITYID_SPDP_READER;
  info.writer_id = RTPS_ENTITYID_SPDP_WRITER;
  info.writer_sn = 3;
  info.bitmap_base = 5;
  info.num_bits = 33;
  info.bitmap[0] = 0xffffffffu;
  info.bitmap[1] = 0x80000000u;
  info.bitmap[2] = 0x12345678u;  // beyond numBits: not written
  info.count = 2;
  bytes m(RTPS_NACK_FRAG_MAX);
  size_t len = 0;
  ASSERT_EQ(rtps_create_nack_frag(m.data(), &len, &info), 1);
  // 33 bits take two words: the body is 28 + 8 = 36 bytes (0x24) and the message 20 + 16 + 4 + 36
  // = 76.
  ASSERT_EQ(len, 76u);
  EXPECT_EQ(bytes(m.begin(), m.begin() + 76),
            hex("52545053 0202 0302" + P + "0e010c00" + P2 +
                "12012400 000100c7 000100c2 00000000 03000000 05000000 21000000 ffffffff 00000080 02000000"));
  rtps_read_context ctx;
  // Parsing the built message back checks that the reader accepts its layout and recovers count
  // and numBits.
  ASSERT_EQ(rtps_read_message(rtps_init_read_context(&ctx, m.data(), static_cast<int64_t>(len)), false, 0), 0);
  EXPECT_EQ(ctx.submessages[0].count, 2u);
  EXPECT_EQ(ctx.submessages[0].num_bits, 33u);
}

TEST(RtpsBuild, InfoSrc) {
  uint8_t m[24];
  const uint8_t version[2] = {2, 2}, vendor[2] = {3, 2};
  // The result is always 24, the 4-byte header plus 20 body bytes; the reserved word is written
  // little-endian.
  EXPECT_EQ(rtps_write_INFO_SRC(m, 0x01020304, version, vendor, PREFIX), 24);
  EXPECT_EQ(bytes(m, m + 24), hex("0c011400 04030201 0202 0302" + P));
}

size_t count_lines(const std::string &text, const char *line) {
  size_t n = 0;
  // Searching again one past each hit counts overlapping matches too; the needles used end in a
  // newline, so each log line counts once.
  for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) ++n;
  return n;
}

struct RtpsRecreate : log_capture {
  // The four replacement locators differ in address byte 15, so the output shows which one ended
  // up under which parameter id.
  rtps_locator mm = locator(7400, 1), mu = locator(7299, 2), dm = locator(7401, 3), du = locator(7299, 4);

  int run(const bytes &src, bytes &dst, size_t cap) {
    // dst is sized to the capacity and len starts there too; only on success is dst trimmed to the
    // written length.
    dst.assign(cap, 0);
    size_t len = cap;
    const int r = rtps_recreate_data_p(src.data(), src.size(), dst.data(), &len, &mm, &mu, &dm, &du);
    if (r == 1) dst.resize(len);
    return r;
  }
};

TEST_F(RtpsRecreate, ReplacesEveryLocatorWithFour) {
  builder m;
  m.header().info_ts(5, 6).info_dst(PREFIX2);
  size_t at = m.data_begin(RTPS_FLAG_Q | RTPS_FLAG_D, 0, RTPS_ENTITYID_SPDP_WRITER, 1);
  m.param(RTPS_PID_KEY_HASH, bytes(16, 0x11)).sentinel().pl_header();
  m.param(RTPS_PID_PROTOCOL_VERSION, {2, 1, 0, 0});
  // Four locator parameters, two of them sharing one id, are all dropped; the non-locator
  // parameters between them keep their order.
  m.param_locator(RTPS_PID_DEFAULT_UNICAST_LOCATOR, 1, 1, 0x0a000001);
  m.param_locator(RTPS_PID_UNICAST_LOCATOR, 1, 2, 0x0a000001);
  m.param_time(RTPS_PID_PARTICIPANT_LEASE_DURATION, 10, 0);
  m.param_locator(RTPS_PID_DEFAULT_UNICAST_LOCATOR, 16, 3, 0x0a000001);  // e.g. a shared-memory locator
  m.param_locator(RTPS_PID_METATRAFFIC_MULTICAST_LOCATOR, 1, 7400, 0xefff0001);
  m.param(0x8007, {9, 9, 9, 9});
  m.sentinel();
  m.u32(0xdeadbeef);  // after the sentinel, inside the DATA: dropped
  m.close(at);
  const size_t data_end = m.b.size();
  m.heartbeat(0, RTPS_ENTITYID_SPDP_WRITER, 1, 1, 1);  // after the DATA: kept

  bytes out;
  ASSERT_EQ(run(m.b, out, 65536), 1);
  // The DATA starts after the 20-byte header, the 12-byte INFO_TS and the 16-byte INFO_DST.
  const size_t data_at = 20 + 12 + 16;
  // The copied prefix runs through the DATA header and fixed fields (24), key hash and inline
  // sentinel (24), and the payload header (4).
  bytes expect(m.b.begin(), m.b.begin() + data_at + 24 + 24 + 4);  // up to the payload header
  builder tail;
  tail.param(RTPS_PID_PROTOCOL_VERSION, {2, 1, 0, 0});
  tail.param_time(RTPS_PID_PARTICIPANT_LEASE_DURATION, 10, 0);
  tail.param(0x8007, {9, 9, 9, 9});
  for (const auto &[pid, loc] : {std::pair{RTPS_PID_METATRAFFIC_MULTICAST_LOCATOR, &mm},
                                 {RTPS_PID_METATRAFFIC_UNICAST_LOCATOR, &mu},
                                 {RTPS_PID_DEFAULT_MULTICAST_LOCATOR, &dm},
                                 {RTPS_PID_DEFAULT_UNICAST_LOCATOR, &du}})
    tail.u16(pid).u16(24).raw(loc, 24);
  tail.sentinel();
  expect.insert(expect.end(), tail.b.begin(), tail.b.end());
  // The new length counts everything after the DATA's own 4-byte header and is stored
  // little-endian at its bytes 2 and 3.
  const auto body = static_cast<uint16_t>(expect.size() - data_at - 4);
  expect[data_at + 2] = body & 0xff;
  expect[data_at + 3] = body >> 8;
  expect.insert(expect.end(), m.b.begin() + static_cast<std::ptrdiff_t>(data_end), m.b.end());
  EXPECT_EQ(out, expect);
  EXPECT_LE(out.size(), m.b.size() + RTPS_RECREATE_GROWTH);

  rtps_read_context ctx;
  ASSERT_EQ(rtps_read_message(rtps_init_read_context(&ctx, out.data(), static_cast<int64_t>(out.size())), false, 0), 0);
  ASSERT_EQ(ctx.submessage_count, 2);
  // Address byte 15 of 4 and port 7299 come from du and mu, not from any locator in the input.
  EXPECT_EQ(ctx.submessages[0].pid_default_unicast_locator->address[15], 4);
  EXPECT_EQ(ctx.submessages[0].pid_metatraffic_unicast_locator->port, 7299u);
  EXPECT_EQ(log(), "");
}

TEST_F(RtpsRecreate, OtherWritersDataBeforeTheAnnouncementPassUnchanged) {
  builder m;
  m.header().info_ts(5, 6);
  size_t at = m.data_begin(RTPS_FLAG_D, RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1);
  m.pl_header().param_string(RTPS_PID_TOPIC_NAME, "Square").sentinel().close(at);
  const size_t before = m.b.size();
  const bytes announcement = spdp_message(true, false);
  m.b.insert(m.b.end(), announcement.begin() + 20 + 12, announcement.end());  // its DATA only

  bytes out;
  ASSERT_EQ(run(m.b, out, 65536), 1);
  // The publication DATA comes before the announcement, so the search loop copies it whole and the
  // first bytes match exactly.
  EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(before)),
            bytes(m.b.begin(), m.b.begin() + static_cast<std::ptrdiff_t>(before)));
  rtps_read_context ctx;
  ASSERT_EQ(rtps_read_message(rtps_init_read_context(&ctx, out.data(), static_cast<int64_t>(out.size())), false, 0), 0);
  ASSERT_EQ(ctx.submessage_count, 2);
  EXPECT_EQ(ctx.submessages[0].writer_id, RTPS_ENTITYID_SEDP_PUB_WRITER);
  ASSERT_NE(ctx.submessages[1].pid_metatraffic_unicast_locator, nullptr);
  EXPECT_EQ(ctx.submessages[1].pid_metatraffic_unicast_locator->address[15], 2);

  // Without an announcement there is nothing to rewrite.
  bytes alone(m.b.begin(), m.b.begin() + static_cast<std::ptrdiff_t>(before));
  // With no DATA from the participant writer, the search loop runs out of submessages and the call
  // fails.
  EXPECT_EQ(run(alone, out, 65536), 0);
}

// Cyclone DDS packs other submessages of the announcing participant after
// its announcement: each is kept, in order and byte for byte; only the
// announcement's locators change, as they do when it comes alone.
TEST_F(RtpsRecreate, WhatFollowsTheAnnouncementIsKept) {
  const bytes announcement = spdp_message(true, false);
  bytes lone;
  // The rewrite of the announcement on its own is the reference: each case must equal it with the
  // trailing bytes appended.
  ASSERT_EQ(run(announcement, lone, 65536), 1);
  const bytes sedp = sedp_message(true);
  const auto body = [](const bytes &m) { return bytes(m.begin() + 20, m.end()); };
  const auto tail = [](auto fill) {
    builder t;
    fill(t);
    return t.b;
  };
  // The announcement's DATA as the last submessage, its octetsToNextHeader 0.
  bytes open_ended = announcement;
  // Zeroing the DATA's length makes it run to the end of the message, so the rewrite takes the
  // whole remaining source as its end.
  open_ended[20 + 12 + 2] = 0;
  open_ended[20 + 12 + 3] = 0;
  const struct {
    const char *name;
    bytes announced;  // the announcement as sent
    bytes after;      // what follows it in the same datagram
  } cases[] = {
      {"a heartbeat", announcement, tail([](builder &t) { t.heartbeat(0, RTPS_ENTITYID_SPDP_WRITER, 1, 1, 1); })},
      {"an endpoint announcement and its heartbeat", announcement, body(sedp)},
      {"an acknowledgement to one participant", announcement,
       tail([](builder &t) { t.info_dst(PREFIX2).acknack(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, 0, {}, 2); })},
      {"another source's user data", announcement,
       tail([](builder &t) { t.info_src(PREFIX2).info_ts(7, 8).user_data(0, 0x103, 4, bytes(33, 0x5a)); })},
      {"a last submessage running to the end", announcement,
       tail([](builder &t) {
         t.info_ts(7, 8);
         const size_t at = t.open(RTPS_HEARTBEAT, 0);
         t.entity(0).entity(0x103).sn(1).sn(2).u32(3).close(at);
         // A zero length makes this heartbeat open-ended; it still passes through as part of the
         // copied remainder.
         t.b[at + 2] = 0;
         t.b[at + 3] = 0;
       })},
      {"nothing", announcement, {}},
      {"nothing, the DATA running to the end", open_ended, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes src = c.announced;
    src.insert(src.end(), c.after.begin(), c.after.end());
    bytes out;
    ASSERT_EQ(run(src, out, 65536), 1);
    bytes expect = lone;
    expect.insert(expect.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(out, expect);
    EXPECT_LE(out.size(), src.size() + RTPS_RECREATE_GROWTH);
  }
  EXPECT_EQ(log(), "");
}

TEST_F(RtpsRecreate, RefusesWhatItCannotRewrite) {
  const bytes good = spdp_message(true);
  auto without_payload = [] {
    builder m;
    m.header();
    size_t at = m.data_begin(RTPS_FLAG_Q, 0, RTPS_ENTITYID_SPDP_WRITER, 1);
    // The D flag is clear, so the rewrite refuses as soon as it finds this DATA.
    m.param(RTPS_PID_STATUS_INFO, {0, 0, 0, 3}).sentinel().close(at);
    return m.b;
  };
  auto no_data = [] {
    builder m;
    m.header().info_ts(1, 1).heartbeat(0, 0x100c2, 1, 1, 1);
    return m.b;
  };
  auto payload_without_sentinel = [&] {
    bytes m = good;
    m.resize(m.size() - 4);
    // Dropping the final sentinel and shortening the DATA by 4 leaves the payload list with no
    // end, so the parameter-size check fails.
    m[34] = static_cast<uint8_t>(m[34] - 4);
    return m;
  };
  // The DATA ends before its list's sentinel, which lies in what follows.
  auto sentinel_past_the_data = [&] {
    bytes m = good;
    // Because the source length is cut to the DATA's end before the lists are read, the sentinel
    // just past it is out of reach.
    m[34] = static_cast<uint8_t>(m[34] - 4);
    return m;
  };
  auto lying_parameter = [&] {
    bytes m = good;
    // The size check runs before the sentinel test, so even a sentinel with an oversized length is
    // refused.
    m[m.size() - 2] = 0xff;  // the sentinel claims 0xff00 value bytes
    return m;
  };
  const struct {
    const char *name;
    bytes src;
    size_t cap;
  } cases[] = {
      {"D clear", without_payload(), 65536},
      {"no DATA", no_data(), 65536},
      {"no payload sentinel", payload_without_sentinel(), 65536},
      {"parameter past end", lying_parameter(), 65536},
      {"sentinel past the DATA", sentinel_past_the_data(), 65536},
      {"header only", bytes(good.begin(), good.begin() + 20), 65536},
      {"cut inside inline QoS", bytes(good.begin(), good.begin() + 70), 65536},
      {"output does not fit", good, good.size() - 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes out;
    EXPECT_EQ(run(c.src, out, c.cap), 0);
  }
  // Each refusal logs exactly one warning, so the count equals the number of cases.
  EXPECT_EQ(count_lines(log(), " W  RTPS  Unexpected DATA(p) layout\n"), std::size(cases)) << log();
}

TEST_F(RtpsRecreate, EveryTruncationIsRefusedInBounds) {
  const bytes good = spdp_message(true);
  // The whole message fits the capacity the forwarding path gives, so a
  // refusal below is the cut's doing, not the capacity's.
  bytes whole;
  // This success shows the capacity given to each cut below is enough for the whole message.
  ASSERT_EQ(run(good, whole, good.size() + RTPS_RECREATE_GROWTH), 1);
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    // Exactly sized, so AddressSanitizer reports a read past the cut or a
    // write past the capacity.
    auto src = std::make_unique<uint8_t[]>(n);
    memcpy(src.get(), good.data(), n);
    const size_t cap = n + RTPS_RECREATE_GROWTH;
    auto dst = std::make_unique<uint8_t[]>(cap);
    size_t len = cap;
    EXPECT_EQ(rtps_recreate_data_p(src.get(), n, dst.get(), &len, &mm, &mu, &dm, &du), 0);
    // len is written only on success, so after a refusal it still holds the capacity.
    EXPECT_EQ(len, cap);
  }
  // One warning for every cut length, the empty one included.
  EXPECT_EQ(count_lines(log(), " W  RTPS  Unexpected DATA(p) layout\n"), good.size()) << log();
}

struct RtpsGap : log_capture {};

TEST_F(RtpsGap, DataBecomesGapAndPad) {
  const struct {
    bool le;
    size_t payload;  // DATA body = 20 + payload
    bool pad;
  } cases[] = {{true, 12, false}, {true, 20, true}, {false, 20, true}, {false, 12, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.le << " " << c.payload);
    builder m;
    m.le = c.le;
    size_t at = m.data_begin(RTPS_FLAG_D, 0x00000107, 0x00000102, 0x200000009);
    m.raw(bytes(c.payload, 0x5a).data(), c.payload).close(at);
    ASSERT_EQ(rtps_replace_DATA_with_GAP_and_PAD(m.b.data(), m.b.size()), 0);
    // The GAP is always little-endian: the ids are copied as raw bytes, and the sequence number
    // split into 2 and 9 appears twice, followed by numBits 1 and its single bit.
    bytes expect = hex("08012000 00000107 00000102 02000000 09000000 02000000 09000000 01000000 00000080");
    // The PAD header declares 4 bytes, and the last four payload bytes stay where they were under
    // it.
    if (c.pad) expect.insert(expect.end(), {0x01, 0x01, 0x04, 0x00, 0x5a, 0x5a, 0x5a, 0x5a});
    EXPECT_EQ(m.b, expect);
  }
}

TEST_F(RtpsGap, RefusesSmallOrOddData) {
  builder small;
  size_t at = small.data_begin(RTPS_FLAG_D, 0, 0x102, 1);
  // 4 + 20 + 8 = 32 bytes, below the 36 a GAP needs.
  small.raw({1, 2, 3, 4, 5, 6, 7, 8}).close(at);  // 32 bytes
  bytes before = small.b;
  EXPECT_EQ(rtps_replace_DATA_with_GAP_and_PAD(small.b.data(), small.b.size()), -1);
  EXPECT_EQ(small.b, before);
  EXPECT_NE(log().find(" D  RTPS  Failed to convert DATA with GAP[+PAD]: DATA is too small\n"), std::string::npos);

  builder odd;
  at = odd.data_begin(RTPS_FLAG_D, 0, 0x102, 1);
  // 38 bytes leave 2 after the GAP, too few for a 4-byte PAD header, and the buffer stays
  // untouched.
  odd.raw(bytes(14, 0).data(), 14).close(at);  // 38 bytes: no room for a PAD header
  before = odd.b;
  EXPECT_EQ(rtps_replace_DATA_with_GAP_and_PAD(odd.b.data(), odd.b.size()), -1);
  EXPECT_EQ(rtps_replace_DATA_with_GAP_and_PAD(odd.b.data(), 36), -1);  // claims more than it has
  EXPECT_EQ(odd.b, before);
  // The fragment variant refuses every input and writes nothing.
  EXPECT_EQ(rtps_replace_DATA_FRAG_with_GAP_and_PAD(odd.b.data()), -1);
  EXPECT_EQ(odd.b, before);
}


// Endpoint announcements: each locator parameter becomes PID_PAD of the
// same length; every other byte stays.
struct padded_case {
  const char *name;
  bytes message;
  std::vector<size_t> locators;  // offsets of the parameters to be padded
};

padded_case sedp_case(const char *name, uint32_t writer, bool inline_qos) {
  padded_case c{name, {}, {}};
  builder m;
  m.header().info_ts(5, 6);
  size_t at = m.data_begin(static_cast<uint8_t>(RTPS_FLAG_D | (inline_qos ? RTPS_FLAG_Q : 0)), 0, writer, 3);
  if (inline_qos) m.param(RTPS_PID_KEY_HASH, bytes(16, 0x11)).sentinel();
  m.pl_header().param_string(RTPS_PID_TOPIC_NAME, "Square");
  for (uint16_t pid : {RTPS_PID_UNICAST_LOCATOR, RTPS_PID_MULTICAST_LOCATOR, RTPS_PID_DEFAULT_UNICAST_LOCATOR}) {
    // The offset is recorded before each locator is written, so it points at that parameter's id.
    c.locators.push_back(m.b.size());
    m.param_locator(pid, 1, 7411, 0x0a000001);
  }
  // A string after the locators shows the walk goes on past them, and the trailing heartbeat shows
  // the walk over submessages continues past the DATA.
  m.param_string(RTPS_PID_TYPE_NAME, "ShapeType").sentinel().close(at);
  m.heartbeat(0, writer, 1, 3, 1);
  c.message = m.b;
  return c;
}

padded_case other_writer_case(const char *name, uint32_t writer) {
  padded_case c = sedp_case(name, writer, true);
  // The same message from a writer other than the endpoint announcers keeps every byte, so no
  // offset is expected.
  c.locators.clear();
  return c;
}

// A first fragment pads the locators it holds whole; the one it cuts and
// every later fragment are left alone.
padded_case fragment_case(const char *name, uint32_t first) {
  builder list;
  list.pl_header().param_string(RTPS_PID_TOPIC_NAME, "Square");
  const size_t whole = list.b.size();
  list.param_locator(RTPS_PID_UNICAST_LOCATOR, 1, 7411, 0x0a000001);
  list.param_locator(RTPS_PID_MULTICAST_LOCATOR, 1, 7401, 0xefff0001);
  // Cutting 8 bytes off the end splits the second locator, so only the first lies whole in this
  // fragment.
  const bytes fragment(list.b.begin(), list.b.end() - 8);
  builder m;
  m.header();
  const size_t frag_at = m.b.size();
  m.data_frag(0, RTPS_ENTITYID_SEDP_SUB_WRITER, 1, first, 1, static_cast<uint16_t>(fragment.size()), 500, true,
              fragment);
  padded_case c{name, m.b, {}};
  // Only a fragment numbered 1 is searched for a list, so a later fragment expects nothing padded.
  if (first == 1) c.locators.push_back(frag_at + 4 + 32 + 24 + whole);
  return c;
}

TEST(RtpsPadLocators, EndpointAnnouncementsLoseTheirLocators) {
  const padded_case cases[] = {
      sedp_case("publication", RTPS_ENTITYID_SEDP_PUB_WRITER, true),
      sedp_case("subscription without inline QoS", RTPS_ENTITYID_SEDP_SUB_WRITER, false),
      other_writer_case("participant announcement", RTPS_ENTITYID_SPDP_WRITER),
      other_writer_case("user writer", 0x00000102),
      fragment_case("first fragment", 1),
      fragment_case("later fragment", 2),
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes m = c.message, expect = c.message;
    // After padding, the two id bytes read zero while the length and value bytes are left as they
    // were.
    for (size_t at : c.locators) expect[at] = expect[at + 1] = 0;
    EXPECT_EQ(rtps_pad_endpoint_locators(m.data(), m.size()), static_cast<int>(c.locators.size()));
    EXPECT_EQ(m, expect);
  }
}

TEST(RtpsPadLocators, EveryTruncationStaysInBounds) {
  const bytes good = sedp_case("publication", RTPS_ENTITYID_SEDP_PUB_WRITER, true).message;
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    auto m = std::make_unique<uint8_t[]>(n);  // exactly sized: ASan sees any access past the cut
    memcpy(m.get(), good.data(), n);
    // Any cut pads at most the three whole locators of the message; a cut shorter than the header
    // returns -1.
    EXPECT_LE(rtps_pad_endpoint_locators(m.get(), n), 3);
  }
  EXPECT_EQ(rtps_pad_endpoint_locators(nullptr, 100), -1);
}

}  // namespace
