// Parts by addressee and source: messages built from numbered submessages,
// and for each the parts expected, as lists of those submessages behind the
// header (a leading -k: behind a header naming src(k)'s source).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rtps/rtps.h"
#include "rtps/rtps_test_util.h"

using namespace rtps_test;

namespace {

constexpr uint8_t A[12] = {0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0xa, 0x1};
constexpr uint8_t B[12] = {0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0xb, 0x1};
constexpr uint8_t C[12] = {0xc, 0xc, 0xc, 0xc, 0xc, 0xc, 0xc, 0xc, 0xc, 0xc, 0xc, 0x1};

using piece = std::function<void(builder &)>;

piece dst(const uint8_t *p) {
  return [p](builder &m) { m.info_dst(p); };
}
piece ts(int32_t s) {
  return [s](builder &m) { m.info_ts(s, 0); };
}
// INFO_TS with the invalidate flag: no time from here on, and no body.
piece ts_invalid() {
  return [](builder &m) { m.close(m.open(RTPS_INFO_TS, 0x02)); };
}
void src_prefix(uint8_t last, uint8_t (&p)[12]) {
  for (uint8_t &b : p) b = 7;
  p[11] = last;
}
piece src(uint8_t last) {
  return [last](builder &m) {
    size_t at = m.open(RTPS_INFO_SRC, 0);
    uint8_t p[12];
    src_prefix(last, p);
    m.u32(0).raw({2, 1, 1, 0x10}).raw(p, 12).close(at);
  };
}
// An INFO_SRC repeating the header's source, with a reserved word of its
// own (the routers' relay mark is one).
piece src_same() {
  return [](builder &m) {
    size_t at = m.open(RTPS_INFO_SRC, 0);
    m.u32(0x565a5201).raw({2, 1, 1, 0x10}).raw(PREFIX, 12).close(at);
  };
}
piece reply(uint32_t port) {
  return [port](builder &m) {
    size_t at = m.open(RTPS_INFO_REPLY, 0);
    m.u32(1).u32(1).u32(port);
    for (int i = 0; i < 16; i++) m.u8(static_cast<uint8_t>(i == 15 ? 9 : 0));
    m.close(at);
  };
}
piece sample(int64_t sn) {
  return [sn](builder &m) { m.user_data(0x00000107, 0x00000102, sn, {1, 2, 3, 4}); };
}
piece ack(int64_t base) {
  return [base](builder &m) { m.acknack(0x00000107, 0x00000102, base, 0, {}, 1); };
}
piece beat(int64_t last) {
  return [last](builder &m) { m.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, last, 1); };
}
// The same submessage in big-endian order.
piece big(piece p) {
  return [p](builder &m) {
    m.le = false;
    p(m);
    m.le = true;
  };
}

bytes build(const std::vector<piece> &pieces, const std::vector<int> &which) {
  builder m;
  uint8_t p[12];
  if (!which.empty() && which[0] < 0) {
    src_prefix(static_cast<uint8_t>(-which[0]), p);
    m.header(p);
  } else {
    m.header();
  }
  for (int i : which)
    if (i >= 0) pieces[static_cast<size_t>(i)](m);
  return m.b;
}

struct Row {
  std::string name;
  std::vector<piece> pieces;
  int dst_runs, runs;  // of the whole message
  bool by_source;
  std::vector<std::vector<int>> parts;
};

std::vector<Row> rows() {
  const piece z = dst(RTPS_GUIDPREFIX_NIL);
  return {
      {"one addressee", {dst(A), sample(1), ack(2)}, 1, 1, false, {{0, 1, 2}}},
      {"nothing addressed", {ts(5), sample(1), beat(3)}, 1, 1, false, {{0, 1, 2}}},
      {"two addressees share the time before them", {ts(5), dst(A), ack(1), dst(B), beat(2)}, 2, 2, false,
       {{0, 1, 2}, {0, 3, 4}}},
      // Each part takes the time in force where it starts; one that changes
      // inside a part stays in it, big-endian as it came.
      {"three addressees, time changing between them",
       {dst(A), ts(1), sample(1), dst(B), sample(2), big(ts(2)), dst(C), big(ack(3))}, 3, 3, false,
       {{0, 1, 2}, {1, 3, 4, 5}, {5, 6, 7}}},
      // Zeros address no one: that part goes where an unaddressed message goes.
      {"unaddressed lead, an addressee, then zeros", {sample(1), dst(A), ack(1), z, beat(4)}, 3, 3, false,
       {{0}, {1, 2}, {3, 4}}},
      {"zeros then nothing addressed again", {z, sample(1), dst(A), ack(1), z, sample(2)}, 3, 3, false,
       {{0, 1}, {2, 3}, {4, 5}}},
      // Replayed in message order: the time before INFO_SRC is cleared by it
      // in the part as in the whole.
      {"source, reply locators and time in their order",
       {ts(3), src(1), reply(7411), dst(A), sample(1), ts_invalid(), dst(B), sample(2)}, 2, 2, false,
       {{0, 1, 2, 3, 4, 5}, {1, 2, 5, 6, 7}}},
      {"the same by source: the header names it",
       {ts(3), src(1), reply(7411), dst(A), sample(1), ts_invalid(), dst(B), sample(2)}, 2, 2, true,
       {{-1, 0, 1, 2, 3, 4, 5}, {-1, 1, 2, 5, 6, 7}}},
      {"the latest source of several",
       {src(1), dst(A), sample(1), src(2), dst(B), sample(2), dst(A), sample(3)}, 3, 3, false,
       {{0, 1, 2, 3}, {3, 4, 5}, {3, 6, 7}}},
      {"the latest source of several, by source",
       {src(1), dst(A), sample(1), src(2), dst(B), sample(2), dst(A), sample(3)}, 3, 3, true,
       {{-1, 0, 1, 2}, {-2, 3, 4, 5}, {-2, 3, 6, 7}}},
      // Cyclone DDS packs its participants' messages, each behind an
      // INFO_SRC naming its own: by source, each part is its participant's.
      {"sources packed into one datagram, unaddressed", {sample(1), src(2), ts(4), sample(2), src(3), sample(3)}, 1,
       3, true, {{0}, {-2, 1, 2, 3}, {-3, 1, 2, 4, 5}}},
      {"the same by addressee: whole", {sample(1), src(2), ts(4), sample(2), src(3), sample(3)}, 1, 3, false,
       {{0, 1, 2, 3, 4, 5}}},
      {"packed sources to one addressee",
       {dst(A), ts(1), sample(1), src(2), ts(2), sample(2), src(3), sample(3)}, 1, 3, true,
       {{0, 1, 2}, {-2, 0, 1, 3, 4, 5}, {-3, 0, 3, 4, 6, 7}}},
      {"a new source keeps the addressee in force", {dst(A), sample(1), src(2), sample(2), dst(A), sample(3)}, 1, 2,
       true, {{0, 1}, {-2, 0, 2, 3, 4, 5}}},
      {"a source repeating the header's does not cut", {src_same(), sample(1), src_same(), dst(A), ack(2)}, 2, 2,
       true, {{0, 1, 2}, {2, 3, 4}}},
      // An INFO_DST with nothing of its own is left out: repeats of one
      // addressee do not split, a superseded or trailing one is dropped.
      {"repeated, superseded and trailing INFO_DSTs", {dst(A), dst(B), sample(1), dst(B), sample(2), dst(C)}, 1, 1,
       false, {{1, 2, 3, 4}}},
      {"superseded between parts", {dst(A), sample(1), dst(C), ts(4), dst(B), sample(2), dst(C)}, 2, 2, false,
       {{0, 1}, {3, 4, 5}}},
  };
}

TEST(RtpsSplit, PartsByAddresseeAndSource) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    std::vector<int> all;
    for (size_t i = 0; i < row.pieces.size(); i++) all.push_back(static_cast<int>(i));
    const bytes whole = build(row.pieces, all);
    rtps_read_context ctx;
    const auto n = static_cast<int64_t>(whole.size());
    bytes fitted_whole = whole;  // the full parse reads little-endian only
    ASSERT_EQ(rtps_fit_endianness(fitted_whole.data(), n), 0);
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&ctx, fitted_whole.data(), n), false, n), 0);
    EXPECT_EQ(ctx.dst_runs, row.dst_runs);
    EXPECT_EQ(ctx.runs, row.runs);

    rtps_split split;
    rtps_split_init(&split, whole.data(), n, row.by_source);
    std::vector<bytes> got;
    bytes out(whole.size());  // a part is never longer than its message
    for (int64_t len; (len = rtps_split_next(&split, out.data(), out.size())) > 0;)
      got.emplace_back(out.begin(), out.begin() + len);
    EXPECT_EQ(rtps_split_next(&split, out.data(), out.size()), 0);
    ASSERT_EQ(got.size(), row.parts.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i], build(row.pieces, row.parts[i])) << "part " << i;
      rtps_read_context part;
      const auto pn = static_cast<int64_t>(got[i].size());
      bytes fitted = got[i];
      ASSERT_EQ(rtps_fit_endianness(fitted.data(), pn), 0);
      ASSERT_EQ(rtps_read_message(rtps_init_read_context(&part, fitted.data(), pn), false, pn), 0);
      EXPECT_EQ(row.by_source ? part.runs : part.dst_runs, 1) << "part " << i;
    }
  }
}

// Cut points the caller sets (where the writers' topics change) start a
// part there: the context in force goes ahead of it, the addressee too, so
// an addressed run cut in two keeps its INFO_DST in both; a cut where a
// part starts anyway, or before any entity submessage, adds none.
TEST(RtpsSplit, CutPointsStartPartsWithTheirContext) {
  struct CutRow {
    std::string name;
    std::vector<piece> pieces;
    std::vector<int> cuts;  // the pieces a part is to start at
    bool by_source;
    std::vector<std::vector<int>> parts;
  };
  const CutRow rows[] = {
      {"one cut", {ts(5), sample(1), sample(2)}, {2}, false, {{0, 1}, {0, 2}}},
      {"a time between the runs goes with the later", {ts(5), sample(1), ts(6), beat(2)}, {2}, false,
       {{0, 1}, {0, 2, 3}}},
      {"inside an addressed run", {dst(A), ts(5), ack(1), sample(2), sample(3)}, {3, 4}, false,
       {{0, 1, 2}, {0, 1, 3}, {0, 1, 4}}},
      {"at an INFO_DST, before the first entity, and past the end", {ts(5), sample(1), dst(A), ack(2)}, {0, 1, 2, 9},
       false, {{0, 1}, {0, 2, 3}}},
      {"within a source", {sample(1), src(2), sample(2), beat(3)}, {3}, true, {{0}, {-2, 1, 2}, {-2, 1, 3}}},
  };
  for (const CutRow &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int> all;
    for (size_t i = 0; i < row.pieces.size(); i++) all.push_back(static_cast<int>(i));
    const bytes whole = build(row.pieces, all);
    std::vector<int64_t> cuts;
    for (int c : row.cuts) {
      std::vector<int> before;
      for (int i = 0; i < c && i < static_cast<int>(row.pieces.size()); i++) before.push_back(i);
      cuts.push_back(c < static_cast<int>(row.pieces.size()) ? static_cast<int64_t>(build(row.pieces, before).size())
                                                              : static_cast<int64_t>(whole.size()) + 4);
    }
    rtps_split split;
    rtps_split_init(&split, whole.data(), static_cast<int64_t>(whole.size()), row.by_source);
    rtps_split_cut_at(&split, cuts.data(), static_cast<uint16_t>(cuts.size()));
    std::vector<bytes> got;
    bytes out(whole.size() * 2);
    for (int64_t len; (len = rtps_split_next(&split, out.data(), out.size())) > 0;)
      got.emplace_back(out.begin(), out.begin() + len);
    std::vector<bytes> expected;
    for (const auto &p : row.parts) expected.push_back(build(row.pieces, p));
    EXPECT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size() && i < expected.size(); i++) EXPECT_EQ(got[i], expected[i]) << "part " << i;
  }
}

TEST(RtpsSplit, MalformedAndShortBuffers) {
  builder m;
  m.header();
  m.info_dst(A);
  m.user_data(0x00000107, 0x00000102, 1, {1, 2, 3, 4});
  m.info_dst(B);
  m.user_data(0x00000107, 0x00000102, 2, {1, 2, 3, 4});
  bytes out(m.b.size());
  rtps_split split;

  // A submessage that runs past the end.
  bytes cut(m.b.begin(), m.b.end() - 3);
  rtps_split_init(&split, cut.data(), static_cast<int64_t>(cut.size()), false);
  EXPECT_GT(rtps_split_next(&split, out.data(), out.size()), 0);
  EXPECT_EQ(rtps_split_next(&split, out.data(), out.size()), -1);

  // Shorter than a header, or no message at all.
  rtps_split_init(&split, m.b.data(), 19, false);
  EXPECT_EQ(rtps_split_next(&split, out.data(), out.size()), -1);
  rtps_split_init(&split, nullptr, 100, false);
  EXPECT_EQ(rtps_split_next(&split, out.data(), out.size()), -1);

  // A part that does not fit the buffer.
  rtps_split_init(&split, m.b.data(), static_cast<int64_t>(m.b.size()), false);
  EXPECT_EQ(rtps_split_next(&split, out.data(), 40), -1);

  // An INFO_DST too short to hold a prefix.
  builder s;
  s.header();
  s.close(s.open(RTPS_INFO_DST, 0));
  s.user_data(0x00000107, 0x00000102, 1, {});
  rtps_split_init(&split, s.b.data(), static_cast<int64_t>(s.b.size()), false);
  EXPECT_EQ(rtps_split_next(&split, out.data(), out.size()), -1);
}

}  // namespace
