// rtps: the RTPS 2.2 codec. The wire model, a stateless parser that turns
// one received message into a read context pointing into the message,
// in-place conversion of big-endian submessages to little-endian, and the
// builders of the few messages the router writes itself. Nothing here keeps
// state, locks, or allocates while parsing; sockets live in rtps_socket.h.
//
// Every length in a received datagram may lie: no function here reads or
// writes outside the bytes it was given, and malformed input gives -1 (or 0
// where the function answers 1 on success).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the full parse reads converted messages in machine order");

inline constexpr uint8_t RTPS_MAGIC[4] = {'R', 'T', 'P', 'S'};
inline constexpr int64_t RTPS_HEADER_SIZE = 20;
inline constexpr int64_t RTPS_SUBMESSAGE_HEADER_SIZE = 4;
inline constexpr int RTPS_MAX_SUBMESSAGES = 64;
// Holds any UDP datagram, and anything a compressed one may expand to.
inline constexpr size_t RTPS_DATAGRAM_BUFFER = 65536;

// Submessage ids.
inline constexpr uint8_t RTPS_PAD = 0x01;
inline constexpr uint8_t RTPS_ACKNACK = 0x06;
inline constexpr uint8_t RTPS_HEARTBEAT = 0x07;
inline constexpr uint8_t RTPS_GAP = 0x08;
inline constexpr uint8_t RTPS_INFO_TS = 0x09;
inline constexpr uint8_t RTPS_INFO_REPLY_IP4 = 0x0d;
inline constexpr uint8_t RTPS_INFO_SRC = 0x0c;
inline constexpr uint8_t RTPS_INFO_DST = 0x0e;
inline constexpr uint8_t RTPS_INFO_REPLY = 0x0f;
inline constexpr uint8_t RTPS_NACK_FRAG = 0x12;
inline constexpr uint8_t RTPS_HEARTBEAT_FRAG = 0x13;
inline constexpr uint8_t RTPS_DATA = 0x15;
inline constexpr uint8_t RTPS_DATA_FRAG = 0x16;

// Submessage flags.
inline constexpr uint8_t RTPS_FLAG_E = 0x01;  // little-endian (every kind)
inline constexpr uint8_t RTPS_FLAG_Q = 0x02;  // DATA, DATA_FRAG: inline QoS present
inline constexpr uint8_t RTPS_FLAG_D = 0x04;  // DATA: serialized payload present
inline constexpr uint8_t RTPS_FLAG_K = 0x08;  // DATA: serialized key present
inline constexpr uint8_t RTPS_FLAG_F = 0x02;  // ACKNACK: final

// Entity ids as host-order words whose most significant byte is the first octet.
inline constexpr uint32_t RTPS_ENTITYID_UNKNOWN = 0x00000000;
inline constexpr uint32_t RTPS_ENTITYID_PARTICIPANT = 0x000001c1;
inline constexpr uint32_t RTPS_ENTITYID_SPDP_WRITER = 0x000100c2;
inline constexpr uint32_t RTPS_ENTITYID_SPDP_READER = 0x000100c7;
inline constexpr uint32_t RTPS_ENTITYID_SEDP_PUB_WRITER = 0x000003c2;
inline constexpr uint32_t RTPS_ENTITYID_SEDP_PUB_READER = 0x000003c7;
inline constexpr uint32_t RTPS_ENTITYID_SEDP_SUB_WRITER = 0x000004c2;
inline constexpr uint32_t RTPS_ENTITYID_SEDP_SUB_READER = 0x000004c7;
inline constexpr uint32_t RTPS_ENTITYID_P2P_MSG_WRITER = 0x000200c2;
inline constexpr bool rtps_entity_is_builtin(uint32_t id) { return (id & 0xc0) == 0xc0; }

// Parameter ids.
inline constexpr uint16_t RTPS_PID_PAD = 0x0000;
inline constexpr uint16_t RTPS_PID_SENTINEL = 0x0001;
inline constexpr uint16_t RTPS_PID_PARTICIPANT_LEASE_DURATION = 0x0002;
inline constexpr uint16_t RTPS_PID_TOPIC_NAME = 0x0005;
inline constexpr uint16_t RTPS_PID_TYPE_NAME = 0x0007;
inline constexpr uint16_t RTPS_PID_PROTOCOL_VERSION = 0x0015;
inline constexpr uint16_t RTPS_PID_VENDORID = 0x0016;
inline constexpr uint16_t RTPS_PID_RELIABILITY = 0x001a;
inline constexpr uint16_t RTPS_PID_UNICAST_LOCATOR = 0x002f;
inline constexpr uint16_t RTPS_PID_MULTICAST_LOCATOR = 0x0030;
inline constexpr uint16_t RTPS_PID_DEFAULT_UNICAST_LOCATOR = 0x0031;
inline constexpr uint16_t RTPS_PID_METATRAFFIC_UNICAST_LOCATOR = 0x0032;
inline constexpr uint16_t RTPS_PID_METATRAFFIC_MULTICAST_LOCATOR = 0x0033;
inline constexpr uint16_t RTPS_PID_DEFAULT_MULTICAST_LOCATOR = 0x0048;
inline constexpr uint16_t RTPS_PID_PARTICIPANT_GUID = 0x0050;
inline constexpr uint16_t RTPS_PID_BUILTIN_ENDPOINT_SET = 0x0058;
inline constexpr uint16_t RTPS_PID_ENDPOINT_GUID = 0x005a;
inline constexpr uint16_t RTPS_PID_KEY_HASH = 0x0070;
inline constexpr uint16_t RTPS_PID_STATUS_INFO = 0x0071;

inline constexpr uint32_t RTPS_RELIABILITY_RELIABLE = 2;
inline constexpr int32_t RTPS_LOCATOR_KIND_UDPV4 = 1;

inline constexpr uint8_t RTPS_GUIDPREFIX_NIL[12] = {};
inline constexpr uint8_t RTPS_GUID_NIL[16] = {};

// A locator exactly as on the wire (little-endian in every message the
// router reads or writes). Packed: views point at locators inside received
// datagrams, which carry no alignment promise.
struct __attribute__((packed)) rtps_locator {
  int32_t kind;         // 1 = UDPv4
  uint32_t port;
  uint8_t address[16];  // IPv4 in the last 4 bytes, network order
};
static_assert(sizeof(rtps_locator) == 24 && alignof(rtps_locator) == 1);

// Seconds and 2^-32 s fractions; {-1, 0xffffffff} invalid, {0x7fffffff, 0xffffffff} infinite.
struct __attribute__((packed)) rtps_wiretime {
  int32_t seconds;
  uint32_t fraction;
};
static_assert(sizeof(rtps_wiretime) == 8 && alignof(rtps_wiretime) == 1);

// One recorded entity submessage. Only the fields of its kind are set; every
// pointer points into the message. Byte pointers to multi-byte values
// (bitmap words, string lengths) may be unaligned: read them with memcpy.
struct rtps_submessage_view {
  const uint8_t *submessage_start;  // the id byte
  // Full parse: the prefix of the participant that sent it, the header's or
  // that of the INFO_SRC in force (Cyclone DDS packs its participants so).
  const uint8_t *src_prefix;
  uint8_t submessage_id;
  uint8_t submessage_flags;
  uint16_t octets_to_next_header;
  uint8_t status_info;  // 1 when PID_STATUS_INFO was read
  uint8_t reliable;     // 1 when PID_RELIABILITY says reliable
  uint32_t writer_id;
  uint32_t reader_id;
  // DATA, DATA_FRAG, NACK_FRAG, HEARTBEAT_FRAG: writerSN; HEARTBEAT: firstSN;
  // GAP: gapStart; ACKNACK: readerSNState.bitmapBase.
  int64_t sn;
  // ACKNACK, NACK_FRAG, GAP. bitmap_base: GAP's gapList base; NACK_FRAG's
  // uint32 fragment number. bitmap is NULL when num_bits is 0.
  int64_t bitmap_base;
  uint32_t num_bits;
  const uint8_t *bitmap;
  uint32_t count;  // ACKNACK, NACK_FRAG, HEARTBEAT, HEARTBEAT_FRAG
  int64_t last_sn;                 // HEARTBEAT
  uint32_t last_fragment_num;      // HEARTBEAT_FRAG
  uint32_t fragment_starting_num;  // DATA_FRAG
  uint16_t fragments_in_submessage;
  uint16_t fragment_size;
  uint32_t sample_size;
  // Parameter values (builtin DATA only). Strings point at their uint32
  // length; a recorded string's characters and NUL lie within the parameter.
  const uint8_t *pid_topic_name;
  const uint8_t *pid_type_name;
  const uint8_t *pid_endpoint_guid;  // 16 octets
  const uint8_t *pid_key_hash;       // 16 octets
  const rtps_locator *pid_metatraffic_multicast_locator;
  const rtps_locator *pid_metatraffic_unicast_locator;
  const rtps_locator *pid_default_multicast_locator;
  const rtps_locator *pid_default_unicast_locator;
  const rtps_wiretime *pid_lease_duration;
};

// What a quick scan reports of a message: the full parse reads it on the
// same walk, so that a message parsed once can still be classified as the
// queues do (by its first entity submessage).
struct rtps_lead {
  const uint8_t *src_prefix;  // the header's, or an INFO_SRC's before the first entity submessage
  const uint8_t *dst_prefix;  // an INFO_DST's before it, NULL when none
  uint32_t writer_id;         // of the first entity submessage; 0 when none
  uint32_t reader_id;
  uint8_t writer_side;  // 1: DATA, DATA_FRAG, HEARTBEAT, GAP, HEARTBEAT_FRAG
  int8_t result;        // the quick scan's result, 0 or -1
};

// One parsed message; lives on the caller's stack and is valid while the
// message bytes stay alive and unchanged.
struct rtps_read_context {
  const uint8_t *cursor;  // next unread byte
  int64_t remaining;      // bytes from cursor to the end of the message
  const uint8_t *message;
  int64_t message_len;
  uint8_t scanned;  // 1 after a successful quick scan
  const uint8_t *protocol_version;
  const uint8_t *vendor_id;
  const uint8_t *src_prefix;
  const uint8_t *dst_prefix;  // NULL when no INFO_DST was read
  uint32_t writer_id;
  // Full parse only: the participant of writer_id's writer, the source in
  // force at that submessage for a writer's, its addressee for a reader's
  // (ACKNACK, NACK_FRAG); NULL when it names none.
  const uint8_t *writer_prefix;
  uint32_t reader_id;   // quick scan only
  uint8_t writer_side;  // quick scan only
  // Full parse only: runs of entity submessages addressed alike (an INFO_DST
  // of zeros addresses no one, as none does), counted up to 255. More than
  // one: the message carries parts for different participants (rtps_split).
  uint8_t dst_runs;
  // Full parse only: the same runs, cut also where an INFO_SRC names another
  // source (Cyclone DDS packs several of its participants' messages so).
  uint8_t runs;
  // Full parse only: 1 + the index among the views of the first participant
  // announcement (the discovery writer's DATA), wherever it stands; 0: none.
  // Read once here, so the intake need not look for it again.
  uint8_t announcement;
  // Full parse only: views of the first 64 entity submessages; later ones
  // are read (writer_id, dst_prefix) but not kept.
  rtps_submessage_view submessages[RTPS_MAX_SUBMESSAGES];
  uint16_t submessage_count;
  rtps_lead lead;  // full parse only, valid when it succeeded
};

// ---- parser ----

// Clears ctx and points it at data[0..len). Returns ctx, so a parse reads
// rtps_read_message(rtps_init_read_context(&ctx, buf, n), quick, n).
rtps_read_context *rtps_init_read_context(rtps_read_context *ctx, const void *data, int64_t len) noexcept;

// Parses a freshly initialised context: the quick scan (any byte order,
// stops at the first entity submessage) when quick, else the full parse of
// a message already brought to little-endian by rtps_fit_endianness.
// len is unused (the length comes from the context). 0, or -1 when the
// message is malformed, the full parse meets a big-endian submessage (one
// error line) or no entity submessage names a writer; ctx then holds what
// was read before the failure.
int rtps_read_message(rtps_read_context *ctx, bool quick, int64_t len) noexcept;

// Reads the little-endian parameter list at ctx->cursor (bounded by
// ctx->remaining) into submessages[submessage_count]. 0 at the sentinel or
// at the end of the bytes, -1 on an entry that does not fit.
int rtps_read_parameter_list(rtps_read_context *ctx) noexcept;

// Stores pointers to the entries of the little-endian parameter list
// list[0..len) in out (at most max): pointers into the list, or, with copy,
// arch_memdup copies of each entry that the caller frees with arch_free
// (cast away the const).
// Returns the count stored (the sentinel included), max when it stopped
// there, the count so far when the bytes end without a sentinel, 0 when
// max <= 0, and -1 when an entry runs past len or a copy fails (no copies
// are left then).
int64_t rtps_load_parameterlist(const uint8_t *list, int64_t len, const uint8_t **out, int64_t max, bool copy) noexcept;

// sub points at a DATA_FRAG header whose 4 + octetsToNextHeader bytes are
// readable (true of any view of a full parse). Appends its inline-QoS
// entries to out[*n..max) (raising *n) and sets *payload to the fragment
// data. 1, or 0 for anything else or an inline QoS without a sentinel
// inside the submessage.
int rtps_load_DATA_FRAG(const uint8_t *sub, const uint8_t **out, int64_t max, int64_t *n,
                        const uint8_t **payload) noexcept;

// Lowercase hex of a 12-byte prefix or 16-byte GUID in this thread's
// 33-byte buffer, valid until the thread's next call; any other n returns
// the buffer unchanged.
const char *rtps_guid_to_str(const void *bytes, int n) noexcept;

// Nanoseconds of a wire time; 0 for NULL, the invalid time and infinity.
int64_t rtps_wiretime_to_time(const rtps_wiretime *t) noexcept;
// Fills out (or this thread's record when out is NULL) with ns as wire time,
// the fraction rounded up; returns the record.
rtps_wiretime *rtps_time_to_wiretime(uint64_t ns, rtps_wiretime *out) noexcept;

// ---- parts by destination ----

// A message cut where an INFO_DST changes whom its entity submessages are
// for and, split by source, also where an INFO_SRC changes whose they are:
// every part carries the header (split by source, naming the part's source:
// the latest INFO_SRC's version, vendor and prefix where one came before
// it) and, ahead of its own submessages, the latest INFO_SRC, INFO_TS,
// INFO_REPLY and INFO_REPLY_IP4 that came before it, in their order in the
// message, so that a receiver reads each of its submessages with the same
// source, time and reply locators as in the whole message. Submessages are
// copied as they are, each with its own byte order. A part starts at the
// INFO_DST that names its addressee (the first part of a message whose
// first entity submessage precedes every INFO_DST has none) or, cut at a
// new source, at that INFO_SRC with the INFO_DST in force replayed ahead;
// INFO_DSTs followed by no entity submessage of their own are left out, and
// so is a tail without entity submessages. An INFO_SRC that repeats the
// source in force does not cut. Cut points the caller sets (offsets of
// submessages) start a new part there too, the context replayed ahead.
struct rtps_split {
  const uint8_t *message;
  int64_t len;
  int64_t pos;                // offset of the first submessage not yet in a part
  const uint8_t *addressee;   // the prefix in force at pos; NULL: no one
  int64_t addressed_at;       // offset of the INFO_DST in force at pos, -1: none
  const uint8_t *source;      // version, vendor and prefix in force at pos; NULL: the header's
  bool by_source;             // cut at a new source too
  int64_t context[4];         // offsets of the latest context submessages before pos, -1: none
  const int64_t *cuts;        // ascending offsets where a part must start; the caller's
  uint16_t cut_count;
  uint16_t next_cut;          // the first of cuts not behind pos
};

void rtps_split_init(rtps_split *split, const uint8_t *message, int64_t len, bool by_source) noexcept;
// Cuts also at these offsets (ascending; kept by reference until the split ends).
void rtps_split_cut_at(rtps_split *split, const int64_t *cuts, uint16_t count) noexcept;
// Writes the next part into out[0..cap): its length, 0 when no part is
// left, -1 when the message is malformed or the part does not fit. A part
// is never longer than the message.
int64_t rtps_split_next(rtps_split *split, uint8_t *out, size_t cap) noexcept;

// ---- endianness ----

// Converts every big-endian submessage of message[0..len) in place to
// little-endian. 0, or -1 when malformed: the message may then be partly
// converted and must be dropped.
int rtps_fit_endianness(uint8_t *message, int64_t len) noexcept;

// Converts one big-endian parameter list of at most len bytes. Bytes
// consumed up to and including the sentinel (or all len bytes when no
// sentinel came), 0 when len <= 0, -1 when malformed.
int64_t rtps_fit_parameter_endianness(uint8_t *list, int64_t len) noexcept;

// ---- builders ----
// Each writes one little-endian message into buf, which must hold the
// largest size given, stores its length in *len and returns 1.

struct rtps_acknack_info {
  uint8_t src_prefix[12];
  uint8_t dst_prefix[12];
  uint32_t reader_id;
  uint32_t writer_id;
  int64_t bitmap_base;
  uint32_t num_bits;   // at most 256
  uint32_t bitmap[8];  // host order; bit i is bit (31 - i % 32) of word i / 32
  uint32_t count;
  bool final;  // sets the F flag: the reader needs no answer
};

struct rtps_nack_frag_info {
  uint8_t src_prefix[12];
  uint8_t dst_prefix[12];
  uint32_t reader_id;
  uint32_t writer_id;
  int64_t writer_sn;
  uint32_t bitmap_base;
  uint32_t num_bits;  // at most 256
  uint32_t bitmap[8];
  uint32_t count;
};

inline constexpr size_t RTPS_DATA_P_MAX = 256;
inline constexpr size_t RTPS_DATA_P_UD_SIZE = 88;
inline constexpr size_t RTPS_ACKNACK_MAX = 96;
inline constexpr size_t RTPS_NACK_FRAG_MAX = 100;
inline constexpr size_t RTPS_RECREATE_GROWTH = 112;

// Participant announcement from prefix; NULL locators are left out; lease in ns.
int rtps_create_data_p(uint8_t *buf, size_t *len, const uint8_t *prefix, const rtps_locator *mm_locator,
                       const rtps_locator *mu_locator, const rtps_locator *dm_locator,
                       const rtps_locator *du_locator, uint64_t lease_ns) noexcept;
// Disposed-and-unregistered participant announcement (88 bytes).
int rtps_create_data_p_ud(uint8_t *buf, size_t *len, const uint8_t *prefix) noexcept;
// INFO_DST + ACKNACK (at most 96 bytes); num_bits above 256 is written as 256.
int rtps_create_acknack(uint8_t *buf, size_t *len, const rtps_acknack_info *info) noexcept;
// INFO_DST + NACK_FRAG (at most 100 bytes); num_bits above 256 is written as 256.
int rtps_create_nack_frag(uint8_t *buf, size_t *len, const rtps_nack_frag_info *info) noexcept;

// Copies the little-endian participant announcement src[0..src_len) into
// dst with its locator parameters replaced by the four given (all
// required); the submessages before and after the announcement's DATA are
// copied unchanged (only the first announcement is rewritten). *len holds dst's capacity on entry and the output length on
// return; the output is at most src_len + 112 bytes. 1, or 0 with the
// warning "RTPS  Unexpected DATA(p) layout" when src is not such an
// announcement, is malformed, or the output would not fit (dst then holds
// garbage and *len is unchanged).
int rtps_recreate_data_p(const uint8_t *src, size_t src_len, uint8_t *dst, size_t *len,
                         const rtps_locator *mm_locator, const rtps_locator *mu_locator,
                         const rtps_locator *dm_locator, const rtps_locator *du_locator) noexcept;

// Turns every locator parameter of the endpoint announcements in the
// little-endian message msg[0..len) into PID_PAD of the same length, in
// place: a relayed reader or writer is then reached at its participant's
// locators, which point at the router. Covers DATA and the first fragment
// of a DATA_FRAG (a later fragment's parameters cannot be told apart from
// its data). The count padded, or -1 when malformed (msg may then be partly
// padded).
int rtps_pad_endpoint_locators(uint8_t *msg, size_t len) noexcept;

// Rewrites the DATA at data (avail readable and writable bytes from it) in
// place into a GAP for its sequence number, padded to its old size. 0, or
// -1 with the DATA unchanged.
int rtps_replace_DATA_with_GAP_and_PAD(uint8_t *data, size_t avail) noexcept;
// Refuses every DATA_FRAG: -1, nothing changed.
int rtps_replace_DATA_FRAG_with_GAP_and_PAD(uint8_t *data_frag) noexcept;
// Writes a 24-byte INFO_SRC into buf; returns 24.
int rtps_write_INFO_SRC(uint8_t *buf, uint32_t reserved, const uint8_t *protocol_version, const uint8_t *vendor_id,
                        const uint8_t *prefix) noexcept;
