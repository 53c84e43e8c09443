// Endianness conversion: big-endian twins of hand-built messages convert to
// the little-endian bytes, converted messages parse to the same fields, and
// malformed input fails within the message.
#include <gtest/gtest.h>

#include <functional>

#include "rtps/rtps.h"
#include "rtps/rtps_test_util.h"

using namespace rtps_test;

namespace {

// Each submessage kind is built twice with the test builder, once per byte order. The big-endian
// copy is converted in place and must equal the little-endian copy byte for byte, and converting
// it again must change nothing. Converted announcements must also parse to the same fields.
// Failing input must return -1, and a truncated message must not make the converter touch bytes
// past its length. The fit wrapper passes a byte vector's storage and size to rtps_fit_endianness.
int fit(bytes &m) { return rtps_fit_endianness(m.data(), static_cast<int64_t>(m.size())); }

// The name labels failures through SCOPED_TRACE. build appends to a builder whose le flag is
// already set, so one lambda yields both twins.
struct twin_case {
  const char *name;
  std::function<void(builder &)> build;
};

// le is set before build runs because the announcement helpers and every builder call read it to
// pick the byte order.
bytes build_in(bool le, const twin_case &c) {
  builder m;
  m.le = le;
  c.build(m);
  return m.b;
}

// The cases cover each kind the converter swaps. The 40-bit acknack passes two bitmap words,
// exercising the numBits-dependent offset of the trailing count.
const twin_case TWINS[] = {
    {"participant announcement", [](builder &m) { m.b = spdp_message(m.le); }},
    {"endpoint announcement", [](builder &m) { m.b = sedp_message(m.le); }},
    {"acknack without bitmap", [](builder &m) { m.header().info_dst(PREFIX2).acknack(0x3c7, 0x3c2, 9, 0, {}, 4); }},
    {"acknack 40 bits",
     [](builder &m) { m.header().acknack(0x3c7, 0x3c2, 0x100000002, 40, {0xf0000001u, 0x80000000u}, 4); }},
    {"heartbeat and gap",
     [](builder &m) { m.header().heartbeat(0, 0x102, 1, 0x300000004, 5).gap(0, 0x102, 3, 5, 2, {0xc0000000u}); }},
    {"fragments",
     [](builder &m) {
       // INFO_TS is swapped only when its length is at least 8, so this 8-byte case exercises the
       // swap.
       m.header().info_ts(17, 0x1234);
       m.data_frag(0, 0x102, 2, 1, 1, 16, 1000, true, bytes(16, 0x42));
       m.heartbeat_frag(0, 0x102, 2, 63, 1).nack_frag(0x107, 0x102, 2, 3, 33, {1, 2}, 6);
     }},
    {"empty info_ts and unknown kind",
     [](builder &m) {
       m.header();
       // This is a zero-length INFO_TS, which the converter walks past without swapping. The
       // unknown kind 0x80 takes the default branch, so only its length is swapped. The trailing
       // heartbeat shows the walk continues after both.
       m.close(m.open(RTPS_INFO_TS, 0));
       size_t at = m.open(0x80, 0);
       m.raw({1, 2, 3, 4}).close(at);
       m.heartbeat(0, 0x102, 1, 1, 1);
     }},
};

TEST(RtpsEndian, BigEndianTwinConvertsToLittleEndianBytes) {
  for (const auto &c : TWINS) {
    SCOPED_TRACE(c.name);
    const bytes le = build_in(true, c);
    bytes be = build_in(false, c);
    ASSERT_EQ(le.size(), be.size());
    // The twins must differ, or the byte comparison below would pass without any conversion.
    ASSERT_NE(le, be);
    ASSERT_EQ(fit(be), 0);
    EXPECT_EQ(be, le);
    bytes again = be;
    // After the first pass every submessage carries the E flag, so the walk only reads lengths.
    ASSERT_EQ(fit(again), 0);  // converting a converted message changes nothing
    EXPECT_EQ(again, be);
  }
}

// Bytes are already compared above; this checks that parsed values agree, including the locator
// blocks (24 bytes each) and the decoded status and lease.
TEST(RtpsEndian, ConvertedAnnouncementsParseLikeLittleEndianOnes) {
  for (bool spdp : {true, false}) {
    SCOPED_TRACE(spdp);
    bytes be = spdp ? spdp_message(false) : sedp_message(false);
    const bytes le = spdp ? spdp_message(true) : sedp_message(true);
    ASSERT_EQ(fit(be), 0);
    rtps_read_context a, b;
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&a, be.data(), static_cast<int64_t>(be.size())), false, 0), 0);
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&b, le.data(), static_cast<int64_t>(le.size())), false, 0), 0);
    const auto &x = a.submessages[0];
    const auto &y = b.submessages[0];
    EXPECT_EQ(rtps_wiretime_to_time(x.pid_lease_duration), rtps_wiretime_to_time(y.pid_lease_duration));
    if (spdp) {
      EXPECT_EQ(0, memcmp(x.pid_default_unicast_locator, y.pid_default_unicast_locator, 24));
      EXPECT_EQ(0, memcmp(x.pid_metatraffic_multicast_locator, y.pid_metatraffic_multicast_locator, 24));
      EXPECT_EQ(x.status_info, 1);
      EXPECT_EQ(x.pid_lease_duration->seconds, 20);
    } else {
      EXPECT_EQ(topic_of(x.pid_topic_name), "Square");
      EXPECT_EQ(topic_of(x.pid_type_name), "ShapeType");
      EXPECT_EQ(x.reliable, 1);
      EXPECT_EQ(0, memcmp(x.pid_endpoint_guid, y.pid_endpoint_guid, 16));
    }
  }
}

TEST(RtpsEndian, LittleEndianMessageIsUntouched) {
  bytes m = sedp_message(true);
  const bytes before = m;
  EXPECT_EQ(fit(m), 0);
  EXPECT_EQ(m, before);
}

// A bare header skips the loop and returns 0. One extra byte leaves rest 1 < 2. A null pointer
// fails, and so does a length one short of the 20-byte header.
TEST(RtpsEndian, HeaderOnlyAndOneByteMore) {
  builder m;
  m.header();
  EXPECT_EQ(fit(m.b), 0);
  m.u8(0x07);
  EXPECT_EQ(fit(m.b), -1);
  EXPECT_EQ(rtps_fit_endianness(nullptr, 20), -1);
  EXPECT_EQ(rtps_fit_endianness(m.b.data(), 19), -1);
}

// The payload's first two bytes are not 0x00 0x02, so it is not treated as a parameter list.
// Offset 24 is the 20-byte header plus the 4-byte submessage header.
TEST(RtpsEndian, UserPayloadKeepsItsOrder) {
  builder m;
  m.le = false;
  m.header().user_data(0, 0x102, 0x500000006, {0x11, 0x22, 0x33, 0x44});
  bytes b = m.b;
  ASSERT_EQ(fit(b), 0);
  EXPECT_EQ(b[21], RTPS_FLAG_E | RTPS_FLAG_D);
  EXPECT_EQ(le32(&b[24 + 12]), 5u);  // writerSN high, now little-endian
  EXPECT_EQ(le32(&b[24 + 16]), 6u);
  EXPECT_EQ(bytes(b.end() - 8, b.end()), (bytes{0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}));
}

// The body has 18 bytes. The heartbeat swaps words at 8 and 12, then the word at 16 needs 20
// bytes, so the converter stops. The earlier swaps and the E flag, which is set before the body,
// stay in place.
TEST(RtpsEndian, HeartbeatCutInsideLastSn) {
  builder m;
  m.le = false;
  m.header().heartbeat(0, 0x102, 1, 2, 3);
  bytes cut(m.b.begin(), m.b.begin() + 24 + 18);  // ends two bytes into lastSN
  EXPECT_EQ(fit(cut), -1);
  EXPECT_EQ(le32(&cut[24 + 8]), 0u);  // firstSN already swapped
  EXPECT_EQ(le32(&cut[24 + 12]), 1u);
  EXPECT_EQ(cut[24 + 16], 0);  // lastSN high left as it was
  EXPECT_EQ(cut[21], RTPS_FLAG_E);
}

TEST(RtpsEndian, MalformedMessagesFail) {
  const struct {
    const char *name;
    std::function<bytes()> make;
  } cases[] = {
      {"length past end",
       [] {
         builder m;
         m.le = false;
         m.header().heartbeat(0, 0x102, 1, 2, 3);
         // The length is big-endian here, so byte 23 is its low byte. Adding 4 pushes the
         // submessage past the end, and the check after the body swap rejects it.
         m.b[23] += 4;
         return m.b;
       }},
      {"little-endian length past end",
       [] {
         builder m;
         m.header().heartbeat(0, 0x102, 1, 2, 3);
         m.b[22] += 4;
         return m.b;
       }},
      {"header cut", [] {
         builder m;
         m.header().raw({0x07, 0x00, 0x00});
         return m.b;
       }},
      {"numBits beyond message",
       [] {
         builder m;
         m.le = false;
         // numBits 0x7fffffff asks for far more bitmap words than the message holds, so the first
         // out-of-bounds word clears ok.
         m.header().acknack(0x107, 0x102, 1, 0x7fffffff, {1}, 1);
         return m.b;
       }},
      {"INFO_DST under 12",
       [] {
         builder m;
         m.le = false;
         m.header();
         size_t at = m.open(RTPS_INFO_DST, 0);
         m.raw(PREFIX2, 8).close(at);
         return m.b;
       }},
      {"parameter past end",
       [] {
         builder m;
         m.le = false;
         m.header();
         size_t at = m.data_begin(RTPS_FLAG_D, 0, 0x3c2, 1);
         // The parameter length 400 exceeds what remains, which the parameter-list walk rejects
         // after swapping the header.
         m.pl_header().u16(RTPS_PID_TOPIC_NAME).u16(400).u32(3).raw({'a', 'b', 0, 0});
         m.close(at);
         return m.b;
       }},
      {"payload header cut",
       [] {
         builder m;
         m.le = false;
         m.header();
         size_t at = m.data_begin(RTPS_FLAG_Q | RTPS_FLAG_D, 0, 0x3c2, 1);
         // After the empty inline QoS only two payload bytes remain, fewer than the 4-byte
         // representation header the D branch requires.
         m.sentinel().u8(0).u8(2);
         m.close(at);
         return m.b;
       }},
      {"locator value cut",
       [] {
         builder m;
         m.le = false;
         m.header();
         size_t at = m.data_begin(RTPS_FLAG_D, 0, 0x3c2, 1);
         // The locator claims 24 bytes but only 4 follow, below the 8 the locator case needs.
         m.pl_header().u16(RTPS_PID_DEFAULT_UNICAST_LOCATOR).u16(24).u32(1);
         m.close(at);
         return m.b;
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes m = c.make();
    // A heap block of exactly the message size, unlike the vector, has no spare capacity, so a
    // sanitizer build would flag any access past the end.
    auto *copy = new uint8_t[m.size()];
    memcpy(copy, m.data(), m.size());
    EXPECT_EQ(rtps_fit_endianness(copy, static_cast<int64_t>(m.size())), -1);
    delete[] copy;
  }
}

TEST(RtpsEndian, EveryTruncationStaysInBounds) {
  bytes full = spdp_message(false);
  bytes rest = sedp_message(false);
  // Each later message drops its 20-byte header, so all submessages run in one big-endian message.
  full.insert(full.end(), rest.begin() + 20, rest.end());
  for (const auto &c : TWINS) {
    bytes t = build_in(false, c);
    full.insert(full.end(), t.begin() + 20, t.end());
  }
  for (size_t n = 0; n <= full.size(); ++n) {
    // n + 1 keeps the allocation non-empty when n is 0. The result is ignored because only staying
    // in bounds matters for truncated input.
    auto *copy = new uint8_t[n + 1];
    memcpy(copy, full.data(), n);
    (void)rtps_fit_endianness(copy, static_cast<int64_t>(n));
    delete[] copy;
  }
  // The copies were converted, not full, so full is still big-endian and must convert cleanly.
  EXPECT_EQ(fit(full), 0);
}

TEST(RtpsParameterEndian, ListResults) {
  builder l;
  l.le = false;
  l.param_u32(RTPS_PID_RELIABILITY, 2).param_time(RTPS_PID_PARTICIPANT_LEASE_DURATION, 1, 2);
  bytes no_sentinel = l.b;
  // Reliability takes 4 + 4 bytes and the lease takes 4 + 8, giving 20. Without a sentinel the
  // walk ends at the list's length.
  EXPECT_EQ(rtps_fit_parameter_endianness(no_sentinel.data(), static_cast<int64_t>(no_sentinel.size())), 20);
  EXPECT_EQ(le32(&no_sentinel[4]), 2u);
  EXPECT_EQ(le32(&no_sentinel[12]), 1u);
  l.sentinel().u32(0xaabbccdd);
  bytes with = l.b;
  // The sentinel adds its 4-byte header and stops the walk at 24, so the word after it is not
  // swapped.
  EXPECT_EQ(rtps_fit_parameter_endianness(with.data(), static_cast<int64_t>(with.size())), 24);
  EXPECT_EQ(le32(&with[20]), 1u);  // sentinel id little-endian
  EXPECT_EQ(le32(&with[24]), 0xddccbbaau);  // after the sentinel: untouched
  uint8_t one = 0;
  EXPECT_EQ(rtps_fit_parameter_endianness(&one, 1), -1);
  EXPECT_EQ(rtps_fit_parameter_endianness(&one, 0), 0);
  bytes cut(l.b.begin(), l.b.begin() + 6);
  // Six bytes give the reliability parameter 2 value bytes, below the 4 its case requires.
  EXPECT_EQ(rtps_fit_parameter_endianness(cut.data(), 6), -1);
}

}  // namespace
