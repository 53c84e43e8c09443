// Test helpers: a byte builder that writes RTPS messages in either byte
// order, hand-made discovery messages built on it, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/log_capture.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/log/wlog.h"
#include "rtps/rtps.h"

namespace rtps_test {

using bytes = std::vector<uint8_t>;

inline constexpr uint8_t PREFIX[12] = {0x01, 0x10, 0x5b, 0x7a, 0xa1, 0xb2, 0xc3, 0xd4, 0x00, 0x00, 0x00, 0x01};
inline constexpr uint8_t PREFIX2[12] = {0x0f, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};

// Appends fields in the chosen order; entity ids and octet arrays as octets.
struct builder {
  bytes b;
  bool le = true;

  builder &u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  builder &u16(uint16_t v) {
    if (le) return u8(v & 0xff).u8(v >> 8);
    return u8(v >> 8).u8(v & 0xff);
  }
  builder &u32(uint32_t v) {
    if (le) return u16(v & 0xffff).u16(v >> 16);
    return u16(v >> 16).u16(v & 0xffff);
  }
  builder &raw(const void *p, size_t n) {
    const auto *c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
  builder &raw(std::initializer_list<uint8_t> l) {
    b.insert(b.end(), l);
    return *this;
  }
  builder &entity(uint32_t id) { return u8(id >> 24).u8(id >> 16).u8(id >> 8).u8(id); }
  builder &sn(int64_t v) {
    return u32(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32)).u32(static_cast<uint32_t>(v));
  }
  builder &header(const uint8_t *prefix = PREFIX) {
    raw({'R', 'T', 'P', 'S', 2, 1, 0x01, 0x10});
    return raw(prefix, 12);
  }
  // Opens a submessage; close() writes its length in this builder's order.
  size_t open(uint8_t id, uint8_t flags) {
    size_t at = b.size();
    u8(id).u8(static_cast<uint8_t>(le ? (flags | RTPS_FLAG_E) : (flags & ~RTPS_FLAG_E))).u16(0);
    return at;
  }
  builder &close(size_t at) {
    const auto n = static_cast<uint16_t>(b.size() - at - 4);
    if (le) {
      b[at + 2] = n & 0xff;
      b[at + 3] = n >> 8;
    } else {
      b[at + 2] = n >> 8;
      b[at + 3] = n & 0xff;
    }
    return *this;
  }
  builder &param(uint16_t pid, const bytes &value) {
    u16(pid).u16(static_cast<uint16_t>(value.size()));
    return raw(value.data(), value.size());
  }
  builder &param_u32(uint16_t pid, uint32_t v) { return u16(pid).u16(4).u32(v); }
  builder &param_string(uint16_t pid, const std::string &s) {
    const auto n = static_cast<uint32_t>(s.size() + 1);
    const uint32_t padded = (n + 3) & ~3u;
    u16(pid).u16(static_cast<uint16_t>(4 + padded)).u32(n).raw(s.c_str(), n);
    for (uint32_t i = n; i < padded; ++i) u8(0);
    return *this;
  }
  builder &param_locator(uint16_t pid, int32_t kind, uint32_t port, uint32_t ipv4) {
    u16(pid).u16(24).u32(static_cast<uint32_t>(kind)).u32(port);
    for (int i = 0; i < 12; ++i) u8(0);
    return u8(ipv4 >> 24).u8(ipv4 >> 16).u8(ipv4 >> 8).u8(ipv4);
  }
  builder &param_time(uint16_t pid, int32_t s, uint32_t f) { return u16(pid).u16(8).u32(static_cast<uint32_t>(s)).u32(f); }
  builder &sentinel() { return u16(RTPS_PID_SENTINEL).u16(0); }
  builder &info_ts(int32_t s, uint32_t f) {
    size_t at = open(RTPS_INFO_TS, 0);
    return u32(static_cast<uint32_t>(s)).u32(f).close(at);
  }
  builder &info_dst(const uint8_t *prefix) {
    size_t at = open(RTPS_INFO_DST, 0);
    return raw(prefix, 12).close(at);
  }
  // The source of what follows, as Cyclone DDS names each of its
  // participants whose messages it packs into one datagram.
  builder &info_src(const uint8_t *prefix) {
    size_t at = open(RTPS_INFO_SRC, 0);
    return u32(0).raw({2, 1, 0x01, 0x10}).raw(prefix, 12).close(at);
  }
  builder &heartbeat(uint32_t rd, uint32_t wr, int64_t first, int64_t last, uint32_t count) {
    size_t at = open(RTPS_HEARTBEAT, 0);
    return entity(rd).entity(wr).sn(first).sn(last).u32(count).close(at);
  }
  builder &acknack(uint32_t rd, uint32_t wr, int64_t base, uint32_t bits, std::initializer_list<uint32_t> words,
                   uint32_t count) {
    size_t at = open(RTPS_ACKNACK, 0);
    entity(rd).entity(wr).sn(base).u32(bits);
    for (uint32_t w : words) u32(w);
    return u32(count).close(at);
  }
  builder &gap(uint32_t rd, uint32_t wr, int64_t start, int64_t base, uint32_t bits,
               std::initializer_list<uint32_t> words) {
    size_t at = open(RTPS_GAP, 0);
    entity(rd).entity(wr).sn(start).sn(base).u32(bits);
    for (uint32_t w : words) u32(w);
    return close(at);
  }
  builder &nack_frag(uint32_t rd, uint32_t wr, int64_t sn_, uint32_t base, uint32_t bits,
                     std::initializer_list<uint32_t> words, uint32_t count) {
    size_t at = open(RTPS_NACK_FRAG, 0);
    entity(rd).entity(wr).sn(sn_).u32(base).u32(bits);
    for (uint32_t w : words) u32(w);
    return u32(count).close(at);
  }
  builder &heartbeat_frag(uint32_t rd, uint32_t wr, int64_t sn_, uint32_t last, uint32_t count) {
    size_t at = open(RTPS_HEARTBEAT_FRAG, 0);
    return entity(rd).entity(wr).sn(sn_).u32(last).u32(count).close(at);
  }
  // DATA without inline QoS carrying raw user bytes (CDR in this builder's order).
  builder &user_data(uint32_t rd, uint32_t wr, int64_t sn_, const bytes &payload) {
    size_t at = open(RTPS_DATA, RTPS_FLAG_D);
    u16(0).u16(16).entity(rd).entity(wr).sn(sn_);
    raw({0x00, static_cast<uint8_t>(le ? 0x01 : 0x00), 0, 0}).raw(payload.data(), payload.size());
    return close(at);
  }
  // Starts a DATA header; the caller adds lists and then calls close().
  size_t data_begin(uint8_t flags, uint32_t rd, uint32_t wr, int64_t sn_) {
    size_t at = open(RTPS_DATA, flags);
    u16(0).u16(16).entity(rd).entity(wr).sn(sn_);
    return at;
  }
  builder &pl_header() { return raw({0x00, static_cast<uint8_t>(le ? 0x03 : 0x02), 0x00, 0x00}); }
  builder &data_frag(uint32_t rd, uint32_t wr, int64_t sn_, uint32_t first, uint16_t in_sub, uint16_t frag_size,
                     uint32_t sample_size, bool inline_qos, const bytes &fragment) {
    size_t at = open(RTPS_DATA_FRAG, inline_qos ? RTPS_FLAG_Q : 0);
    u16(0).u16(28).entity(rd).entity(wr).sn(sn_).u32(first).u16(in_sub).u16(frag_size).u32(sample_size);
    if (inline_qos) {
      param(RTPS_PID_KEY_HASH, bytes(16, 0xab));
      sentinel();
    }
    return raw(fragment.data(), fragment.size()).close(at);
  }
};

// A participant announcement: key hash and status info in the inline QoS,
// lease and the four locator kinds in the payload.
inline bytes spdp_message(bool le, bool with_status = true) {
  builder m;
  m.le = le;
  m.header();
  m.info_ts(1700000000, 0x80000000u);
  size_t at = m.data_begin(RTPS_FLAG_Q | RTPS_FLAG_D, RTPS_ENTITYID_UNKNOWN, RTPS_ENTITYID_SPDP_WRITER, 1);
  bytes kh(PREFIX, PREFIX + 12);
  kh.insert(kh.end(), {0, 0, 1, 0xc1});
  m.param(RTPS_PID_KEY_HASH, kh);
  if (with_status) m.param(RTPS_PID_STATUS_INFO, {0, 0, 0, 0});
  m.sentinel();
  m.pl_header();
  m.param(RTPS_PID_PROTOCOL_VERSION, {2, 1, 0, 0});
  m.param(RTPS_PID_VENDORID, {1, 0x10, 0, 0});
  m.param_locator(RTPS_PID_METATRAFFIC_MULTICAST_LOCATOR, 1, 7400, 0xefff0001);
  m.param_locator(RTPS_PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7410, 0x0a65000b);
  m.param_locator(RTPS_PID_DEFAULT_MULTICAST_LOCATOR, 1, 7401, 0xefff0001);
  m.param_locator(RTPS_PID_DEFAULT_UNICAST_LOCATOR, 1, 7411, 0x0a65000b);
  m.param_time(RTPS_PID_PARTICIPANT_LEASE_DURATION, 20, 0x40000000u);
  m.param(0x8001, {1, 2, 3, 4});  // vendor-specific, kept as it is
  m.sentinel();
  m.close(at);
  return m.b;
}

// An SEDP publication announcement for topic "Square", type "ShapeType", reliable.
inline bytes sedp_message(bool le) {
  builder m;
  m.le = le;
  m.header();
  m.info_dst(PREFIX2);
  size_t at = m.data_begin(RTPS_FLAG_Q | RTPS_FLAG_D, RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 3);
  bytes kh(PREFIX, PREFIX + 12);
  kh.insert(kh.end(), {0, 0, 0x12, 0x02});
  m.param(RTPS_PID_KEY_HASH, kh);
  m.sentinel();
  m.pl_header();
  m.param(RTPS_PID_ENDPOINT_GUID, kh);
  m.param_string(RTPS_PID_TOPIC_NAME, "Square");
  m.param_string(RTPS_PID_TYPE_NAME, "ShapeType");
  m.u16(RTPS_PID_RELIABILITY).u16(12).u32(2).u32(0).u32(0);
  m.sentinel();
  m.close(at);
  m.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, 3, 7);
  return m.b;
}

inline uint32_t le32(const void *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline std::string topic_of(const uint8_t *pid_value) {
  return pid_value == nullptr ? std::string("<none>") : std::string(reinterpret_cast<const char *>(pid_value + 4));
}

inline uint32_t locator_ipv4(const rtps_locator *l) {
  return (uint32_t{l->address[12]} << 24) | (uint32_t{l->address[13]} << 16) | (uint32_t{l->address[14]} << 8) |
         l->address[15];
}

// Points the process-wide logger at a memory stream for one test.
class log_capture : public ::testing::Test {
 protected:
  void SetUp() override { capture_.emplace(); }
  void TearDown() override { capture_.reset(); }
  std::string log() { return capture_->text(); }

 private:
  std::optional<vz_test::LogCapture> capture_;
};

// Whole messages of several participants in one datagram, as Cyclone DDS
// packs them: the first one's header, an INFO_DST naming `to` when given,
// and each later message's submessages behind an INFO_SRC naming its own.
inline bytes packed(const std::vector<bytes> &messages, const uint8_t *to = nullptr) {
  builder m;
  for (size_t i = 0; i < messages.size(); i++) {
    const bytes &one = messages[i];
    if (i == 0) {
      m.header(one.data() + 8);
      if (to != nullptr) m.info_dst(to);
    } else {
      m.info_src(one.data() + 8);
    }
    m.raw(one.data() + RTPS_HEADER_SIZE, one.size() - RTPS_HEADER_SIZE);
  }
  return m.b;
}

// A sample of writer writer_id of participant `writer` in a datagram whose
// header names `header`: behind an INFO_SRC naming its participant when
// the two differ, as Cyclone DDS packs its participants' messages.
inline bytes sample_behind(const uint8_t *header, const uint8_t *writer, uint32_t writer_id) {
  builder m;
  m.header(header);
  m.info_ts(1700000000, 0);
  if (std::memcmp(header, writer, 12) != 0) m.info_src(writer);
  m.user_data(0, writer_id, 1, bytes(16, 0x55));
  return m.b;
}

}  // namespace rtps_test
