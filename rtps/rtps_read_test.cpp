// Parser: quick scan and full parse over hand-built messages of every kind,
// the parameter-list readers, and malformed input that must stay in bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "foundation/arch/arch.h"
#include "rtps/rtps.h"
#include "rtps/rtps_test_util.h"

using namespace rtps_test;

namespace {

// Each call re-initialises the context, so one context can serve many parses in a test. The
// trailing length argument is ignored by rtps_read_message.
int parse(rtps_read_context &ctx, const bytes &m, bool quick) {
  return rtps_read_message(rtps_init_read_context(&ctx, m.data(), static_cast<int64_t>(m.size())), quick,
                           static_cast<int64_t>(m.size()));
}

// Each test gets its own pair: q for quick scans and f for full parses. Several tests compare the
// two on the same bytes.
struct RtpsRead : log_capture {
  rtps_read_context q{};
  rtps_read_context f{};
};

TEST_F(RtpsRead, HeaderOnlyScansButDoesNotParse) {
  builder m;
  m.header();
  // With only the 20-byte header there is nothing to walk. The scan loop never runs, and done(0)
  // marks the context scanned, with zero ids and the header's prefix.
  ASSERT_EQ(parse(q, m.b, true), 0);
  EXPECT_EQ(q.scanned, 1);
  EXPECT_EQ(q.reader_id, 0u);
  EXPECT_EQ(q.writer_id, 0u);
  EXPECT_EQ(q.src_prefix, m.b.data() + 8);
  EXPECT_EQ(q.vendor_id, m.b.data() + 6);
  // The full parse succeeds only once an entity submessage has left a nonzero writer_id, so a bare
  // header fails.
  EXPECT_EQ(parse(f, m.b, false), -1);
  // 19 bytes is one short of the header, so both modes fail before reading anything.
  EXPECT_EQ(parse(f, bytes(19, 0), false), -1);
  EXPECT_EQ(parse(q, bytes(19, 0), true), -1);
  // A null buffer fails on the cursor check, even though a length is given.
  EXPECT_EQ(rtps_read_message(rtps_init_read_context(&q, nullptr, 40), true, 40), -1);
}

TEST_F(RtpsRead, InfoOnlyMessageHasNoWriter) {
  builder m;
  m.header().info_ts(1, 2).info_dst(PREFIX2);
  ASSERT_EQ(parse(q, m.b, true), 0);
  // The 20-byte header and the 12-byte INFO_TS put the INFO_DST body at offset 36. The scan
  // records it because no entity submessage came first.
  EXPECT_EQ(q.dst_prefix, m.b.data() + 36);
  // The parse fails for want of a writer, but dst_prefix was already stored when the INFO_DST was
  // read, so it stays set.
  EXPECT_EQ(parse(f, m.b, false), -1);
  EXPECT_EQ(f.dst_prefix, m.b.data() + 36);
}

TEST_F(RtpsRead, QuickScanStopsAtFirstEntityFullParseReadsAll) {
  builder m;
  m.header();
  {
    // The INFO_SRC body is 20 bytes: 4 unused, then version and vendor, then the 12-byte prefix at
    // body offset 8, which is message offset 32.
    size_t at = m.open(RTPS_INFO_SRC, 0);
    m.u32(0).raw({2, 2, 1, 0x0f}).raw(PREFIX2, 12).close(at);
  }
  m.acknack(0x000003c7, 0x000003c2, 5, 0, {}, 9);
  m.info_dst(PREFIX2);
  m.heartbeat(0x000004c7, 0x000004c2, 1, 4, 2);
  // The scan stops at the ACKNACK, the first entity submessage. It reports that submessage's ids
  // with writer_side 0 and never reaches the INFO_DST.
  ASSERT_EQ(parse(q, m.b, true), 0);
  EXPECT_EQ(q.src_prefix, m.b.data() + 20 + 12);  // the INFO_SRC's prefix
  EXPECT_EQ(q.dst_prefix, nullptr);               // the INFO_DST follows the first entity
  EXPECT_EQ(q.reader_id, 0x000003c7u);
  EXPECT_EQ(q.writer_id, 0x000003c2u);
  EXPECT_EQ(q.writer_side, 0);

  // The full parse overwrites ctx->writer_id at every entity submessage, so the last one, the
  // HEARTBEAT, decides it.
  ASSERT_EQ(parse(f, m.b, false), 0);
  EXPECT_EQ(f.src_prefix, m.b.data() + 8);  // INFO_SRC is not applied by the full parse
  EXPECT_NE(f.dst_prefix, nullptr);
  EXPECT_EQ(f.writer_id, 0x000004c2u);
  ASSERT_EQ(f.submessage_count, 2);
  const rtps_submessage_view &a = f.submessages[0];
  EXPECT_EQ(a.submessage_id, RTPS_ACKNACK);
  EXPECT_EQ(a.sn, 5);
  // numBits 0 gives zero bitmap words, so bitmap is null and count sits directly after numBits, at
  // body offset 20.
  EXPECT_EQ(a.num_bits, 0u);
  EXPECT_EQ(a.bitmap, nullptr);
  EXPECT_EQ(a.count, 9u);
  const rtps_submessage_view &h = f.submessages[1];
  EXPECT_EQ(h.submessage_id, RTPS_HEARTBEAT);
  EXPECT_EQ(h.reader_id, 0x000004c7u);
  EXPECT_EQ(h.sn, 1);
  EXPECT_EQ(h.last_sn, 4);
  EXPECT_EQ(h.count, 2u);
}

// The full parse reads, on its one walk, what a quick scan of the same
// message reports: whoever holds only the full parse classifies the message
// as the queues do.
TEST_F(RtpsRead, FullParseReadsWhatTheQuickScanReports) {
  const auto info_src = [](builder &m) {
    size_t at = m.open(RTPS_INFO_SRC, 0);
    m.u32(0).raw({2, 2, 1, 0x0f}).raw(PREFIX2, 12).close(at);
  };
  // A body shorter than the scan reads, though the message goes on.
  const auto short_body = [](builder &m, uint8_t id, size_t n) {
    // Writes a submessage of the given id whose body is n zero bytes, shorter than lead_step
    // accepts for INFO_DST or DATA.
    size_t at = m.open(id, 0);
    const bytes zeros(n, 0);
    m.raw(zeros.data(), n).close(at);
  };
  struct row {
    const char *name;
    std::function<void(builder &)> build;
  };
  // In the two short rows the scan returns -1. The full parse bounds the fixed fields by the
  // message end, not the body, and the 16-byte sample that follows keeps those reads inside the
  // message. So the full parse still returns 0 while its lead records -1.
  const row rows[] = {
      {"data", [](builder &m) { m.user_data(0, 0x00000102, 1, {1, 2, 3, 4}); }},
      {"acknack then heartbeat",
       [](builder &m) { m.acknack(0x000003c7, 0x000003c2, 5, 0, {}, 9).heartbeat(0, 0x000004c2, 1, 2, 3); }},
      {"info_src and info_dst first",
       [&](builder &m) { info_src(m); m.info_dst(PREFIX2).heartbeat(0, 0x000004c2, 1, 2, 3); }},
      {"info_dst after the first entity",
       [](builder &m) { m.heartbeat(0, 0x00000102, 1, 2, 3).info_dst(PREFIX2).user_data(0, 0x00000102, 1, {}); }},
      {"short info_dst first",
       [&](builder &m) { short_body(m, RTPS_INFO_DST, 8); m.user_data(0, 0x00000102, 1, bytes(16, 0)); }},
      {"short data", [&](builder &m) { short_body(m, RTPS_DATA, 8); m.user_data(0, 0x00000102, 1, bytes(16, 0)); }},
      {"nack_frag", [](builder &m) { m.nack_frag(0x000003c7, 0x000003c2, 7, 3, 2, {0xc0000000u}, 4); }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    builder m;
    m.header();
    r.build(m);
    // Only the full parse must succeed; the scan may legitimately fail.
    const int quick = parse(q, m.b, true);
    ASSERT_EQ(parse(f, m.b, false), 0);
    // Inside the full parse, lead_step runs on each submessage until its first nonzero result.
    // f.lead must therefore match what the scan copied out, including after a failed scan.
    EXPECT_EQ(f.lead.result, quick);
    EXPECT_EQ(f.lead.src_prefix, q.src_prefix);
    EXPECT_EQ(f.lead.dst_prefix, q.dst_prefix);
    EXPECT_EQ(f.lead.writer_id, q.writer_id);
    EXPECT_EQ(f.lead.reader_id, q.reader_id);
    EXPECT_EQ(f.lead.writer_side, q.writer_side);
  }
  // A context is cleared for the next parse.
  builder m;
  m.header().heartbeat(0, 0x000004c2, 1, 2, 3);
  // The previous row left f.lead filled. rtps_init_read_context resets lead to its zero value.
  rtps_init_read_context(&f, m.b.data(), static_cast<int64_t>(m.b.size()));
  EXPECT_EQ(f.lead.writer_id, 0u);
  EXPECT_EQ(f.lead.dst_prefix, nullptr);
}

TEST_F(RtpsRead, BigEndianSubmessageScansButFailsFullParse) {
  builder m;
  // The builder emits the submessage without the E flag. The scan reads its length big-endian and
  // succeeds, but the full parse rejects it and logs the header's prefix in hex.
  m.le = false;
  m.header().heartbeat(0x000003c7, 0x000003c2, 1, 2, 3);
  ASSERT_EQ(parse(q, m.b, true), 0);
  EXPECT_EQ(q.writer_id, 0x000003c2u);
  EXPECT_EQ(q.writer_side, 1);
  EXPECT_EQ(parse(f, m.b, false), -1);
  EXPECT_NE(log().find(" E  RTPS  Failed to read data: rtps submessage endianness is not matched; "
                       "guidprefix[01105b7aa1b2c3d400000001]\n"),
            std::string::npos)
      << log();
}

TEST_F(RtpsRead, EveryEntityKindIsRecorded) {
  builder m;
  m.header();
  // numBits 33 needs (33+31)/32 = 2 words, so the second word lies 4 bytes past bitmap.
  m.gap(0x000003c7, 0x000003c2, 10, 12, 33, {0x80000000u, 0x40000000u});
  // For NACK_FRAG, bitmap_base is the 32-bit fragment number 3. numBits 2 fits in one word, and
  // count follows that word.
  m.nack_frag(0x000003c7, 0x000003c2, 7, 3, 2, {0xc0000000u}, 4);
  m.heartbeat_frag(0, 0x00000102, 7, 9, 11);
  m.data_frag(0, 0x00000102, 7, 3, 2, 1024, 5000, true, bytes(2048, 0x55));
  // numBits 40 needs 2 words. The bitmap sits at body offset 20, which is submessage_start+24, and
  // count is at body offset 28.
  m.acknack(0x00000107, 0x00000102, 1, 40, {0xffffffffu, 0x80000000u}, 6);
  m.user_data(0, 0x00000102, 8, {1, 2, 3, 4});
  ASSERT_EQ(parse(f, m.b, false), 0);
  ASSERT_EQ(f.submessage_count, 6);
  const auto &g = f.submessages[0];
  EXPECT_EQ(g.sn, 10);
  EXPECT_EQ(g.bitmap_base, 12);
  EXPECT_EQ(g.num_bits, 33u);
  EXPECT_EQ(le32(g.bitmap + 4), 0x40000000u);
  const auto &nf = f.submessages[1];
  EXPECT_EQ(nf.sn, 7);
  EXPECT_EQ(nf.bitmap_base, 3);
  EXPECT_EQ(nf.num_bits, 2u);
  EXPECT_EQ(le32(nf.bitmap), 0xc0000000u);
  EXPECT_EQ(nf.count, 4u);
  const auto &hf = f.submessages[2];
  EXPECT_EQ(hf.sn, 7);
  EXPECT_EQ(hf.last_fragment_num, 9u);
  EXPECT_EQ(hf.count, 11u);
  const auto &df = f.submessages[3];
  EXPECT_EQ(df.sn, 7);
  EXPECT_EQ(df.fragment_starting_num, 3u);
  EXPECT_EQ(df.fragments_in_submessage, 2);
  EXPECT_EQ(df.fragment_size, 1024);
  EXPECT_EQ(df.sample_size, 5000u);
  // Only DATA gets its parameter lists read in the full parse.
  EXPECT_EQ(df.pid_key_hash, nullptr);  // DATA_FRAG inline QoS is left to rtps_load_DATA_FRAG
  const auto &an = f.submessages[4];
  EXPECT_EQ(an.num_bits, 40u);
  EXPECT_EQ(an.bitmap, an.submessage_start + 24);
  EXPECT_EQ(an.count, 6u);
  const auto &d = f.submessages[5];
  EXPECT_EQ(d.submessage_id, RTPS_DATA);
  EXPECT_EQ(d.sn, 8);
  EXPECT_EQ(d.writer_id, 0x00000102u);
  EXPECT_EQ(f.writer_id, 0x00000102u);
}

TEST_F(RtpsRead, ParticipantAnnouncementFields) {
  const bytes m = spdp_message(true);
  // The SPDP writer's DATA has Q set, so its inline list is read. status_info becomes 1 whenever
  // the parameter is present, whatever its value.
  ASSERT_EQ(parse(f, m, false), 0);
  ASSERT_EQ(f.submessage_count, 1);
  const auto &v = f.submessages[0];
  ASSERT_NE(v.pid_key_hash, nullptr);
  EXPECT_EQ(0, memcmp(v.pid_key_hash, PREFIX, 12));
  EXPECT_EQ(v.status_info, 1);
  ASSERT_NE(v.pid_lease_duration, nullptr);
  // The lease-duration wire time reads as 20.25 s.
  EXPECT_EQ(rtps_wiretime_to_time(v.pid_lease_duration), 20250000000);
  ASSERT_NE(v.pid_metatraffic_multicast_locator, nullptr);
  EXPECT_EQ(v.pid_metatraffic_multicast_locator->port, 7400u);
  EXPECT_EQ(locator_ipv4(v.pid_metatraffic_multicast_locator), 0xefff0001u);
  EXPECT_EQ(v.pid_metatraffic_unicast_locator->port, 7410u);
  EXPECT_EQ(v.pid_default_multicast_locator->port, 7401u);
  EXPECT_EQ(v.pid_default_unicast_locator->kind, RTPS_LOCATOR_KIND_UDPV4);
  EXPECT_EQ(locator_ipv4(v.pid_default_unicast_locator), 0x0a65000bu);
}

TEST_F(RtpsRead, EndpointAnnouncementFields) {
  const bytes m = sedp_message(true);
  ASSERT_EQ(parse(f, m, false), 0);
  ASSERT_EQ(f.submessage_count, 2);
  const auto &v = f.submessages[0];
  EXPECT_EQ(topic_of(v.pid_topic_name), "Square");
  EXPECT_EQ(topic_of(v.pid_type_name), "ShapeType");
  EXPECT_EQ(v.reliable, 1);
  ASSERT_NE(v.pid_endpoint_guid, nullptr);
  EXPECT_EQ(0, memcmp(v.pid_endpoint_guid, v.pid_key_hash, 16));
  // Offset 24 is the body of an INFO_DST placed right after the 20-byte header.
  EXPECT_EQ(f.dst_prefix, m.data() + 24);
}

TEST_F(RtpsRead, EndpointDisposalByKeyPayload) {
  // Cyclone DDS: status info inline, no key hash, the GUID in a key payload.
  builder m;
  m.header();
  // With Q set, rtps_read_entity reads the inline list at body offset 20. K then makes it skip the
  // 4-byte payload header written by pl_header and read the second list into the same view.
  size_t at = m.data_begin(RTPS_FLAG_Q | RTPS_FLAG_K, RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 4);
  m.param(RTPS_PID_STATUS_INFO, {0, 0, 0, 3});
  m.sentinel();
  m.pl_header();
  bytes guid(PREFIX, PREFIX + 12);
  // The endpoint GUID is the 12-byte prefix followed by the 4-byte entity id.
  guid.insert(guid.end(), {0, 0, 0x12, 0x02});
  m.param(RTPS_PID_ENDPOINT_GUID, guid);
  m.sentinel();
  m.close(at);
  ASSERT_EQ(parse(f, m.b, false), 0);
  const auto &v = f.submessages[0];
  EXPECT_EQ(v.status_info, 1);
  EXPECT_EQ(v.pid_key_hash, nullptr);
  ASSERT_NE(v.pid_endpoint_guid, nullptr);
  EXPECT_EQ(0, memcmp(v.pid_endpoint_guid, guid.data(), 16));
}

TEST_F(RtpsRead, ParameterListsOnlyForBuiltinWritersButParticipantMessage) {
  // Lists are read only for DATA from a builtin writer other than RTPS_ENTITYID_P2P_MSG_WRITER. Of
  // these three writers, only the SPDP writer yields status_info.
  for (uint32_t writer : {RTPS_ENTITYID_P2P_MSG_WRITER, 0x00000102u, RTPS_ENTITYID_SPDP_WRITER}) {
    SCOPED_TRACE(writer);
    builder m;
    m.header();
    size_t at = m.data_begin(RTPS_FLAG_Q, 0, writer, 1);
    m.param(RTPS_PID_STATUS_INFO, {0, 0, 0, 3}).sentinel().close(at);
    // Reusing f across iterations is sound: each recorded view is zeroed before it is filled.
    ASSERT_EQ(parse(f, m.b, false), 0);
    EXPECT_EQ(f.submessages[0].status_info, writer == RTPS_ENTITYID_SPDP_WRITER ? 1 : 0);
  }
}

TEST_F(RtpsRead, RepeatedAndMixedParameters) {
  builder m;
  m.header();
  // D without Q means no inline list. The serialized list starts after the 4-byte payload header.
  size_t at = m.data_begin(RTPS_FLAG_D, 0, RTPS_ENTITYID_SEDP_SUB_WRITER, 1);
  m.pl_header();
  m.param_locator(RTPS_PID_DEFAULT_UNICAST_LOCATOR, 1, 1000, 0x01020304);
  m.param_u32(RTPS_PID_RELIABILITY, 2);
  m.param_locator(RTPS_PID_DEFAULT_UNICAST_LOCATOR, 1, 2000, 0x05060708);
  m.param_u32(RTPS_PID_RELIABILITY, 1);
  m.sentinel().close(at);
  // Later parameters overwrite earlier ones. The second locator gives port 2000, and the last
  // RELIABILITY value, 1, is not RTPS_RELIABILITY_RELIABLE, so reliable ends at 0.
  ASSERT_EQ(parse(f, m.b, false), 0);
  const auto &v = f.submessages[0];
  EXPECT_EQ(v.pid_default_unicast_locator->port, 2000u);
  EXPECT_EQ(v.reliable, 0);
}

// Views are kept for the first 64 entity submessages; the rest are still
// read, so a datagram packed with many samples is not dropped.
TEST_F(RtpsRead, SixtyFourViewsAndEverySubmessageRead) {
  const struct {
    int entities;
    bool info_after;
    int result;
    int views;
  } cases[] = {{64, false, 0, 64}, {64, true, 0, 64}, {65, false, 0, 64}, {63, true, 0, 63}, {100, true, 0, 64}};
  // With 65 or 100 entities the parse still returns 0 and keeps 64 views. The extra submessages
  // land in a discarded overflow view, and a trailing INFO_TS changes nothing.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.entities << " " << c.info_after);
    builder m;
    m.header();
    for (int i = 0; i < c.entities; ++i) m.heartbeat(0, 0x00000102, 1, i, static_cast<uint32_t>(i));
    if (c.info_after) m.info_ts(0, 0);
    EXPECT_EQ(parse(f, m.b, false), c.result);
    EXPECT_EQ(f.submessage_count, c.views);
    // Heartbeat i carries count i, so the last kept view holds views-1. This shows the overflow
    // view never overwrote a kept one.
    EXPECT_EQ(f.submessages[c.views - 1].count, static_cast<uint32_t>(c.views - 1));
    // The cursor at the message end shows that every submessage was walked, not just those with
    // views.
    EXPECT_EQ(f.cursor, m.b.data() + m.b.size());
  }
}

// Past the 64th view the last writer and the INFO_DST still count, and a
// malformed submessage still fails the parse.
TEST_F(RtpsRead, PastSixtyFourViewsWriterAndDestinationStillRead) {
  const struct {
    const char *name;
    bool truncated_last;
    int result;
  } cases[] = {{"well formed", false, 0}, {"last heartbeat cut short", true, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    builder m;
    m.header();
    // 80 heartbeats already fill the 64 views. The INFO_DST and every later heartbeat are read
    // only through the overflow view.
    for (int i = 0; i < 80; ++i) m.heartbeat(0, 0x00000102, 1, i, static_cast<uint32_t>(i));
    m.info_dst(PREFIX2);
    for (int i = 0; i < 19; ++i) m.heartbeat(0, 0x00000202, 1, i, static_cast<uint32_t>(i));
    if (c.truncated_last) {
      // A full heartbeat takes 32 bytes, 4 of header and 28 of body. Dropping 8 leaves 24, so its
      // length's low byte is at size-22. Setting it to 20 makes the body end at the message end,
      // short of the 28 bytes rtps_read_entity needs.
      m.b.resize(m.b.size() - 8);
      m.b[m.b.size() - 22] = 20;  // the last heartbeat's length: 8 bytes short of its fields
    } else {
      m.heartbeat(0, 0x00000302, 1, 1, 1);
    }
    EXPECT_EQ(parse(f, m.b, false), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(f.submessage_count, 64);
    // Both the writer and the INFO_DST come from beyond the 64th view.
    EXPECT_EQ(f.writer_id, 0x00000302u);
    ASSERT_NE(f.dst_prefix, nullptr);
    EXPECT_EQ(memcmp(f.dst_prefix, PREFIX2, 12), 0);
  }
}

// Cyclone DDS packs several of its participants' messages into one
// datagram, each after the first behind an INFO_SRC naming its own: each
// submessage is read as its own participant's, and the last writer is
// named with its participant's prefix (a reader's acknowledgement names
// the writer's participant by its INFO_DST).
TEST_F(RtpsRead, EachSubmessageKnowsItsSourceAndTheLastWriterItsParticipant) {
  // A third prefix, distinct from both PREFIX and PREFIX2.
  constexpr uint8_t P3[12] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  const auto sample = [](builder &m) { m.user_data(0, 0x00000102, 1, {1, 2, 3, 4}); };
  const auto ack = [](builder &m) { m.acknack(0x00000107, 0x00000102, 1, 0, {}, 1); };
  // Each view's src_prefix is the prefix of the last INFO_SRC, or the header's. writer_prefix
  // follows the last entity submessage. For ACKNACK it is the INFO_DST addressee in force, which
  // is null when there is none.
  const struct {
    const char *name;
    std::function<void(builder &)> body;
    std::vector<const uint8_t *> sources;  // of each view
    const uint8_t *writer_prefix;
  } cases[] = {
      {"the header's", [&](builder &m) { sample(m); }, {PREFIX}, PREFIX},
      {"behind an INFO_SRC",
       [&](builder &m) {
         sample(m);
         m.info_src(PREFIX2).heartbeat(0, 0x00000102, 1, 1, 1);
       },
       {PREFIX, PREFIX2},
       PREFIX2},
      {"behind a second INFO_SRC",
       [&](builder &m) {
         m.info_src(PREFIX2);
         sample(m);
         // An INFO_TS between the INFO_SRC and the sample leaves the source in force.
         m.info_src(P3).info_ts(1, 2);
         sample(m);
       },
       {PREFIX2, P3},
       P3},
      {"back to the header's",
       [&](builder &m) {
         m.info_src(PREFIX2);
         sample(m);
         // The expected sources are compared by content. Naming the header's prefix again
         // therefore matches PREFIX, even though the pointer lies inside the INFO_SRC.
         m.info_src(PREFIX);
         sample(m);
       },
       {PREFIX2, PREFIX},
       PREFIX},
      {"an acknowledgement behind an INFO_SRC answers its addressee",
       [&](builder &m) {
         m.info_src(PREFIX2).info_dst(P3);
         ack(m);
       },
       {PREFIX2},
       P3},
      {"an acknowledgement addressed to no one", [&](builder &m) { ack(m); }, {PREFIX}, nullptr},
      {"an acknowledgement after an INFO_DST of zeros",
       [&](builder &m) {
         m.info_dst(RTPS_GUIDPREFIX_NIL);
         ack(m);
       },
       {PREFIX},
       nullptr},
      {"a sample after an acknowledgement",
       [&](builder &m) {
         // After the acknowledgement, a sample behind an INFO_SRC is the last entity, so its
         // source, not the addressee P3, names the writer.
         m.info_dst(P3);
         ack(m);
         m.info_src(PREFIX2);
         sample(m);
       },
       {PREFIX, PREFIX2},
       PREFIX2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    builder m;
    m.header();
    c.body(m);
    ASSERT_EQ(parse(f, m.b, false), 0);
    // Each case must keep exactly one view per entity submessage.
    ASSERT_EQ(f.submessage_count, c.sources.size());
    for (size_t i = 0; i < c.sources.size(); i++) {
      ASSERT_NE(f.submessages[i].src_prefix, nullptr) << "view " << i;
      EXPECT_EQ(bytes(f.submessages[i].src_prefix, f.submessages[i].src_prefix + 12),
                bytes(c.sources[i], c.sources[i] + 12))
          << "view " << i;
    }
    if (c.writer_prefix == nullptr) {
      EXPECT_EQ(f.writer_prefix, nullptr);
      continue;
    }
    ASSERT_NE(f.writer_prefix, nullptr);
    EXPECT_EQ(bytes(f.writer_prefix, f.writer_prefix + 12), bytes(c.writer_prefix, c.writer_prefix + 12));
  }
}

// Past the views' room the last writer's participant is still read.
TEST_F(RtpsRead, PastSixtyFourViewsTheLastWritersParticipantStillRead) {
  builder m;
  m.header();
  // These 70 heartbeats overflow the views. The INFO_SRC still moves the source in force, so the
  // overflow view's src_prefix becomes the writer_prefix.
  for (int i = 0; i < 70; ++i) m.heartbeat(0, 0x00000102, 1, i, static_cast<uint32_t>(i));
  m.info_src(PREFIX2).heartbeat(0, 0x00000202, 1, 1, 1);
  ASSERT_EQ(parse(f, m.b, false), 0);
  EXPECT_EQ(f.submessage_count, 64);
  EXPECT_EQ(f.writer_id, 0x00000202u);
  ASSERT_NE(f.writer_prefix, nullptr);
  EXPECT_EQ(memcmp(f.writer_prefix, PREFIX2, 12), 0);
}

TEST_F(RtpsRead, LastWriterUnknownFails) {
  builder m;
  // The ACKNACK names writer 0 and comes last, so it overwrites 0x102 in ctx->writer_id and the
  // parse returns -1.
  m.header().heartbeat(0, 0x00000102, 1, 1, 1).acknack(0x00000107, 0, 1, 0, {}, 1);
  EXPECT_EQ(parse(f, m.b, false), -1);
}

// Malformed messages: each must fail without leaving the message (ASan
// watches the reads; every case uses its own exactly sized buffer).
TEST_F(RtpsRead, MalformedInputFails) {
  auto spdp_truncated_payload = [] {
    builder m;
    m.header();
    size_t at = m.data_begin(RTPS_FLAG_Q | RTPS_FLAG_D, 0, RTPS_ENTITYID_SPDP_WRITER, 1);
    // Only 2 bytes follow the sentinel. D needs 4 for the payload header, and since the DATA is
    // last, remaining measures to the message end.
    m.param(RTPS_PID_KEY_HASH, bytes(16, 1)).sentinel().u8(0).u8(3);  // 2 bytes of payload header
    m.close(at);
    return m.b;
  };
  auto lying_length = [] {
    builder m;
    m.header().heartbeat(0, 0x102, 1, 1, 1);
    // The heartbeat header starts at 20, with its length in bytes 22 and 23, little-endian. 0xff
    // in the low byte makes it 255, well past the 28 bytes left.
    m.b[22] = 0xff;  // octetsToNextHeader 0x00ff past the end
    return m.b;
  };
  auto short_data = [] {
    builder m;
    m.header();
    size_t at = m.open(RTPS_DATA, 0);
    // extraFlags, octetsToInlineQos, the two entity ids and 4 more bytes make 16 of the 20 bytes
    // DATA needs.
    m.u16(0).u16(16).entity(0).entity(0x102).u32(0).close(at);  // 16-byte DATA body at the end
    return m.b;
  };
  auto huge_num_bits = [] {
    builder m;
    // Counted in 64 bits, (4294967295+31)/32 = 134217728 words, far beyond the body. In 32 bits
    // the sum would wrap to 30 and give zero words.
    m.header().acknack(0x107, 0x102, 1, 0xffffffffu, {1, 2}, 3);
    return m.b;
  };
  auto short_data_frag = [] {
    builder m;
    m.header();
    size_t at = m.open(RTPS_DATA_FRAG, 0);
    // 24 bytes are written where DATA_FRAG needs 32.
    m.u16(0).u16(28).entity(0).entity(0x102).sn(1).u32(1).close(at);  // 24 of 32 fixed bytes
    return m.b;
  };
  auto short_info_dst = [] {
    builder m;
    m.header().heartbeat(0, 0x102, 1, 1, 1);
    size_t at = m.open(RTPS_INFO_DST, 0);
    // The INFO_DST check measures to the message end. Placed last with an 8-byte body, it sees 8 <
    // 12.
    m.raw(PREFIX2, 8).close(at);
    return m.b;
  };
  const struct {
    const char *name;
    bytes msg;
  } cases[] = {
      {"payload header cut", spdp_truncated_payload()},
      {"length past end", lying_length()},
      {"DATA under 20 bytes", short_data()},
      {"numBits past end", huge_num_bits()},
      {"DATA_FRAG under 32 bytes", short_data_frag()},
      {"INFO_DST under 12 bytes", short_info_dst()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an exact-size heap copy, so a read past the end leaves the allocation where
    // ASan can catch it.
    auto *copy = new uint8_t[c.msg.size()];
    memcpy(copy, c.msg.data(), c.msg.size());
    EXPECT_EQ(rtps_read_message(rtps_init_read_context(&f, copy, static_cast<int64_t>(c.msg.size())), false, 0), -1);
    delete[] copy;
  }
}

TEST_F(RtpsRead, TrailingBytesFail) {
  for (int extra = 1; extra <= 3; ++extra) {
    SCOPED_TRACE(extra);
    builder m;
    m.header().heartbeat(0, 0x102, 1, 1, 1);
    // One to three stray bytes are less than a 4-byte submessage header. The full parse fails on
    // rest < 2 or rest < 4.
    for (int i = 0; i < extra; ++i) m.u8(0x09);
    EXPECT_EQ(parse(f, m.b, false), -1);
    EXPECT_EQ(parse(q, m.b, true), 0);  // the scan stops before the tail
  }
}

// Every prefix of a rich message, parsed from a buffer of exactly that size.
TEST_F(RtpsRead, EveryTruncationStaysInBounds) {
  builder m;
  m.header();
  // The header just written is replaced. The message is the SPDP message, then the SEDP
  // submessages without their 20-byte header, then the endpoint submessages added below.
  m.b = spdp_message(true);
  bytes rest = sedp_message(true);
  m.b.insert(m.b.end(), rest.begin() + 20, rest.end());
  m.acknack(0x107, 0x102, 1, 40, {1, 2}, 3).nack_frag(0x107, 0x102, 1, 1, 3, {7}, 1);
  m.data_frag(0, 0x102, 1, 1, 1, 8, 8, true, bytes(8, 1));
  std::vector<size_t> boundaries;  // a cut between submessages may parse
  // Walks the little-endian octetsToNextHeader fields from offset 20, stepping 4 plus each length.
  for (size_t at = 20; at < m.b.size(); at += 4 + (m.b[at + 2] | (m.b[at + 3] << 8))) boundaries.push_back(at);
  for (size_t n = 0; n <= m.b.size(); ++n) {
    auto *copy = new uint8_t[n + 1];
    memcpy(copy, m.b.data(), n);
    const int fr = rtps_read_message(rtps_init_read_context(&f, copy, static_cast<int64_t>(n)), false, 0);
    const bool boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    // The whole message must parse and any mid-submessage cut must fail. A cut at a boundary may
    // go either way, depending on which writer comes last.
    if (n == m.b.size()) {
      EXPECT_EQ(fr, 0);
    } else if (!boundary) {
      EXPECT_EQ(fr, -1) << n;
    }
    (void)rtps_read_message(rtps_init_read_context(&q, copy, static_cast<int64_t>(n)), true, 0);
    delete[] copy;
  }
}

TEST_F(RtpsRead, LyingStringAndShortParametersAreNotRecorded) {
  builder m;
  m.header();
  size_t at = m.data_begin(RTPS_FLAG_D, 0, RTPS_ENTITYID_SEDP_PUB_WRITER, 1);
  m.pl_header();
  // n = 100 exceeds the 4 bytes after the count, so rtps_string_fits refuses it.
  m.u16(RTPS_PID_TOPIC_NAME).u16(8).u32(100).raw({'a', 'b', 'c', 0});  // length beyond the value
  // n = 4 fits, but value[7] is 'd' rather than NUL.
  m.u16(RTPS_PID_TYPE_NAME).u16(8).u32(4).raw({'a', 'b', 'c', 'd'});   // no NUL
  // The plen values 8, 4 and 8 fall under the 24, 8 and 16 bytes that a locator, a lease duration
  // and a key hash need.
  m.u16(RTPS_PID_DEFAULT_UNICAST_LOCATOR).u16(8).u32(1).u32(2);        // too short for a locator
  m.u16(RTPS_PID_PARTICIPANT_LEASE_DURATION).u16(4).u32(1);
  m.u16(RTPS_PID_KEY_HASH).u16(8).u32(0).u32(0);
  m.sentinel().close(at);
  ASSERT_EQ(parse(f, m.b, false), 0);
  const auto &v = f.submessages[0];
  EXPECT_EQ(v.pid_topic_name, nullptr);
  EXPECT_EQ(v.pid_type_name, nullptr);
  EXPECT_EQ(v.pid_default_unicast_locator, nullptr);
  EXPECT_EQ(v.pid_lease_duration, nullptr);
  EXPECT_EQ(v.pid_key_hash, nullptr);
}

TEST(RtpsParameterList, LoadWithoutCopy) {
  builder l;
  // RELIABILITY takes 8 bytes at offset 0, the "t" string 12 at 8, and the sentinel 4 at 20. The
  // word after the sentinel is never reached.
  l.param_u32(RTPS_PID_RELIABILITY, 2).param_string(RTPS_PID_TOPIC_NAME, "t").sentinel().u32(0xdeadbeef);
  const uint8_t *out[8] = {};
  const auto n = static_cast<int64_t>(l.b.size());
  EXPECT_EQ(rtps_load_parameterlist(l.b.data(), n, out, 8, false), 3);
  EXPECT_EQ(out[0], l.b.data());
  EXPECT_EQ(out[1], l.b.data() + 8);
  EXPECT_EQ(out[2], l.b.data() + 20);
  // max caps the count: two entries, with the sentinel unread.
  EXPECT_EQ(rtps_load_parameterlist(l.b.data(), n, out, 2, false), 2);
  EXPECT_EQ(rtps_load_parameterlist(l.b.data(), n, out, 0, false), 0);
  // Length 20 ends just before the sentinel. The loop stops at the end and returns the 2 complete
  // entries.
  EXPECT_EQ(rtps_load_parameterlist(l.b.data(), 20, out, 8, false), 2);  // ends without a sentinel
  // The second entry needs 12 bytes from offset 8, but only 6 remain.
  EXPECT_EQ(rtps_load_parameterlist(l.b.data(), 14, out, 8, false), -1);  // second entry cut
}

TEST(RtpsParameterList, LoadWithCopy) {
  builder l;
  l.param_u32(RTPS_PID_RELIABILITY, 2).sentinel();
  const uint8_t *out[4] = {};
  // The sentinel counts and is copied too. Each copy is a separate arch_memdup that the caller
  // frees.
  ASSERT_EQ(rtps_load_parameterlist(l.b.data(), static_cast<int64_t>(l.b.size()), out, 4, true), 2);
  EXPECT_NE(out[0], l.b.data());
  EXPECT_EQ(0, memcmp(out[0], l.b.data(), 8));
  EXPECT_EQ(0, memcmp(out[1], l.b.data() + 8, 4));
  for (int i = 0; i < 2; ++i) arch_free(const_cast<uint8_t *>(out[i]));
  // A cut entry frees the copies already made (LeakSanitizer checks).
  EXPECT_EQ(rtps_load_parameterlist(l.b.data(), 10, out, 4, true), -1);
}

TEST(RtpsDataFrag, LoadsInlineQosAndPayload) {
  builder m;
  m.data_frag(0, 0x102, 1, 1, 1, 8, 8, true, bytes(8, 0x77));
  const uint8_t *out[4] = {};
  const uint8_t *payload = nullptr;
  // Starting at n = 1, entries are appended after out[0], which stays untouched.
  int64_t n = 1;
  ASSERT_EQ(rtps_load_DATA_FRAG(m.b.data(), out, 4, &n, &payload), 1);
  EXPECT_EQ(n, 3);
  // The submessage starts at 0 here, so inline QoS begins at 4+32 = 36. The 20-byte key-hash
  // parameter puts the sentinel at 56 and the payload after it at 60.
  EXPECT_EQ(out[1], m.b.data() + 36);
  EXPECT_EQ(out[2], m.b.data() + 56);
  EXPECT_EQ(payload, m.b.data() + 60);
  n = 0;
  // With max 1 only the first entry is stored, but the walk goes on to the sentinel to find the
  // payload.
  ASSERT_EQ(rtps_load_DATA_FRAG(m.b.data(), out, 1, &n, &payload), 1);  // walks on past max
  EXPECT_EQ(n, 1);
  EXPECT_EQ(payload, m.b.data() + 60);

  builder plain;
  plain.data_frag(0, 0x102, 1, 1, 1, 8, 8, false, bytes(8, 0x77));
  n = 0;
  ASSERT_EQ(rtps_load_DATA_FRAG(plain.b.data(), out, 4, &n, &payload), 1);
  // Without Q the payload follows the fixed fields, and n is never touched.
  EXPECT_EQ(payload, plain.b.data() + 36);
  EXPECT_EQ(n, 0);

  // A short last fragment: 4 bytes of data, or none, after the fixed fields.
  for (size_t data_len : {4, 0}) {
    SCOPED_TRACE(data_len);
    builder tail;
    tail.data_frag(0, 0x102, 1, 2, 1, 300, 304, false, bytes(data_len, 0x66));
    payload = nullptr;
    // Only the 32 fixed bytes are required, so a body with 4 or 0 data bytes is accepted.
    ASSERT_EQ(rtps_load_DATA_FRAG(tail.b.data(), out, 4, &n, &payload), 1);
    EXPECT_EQ(payload, tail.b.data() + 36);
  }
}

TEST(RtpsDataFrag, RefusesWhatIsNotAWholeDataFrag) {
  builder no_sentinel;
  {
    size_t at = no_sentinel.open(RTPS_DATA_FRAG, RTPS_FLAG_Q);
    no_sentinel.u16(0).u16(28).entity(0).entity(0x102).sn(1).u32(1).u16(1).u16(8).u32(8);
    // A parameter of 4+40 bytes runs past the body end, so size > end-p returns 0.
    no_sentinel.param(RTPS_PID_KEY_HASH, bytes(16, 1)).u16(0x2000).u16(40);  // runs past the submessage
    no_sentinel.close(at);
  }
  builder short_one;  // a body of 28 bytes: the fixed fields cut
  {
    size_t at = short_one.open(RTPS_DATA_FRAG, 0);
    // The body stops after fragmentSize, 28 of the 32 fixed bytes.
    short_one.u16(0).u16(28).entity(0).entity(0x102).sn(1).u32(1).u16(1).u16(8);
    short_one.close(at);
  }
  builder be;
  be.le = false;
  be.data_frag(0, 0x102, 1, 1, 1, 8, 8, false, bytes(8, 0));
  builder hb;
  hb.heartbeat(0, 0x102, 1, 1, 1).u32(0).u32(0).u32(0).u32(0);
  for (const bytes *b : {&no_sentinel.b, &short_one.b, &be.b, &hb.b}) {
    const uint8_t *out[4] = {};
    const uint8_t *payload = nullptr;
    int64_t n = 0;
    // Each buffer is refused in turn: no sentinel, fixed fields cut, no E flag, wrong submessage
    // id.
    EXPECT_EQ(rtps_load_DATA_FRAG(b->data(), out, 4, &n, &payload), 0);
    // On refusal, payload is left as it was.
    EXPECT_EQ(payload, nullptr);
  }
}

TEST(RtpsGuidText, HexOfPrefixAndGuid) {
  uint8_t guid[16];
  memcpy(guid, PREFIX, 12);
  memcpy(guid + 12, "\x00\x00\x01\xc1", 4);
  EXPECT_STREQ(rtps_guid_to_str(guid, 16), "01105b7aa1b2c3d400000001000001c1");
  EXPECT_STREQ(rtps_guid_to_str(PREFIX2, 12), "0f0102030405060708090a0b");
  // n = 8 is neither 12 nor 16, so the thread-local buffer returns unchanged, still holding the
  // previous call's text.
  EXPECT_STREQ(rtps_guid_to_str(guid, 8), "0f0102030405060708090a0b");
}

TEST(RtpsWireTime, ToNanoseconds) {
  // The fraction becomes (f*1e9 + 2^31)>>32, rounded to nearest. 0x80000000 gives 500000000, 4
  // gives 1, and 1 gives 0. seconds -1 or fraction 0xffffffff read as 0, but -2 seconds still
  // converts.
  const struct {
    rtps_wiretime t;
    int64_t ns;
  } cases[] = {
      {{1, 0x80000000u}, 1500000000}, {{0, 4}, 1},          {{0, 1}, 0},
      {{-1, 0xffffffffu}, 0},         {{0x7fffffff, 0xffffffffu}, 0}, {{-1, 5}, 0},
      {{2, 0xffffffffu}, 0},          {{-2, 0}, -2000000000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.t.seconds << "/" << c.t.fraction);
    EXPECT_EQ(rtps_wiretime_to_time(&c.t), c.ns);
  }
  EXPECT_EQ(rtps_wiretime_to_time(nullptr), 0);
}

TEST(RtpsWireTime, FromNanosecondsRoundsUpAndRoundTrips) {
  // The fraction is the remainder times 2^32 over 1e9, rounded up. 1 ns gives ceil(4.29) = 5, and
  // 999999999 gives 4294967292, which is 0xfffffffc.
  const struct {
    uint64_t ns;
    int32_t s;
    uint32_t f;
  } cases[] = {{1500000000, 1, 0x80000000u}, {1, 0, 5}, {999999999, 0, 0xfffffffcu}, {86400000000000, 86400, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ns);
    rtps_wiretime t;
    EXPECT_EQ(rtps_time_to_wiretime(c.ns, &t), &t);
    EXPECT_EQ(t.seconds, c.s);
    EXPECT_EQ(t.fraction, c.f);
  }
  for (uint64_t ns : {0ull, 1ull, 7ull, 123456789ull, 999999999ull, 1700000000123456789ull % (1ull << 61)}) {
    // seconds is stored as int32, so values of 2^31 seconds or more cannot round-trip.
    if (ns / 1000000000 >= (1ull << 31)) continue;
    // Rounding up and then to nearest recovers the nanoseconds. For 1 ns, fraction 5 gives
    // (5e9+2^31)>>32 = 1.
    EXPECT_EQ(rtps_wiretime_to_time(rtps_time_to_wiretime(ns, nullptr)), static_cast<int64_t>(ns)) << ns;
  }
}

}  // namespace
