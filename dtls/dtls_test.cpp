// Settings, context set-up and the handshake callbacks, without threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dtls/dtls_test_support.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/log_capture.h"

namespace {

using dtls_test::client_settings;
using dtls_test::server_settings;

// Matches whole captured lines, not substrings, so each expected text must be the full line, level
// letter and "DTLS_server " or "DTLS_client " prefix included.
bool has_line(vz_test::LogCapture &log, const std::string &line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string text_of(size_t n, char c) { return std::string(n, c); }
// Identities and keys at their longest and one character longer.
const std::string id127 = text_of(127, 'i'), id128 = text_of(128, 'i');
// Kept at namespace scope because the configs store only the c_str() pointers, which creation
// reads after the case's lambda has returned.
const std::string key255 = text_of(255, 'k'), key256 = text_of(256, 'k');

// One case shape serves both tables: a name for the trace, an edit applied to fresh default
// settings, whether creation should succeed, and an optional log line.
template <typename Config>
struct settings_case {
  const char *name;
  std::function<void(Config &)> change;
  bool created;
  const char *line;  // expected log line, or nullptr
};
using server_case = settings_case<dtls_server_config>;
using client_case = settings_case<dtls_client_config>;

// Creates an object from each case's settings and checks the outcome, the
// log line, and that a failed creation leaves no descriptor open.
template <typename Config, typename Make, typename Create, typename Destroy, size_t N>
void run_cases(const settings_case<Config> (&cases)[N], Make make, Create create, Destroy destroy, int32_t state,
               int fds) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The capture starts before creation, so lines logged by the create call itself are seen.
    vz_test::LogCapture log;
    // A fresh config per case keeps one case's edit from leaking into the next.
    Config config = make();
    c.change(config);
    auto *object = create(&config);
    EXPECT_EQ(object != nullptr, c.created);
    if (c.line != nullptr) {
      EXPECT_TRUE(has_line(log, c.line)) << log.text();
    }
    if (object != nullptr) {
      // The state is checked only for objects that were made; a failed create has none.
      EXPECT_EQ(object->state.load(), state);
    }
    // Destroy is called even with nullptr; dtls_server_destroy returns at once on null.
    destroy(object);
    // Compared with the count taken before the first case: every failure path must close what it
    // opened, e.g. the bind case must close its UDP socket and control pair through the fail path.
    EXPECT_EQ(dtls_test::count_entries("/proc/self/fd"), fds);
  }
}

// At the descriptor limit the operator learns why the socket did not open
// and which one it was, not only that it failed.
TEST(DtlsSettings, ASocketBeyondTheDescriptorLimitNamesTheReason) {
  // Made once before, so that nothing the library opens on first use is
  // counted against the limit.
  dtls_test::server_settings warm;
  dtls_server_destroy(dtls_server_create(&warm.config));
  const struct {
    const char *name;
    std::function<bool()> create;  // true when an object was made
    // reason is the errno line naming the socket; line is the generic message the fail path logs
    // after it.
    const char *reason, *line;
  } cases[] = {
      {"server",
       [] {
         dtls_test::server_settings s;
         // The port appears only in the reason line: socket() fails before bind, so nothing is
         // ever bound to 7301.
         s.config.bind_addr.sin_port = htons(7301);
         dtls_server *made = dtls_server_create(&s.config);
         dtls_server_destroy(made);
         // The object is already destroyed here; only whether it was made is returned.
         return made != nullptr;
       },
       "E DTLS_server Cannot open the UDP socket of port 7301: Too many open files",
       "E DTLS_server Failed to open new socket"},
      {"client",
       [] {
         dtls_client_config c = dtls_test::client_settings(7311);
         dtls_client *made = dtls_client_create(&c);
         dtls_client_destroy(made);
         return made != nullptr;
       },
       "E DTLS_client Cannot open the UDP socket toward 127.0.0.1:7311: Too many open files",
       "E DTLS_client Can't open new socket"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vz_test::LogCapture log;
    bool made;
    {
      // The limit lives only across the create call, so the log checks below run after it is gone.
      vz_test::DescriptorLimit limit;
      // Without the limit in force, creation would succeed and the checks would mean nothing.
      ASSERT_TRUE(limit.ok());
      made = c.create();
    }
    EXPECT_FALSE(made);
    EXPECT_TRUE(has_line(log, c.reason)) << log.text();
    EXPECT_TRUE(has_line(log, c.line)) << log.text();
  }
}

TEST(DtlsSettings, ServerCreationChecksEverySetting) {
  // Each case edits server_settings' defaults: PSK mode, DTLS 1.2, one key on loopback port 0.
  const server_case cases[] = {
      {"psk", [](dtls_server_config &) {}, true, nullptr},
      {"version default", [](dtls_server_config &c) { c.dtls_version = DTLS_VERSION_DEFAULT; }, true,
       "W DTLS_server The server is using default protocol version"},
      {"version 1.0", [](dtls_server_config &c) { c.dtls_version = DTLS_VERSION_1_0; }, true, nullptr},
      {"version unknown", [](dtls_server_config &c) { c.dtls_version = 3; }, false,
       "E DTLS_server Unknown protocol version"},
      {"mode unknown", [](dtls_server_config &c) { c.dtls_mode = 3; }, false, "E DTLS_server Wrong DTLS mode"},
      {"heartbeat", [](dtls_server_config &c) { c.heartbeat_enabled = 1; }, false,
       "E DTLS_server Currently installed version of OpenSSL doesn't support heartbeat"},
      {"65 keys", [](dtls_server_config &c) { c.psk_count = 65; }, false, "E DTLS_server Too many PSKs"},
      {"64 keys",
       [](dtls_server_config &c) {
         // Static, because psks keeps only c_str() pointers, which must stay valid after this
         // lambda returns.
         static std::string names[64];
         // 64 keys are accepted; the "65 keys" case is refused with "Too many PSKs".
         c.psk_count = 64;
         for (int i = 0; i < 64; ++i) {
           names[i] = "id" + std::to_string(i);
           c.psks[i] = {names[i].c_str(), "k"};
         }
       },
       true, nullptr},
      {"no keys", [](dtls_server_config &c) { c.psk_count = 0; }, true, nullptr},
      {"same identity twice",
       [](dtls_server_config &c) {
         // psks[0] already carries DTLS_PSK_IDENTITY, so entry 1 repeats it and creation must fail
         // with the push line.
         c.psk_count = 2;
         c.psks[1] = {DTLS_PSK_IDENTITY, "other"};
       },
       false, "E DTLS_server Out of memory: Failed to push new PSK"},
      {"identity missing",
       [](dtls_server_config &c) {
         // The error names the entry by index, here 1.
         c.psk_count = 2;
         c.psks[1] = {nullptr, "k"};
       },
       false, "E DTLS_server PSK error: psk[1].id is not specified"},
      {"identity 127", [](dtls_server_config &c) { c.psks[0].psk_identity = id127.c_str(); }, true, nullptr},
      {"identity 128", [](dtls_server_config &c) { c.psks[0].psk_identity = id128.c_str(); }, false,
       "E DTLS_server PSK error: psk[0].id is too long"},
      {"key missing", [](dtls_server_config &c) { c.psks[0].psk_key = nullptr; }, false,
       "E DTLS_server PSK error: psk[0].key is not specified"},
      {"key 255", [](dtls_server_config &c) { c.psks[0].psk_key = key255.c_str(); }, true, nullptr},
      {"key 256", [](dtls_server_config &c) { c.psks[0].psk_key = key256.c_str(); }, false,
       "E DTLS_server PSK error: psk[0].key is too long"},
      {"certificate defaults",
       [](dtls_server_config &c) {
         // Creation is expected to fail, so the default chain file must not exist in the working
         // directory.
         c.dtls_mode = DTLS_MODE_DEFAULT;
         c.cert_file = c.key_file = c.ca_file = nullptr;
       },
       false, "E DTLS_server Failed to load certificate chain file(server-cert.pem)"},
      {"certificate default warning",
       [](dtls_server_config &c) {
         // PKI mode with no files logs the warning naming the default file, then still fails to
         // create.
         c.dtls_mode = DTLS_MODE_PKI;
         c.cert_file = c.key_file = c.ca_file = nullptr;
       },
       false, "W DTLS_server Certificate chain file is not specified: The server will use default one(server-cert.pem)"},
      {"bind to a foreign address",
       [](dtls_server_config &c) { inet_pton(AF_INET, "192.0.2.1", &c.bind_addr.sin_addr); }, false,
       "E DTLS_server Socket bind error: Cannot assign requested address"},
  };
  // Taken once before every case; each case must return to this count.
  const int fds = dtls_test::count_entries("/proc/self/fd");
  run_cases(cases, [] { return server_settings().config; }, dtls_server_create, dtls_server_destroy,
            DTLS_SERVER_STATE_STOPPED, fds);
  // A null config returns nullptr before anything is allocated.
  EXPECT_EQ(dtls_server_create(nullptr), nullptr);
}

TEST(DtlsSettings, ClientCreationChecksEverySetting) {
  // Client objects that are made must be in the idle state; "mode unknown" checks only the
  // outcome, with no log line.
  const client_case cases[] = {
      {"psk", [](dtls_client_config &) {}, true, nullptr},
      {"version default", [](dtls_client_config &c) { c.dtls_version = DTLS_VERSION_DEFAULT; }, true,
       "W DTLS_client The client is using default protocol version"},
      {"version unknown", [](dtls_client_config &c) { c.dtls_version = 9; }, false,
       "E DTLS_client Unknown protocol version"},
      {"mode unknown", [](dtls_client_config &c) { c.dtls_mode = 3; }, false, nullptr},
      {"heartbeat", [](dtls_client_config &c) { c.heartbeat_enabled = 1; }, false,
       "E DTLS_client Currently installed version of OpenSSL doesn't support heartbeat"},
      {"identity missing", [](dtls_client_config &c) { c.psk_identity = nullptr; }, false,
       "E DTLS_client PSK's ID is empty"},
      {"identity 127", [](dtls_client_config &c) { c.psk_identity = id127.c_str(); }, true, nullptr},
      {"identity 128", [](dtls_client_config &c) { c.psk_identity = id128.c_str(); }, false,
       "E DTLS_client PSK's iD is too long"},
      {"key missing", [](dtls_client_config &c) { c.psk_key = nullptr; }, false, "E DTLS_client PSK's key is empty"},
      {"key 255", [](dtls_client_config &c) { c.psk_key = key255.c_str(); }, true, nullptr},
      {"key 256", [](dtls_client_config &c) { c.psk_key = key256.c_str(); }, false,
       "E DTLS_client PSK's PSK is too long"},
      {"address length 17", [](dtls_client_config &c) { c.server_addr_len = 17; }, false,
       "E DTLS_client Can't connect to server"},
      {"certificate defaults",
       [](dtls_client_config &c) {
         c.dtls_mode = DTLS_MODE_PKI;
         c.cert_file = c.key_file = c.ca_file = nullptr;
       },
       false, "E DTLS_client Failed to load certificate chain file(client-cert.pem)"},
  };
  // Taken before every client case; each case must return to this count.
  const int fds = dtls_test::count_entries("/proc/self/fd");
  run_cases(cases, [] { return client_settings(7300); }, dtls_client_create, dtls_client_destroy,
            DTLS_CLIENT_STATE_IDLE, fds);
}

// A server with one session whose addresses are set as the I/O thread sets
// them, so the callbacks can be driven directly.
class DtlsCallbacks : public ::testing::Test {
 protected:
  // The server is created but never started, so no I/O thread runs and the callbacks are driven
  // from the test thread.
  void SetUp() override {
    server_ = dtls_server_create(&settings_.config);
    ASSERT_NE(server_, nullptr);
    // The two sessions differ only in peer port (4000 and 4001), so their cookies must differ.
    a_ = make_session(4000);
    b_ = make_session(4001);
  }
  void TearDown() override {
    dtls_session_destroy(a_);
    dtls_session_destroy(b_);
    dtls_server_destroy(server_);
  }
  // Sets up a session the way open_session does, without putting it in the table or starting a
  // handshake thread.
  dtls_session *make_session(uint16_t peer_port) {
    dtls_session *s = dtls_session_create(server_->ssl_ctx);
    if (s == nullptr) return nullptr;
    // The cookie and PSK callbacks reach the server and the session through these two ex-data
    // slots.
    SSL_set_ex_data(s->ssl, DTLS_EX_OWNER, server_);
    SSL_set_ex_data(s->ssl, DTLS_EX_SESSION, s);
    s->owner = server_;
    // The server bound port 0, so its real port is read back from the socket.
    s->local_addr = dtls_test::loopback(dtls_test::bound_port(server_));
    s->local_addr_len = sizeof(sockaddr_in);
    s->peer_addr = dtls_test::loopback(peer_port);
    s->peer_addr_len = sizeof(sockaddr_in);
    return s;
  }
  std::string cookie(dtls_session *s) {
    // Four spare bytes: the returned length must still be exactly DTLS_COOKIE_LENGTH.
    unsigned char out[DTLS_COOKIE_LENGTH + 4] = {};
    unsigned int len = 0;
    EXPECT_EQ(generate_cookie(s->ssl, out, &len), 1);
    EXPECT_EQ(len, DTLS_COOKIE_LENGTH);
    return std::string(reinterpret_cast<char *>(out), len);
  }
  int verify(dtls_session *s, const std::string &c) {
    // The string's own length is passed, so truncated and extended cookies exercise the length
    // check.
    return verify_cookie(s->ssl, reinterpret_cast<const unsigned char *>(c.data()), static_cast<unsigned>(c.size()));
  }

  dtls_test::server_settings settings_;
  dtls_server *server_ = nullptr;
  dtls_session *a_ = nullptr;
  dtls_session *b_ = nullptr;
};

TEST_F(DtlsCallbacks, ACookieVerifiesForItsAddressUntilTheKeyChangesTwice) {
  vz_test::LogCapture log;
  // The cookie a_'s peer address would have been sent `back` epochs ago, made directly with the
  // server's secret.
  const auto epoch_cookie = [&](uint64_t back) {
    uint8_t out[20];
    EXPECT_TRUE(dtls_cookie_make(server_, a_->peer_addr, dtls_cookie_epoch(arch_monotime()) - back, out));
    return std::string(reinterpret_cast<char *>(out), DTLS_COOKIE_LENGTH);
  };
  // Another server, another secret.
  dtls_server *other_server = dtls_server_create(&settings_.config);
  ASSERT_NE(other_server, nullptr);
  uint8_t foreign[20];
  ASSERT_TRUE(dtls_cookie_make(other_server, a_->peer_addr, dtls_cookie_epoch(arch_monotime()), foreign));
  // Only the foreign cookie's bytes are kept; the server is gone before they are checked.
  dtls_server_destroy(other_server);
  struct checked {
    const char *name;
    int result, expected;
  };
  // The cases hold within one epoch: a pass that the change of epoch cuts
  // through (a busy host may take a while over it) is made again.
  std::vector<checked> results;
  std::string now, again, last;
  // At most five passes; if every pass straddles an epoch change, the last pass's results are
  // checked anyway.
  for (int pass = 0; pass < 5; ++pass) {
    // Read before any cookie is made, so the check at the end of the pass tells whether all of
    // them fell in one epoch.
    const uint64_t epoch = dtls_cookie_epoch(arch_monotime());
    now = cookie(a_);
    again = cookie(a_);
    // One epoch back must still verify, although the key has changed since.
    last = epoch_cookie(1);
    std::string altered = now;
    // Flips one bit in a single byte, so the cookie keeps its length and only its content differs.
    altered[5] ^= 1;
    const struct {
      const char *name;
      std::string cookie;
      int result;
    } cases[] = {
        {"this epoch's", now, 1},
        {"the last epoch's", last, 1},
        {"two epochs old", epoch_cookie(2), 0},
        {"another address's", cookie(b_), 0},
        {"another server's", std::string(reinterpret_cast<char *>(foreign), DTLS_COOKIE_LENGTH), 0},
        {"altered", altered, 0},
        {"none", std::string(DTLS_COOKIE_LENGTH, '\0'), 0},
        {"15 bytes", now.substr(0, 15), 0},
        {"17 bytes", now + "x", 0},
    };
    // Only the last pass's results count.
    results.clear();
    for (const auto &c : cases) results.push_back({c.name, verify(a_, c.cookie), c.result});
    if (dtls_cookie_epoch(arch_monotime()) == epoch) break;
  }
  // Two calls in one epoch give the same bytes.
  EXPECT_EQ(again, now) << "a cookie is a function of the address and the epoch, nothing stored";
  for (const checked &c : results) EXPECT_EQ(c.result, c.expected) << c.name;
  EXPECT_NE(last, now) << "the key changes every epoch";
  EXPECT_TRUE(has_line(log, "D DTLS_server Generated cookie hashsum"));
  EXPECT_TRUE(has_line(log, "D DTLS_server Remote cookie hashsum does not match with the local one"));
  // Null arguments return 0 from both callbacks.
  EXPECT_EQ(generate_cookie(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(verify_cookie(nullptr, nullptr, 0), 0);
}

TEST_F(DtlsCallbacks, ServerKeyIsFoundByIdentityAndUsedWhole) {
  // Only this test's own server gets the 255-byte key; server_ was built in SetUp with kKey.
  settings_.config.psks[0].psk_key = key255.c_str();
  dtls_server *server = dtls_server_create(&settings_.config);
  ASSERT_NE(server, nullptr);
  // A bare SSL object carrying only the owner slot, which is how psk_server_cb finds the server's
  // key table.
  SSL *ssl = SSL_new(server->ssl_ctx);
  SSL_set_ex_data(ssl, DTLS_EX_OWNER, server);
  unsigned char psk[512];
  // The whole key comes back: 255 bytes, not a prefix.
  EXPECT_EQ(psk_server_cb(ssl, DTLS_PSK_IDENTITY, psk, sizeof psk), 255u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(psk), 255), key255);
  EXPECT_EQ(psk_server_cb(ssl, "someone-else", psk, sizeof psk), 0u);
  // With max_psk_len 11, at most 10 bytes come back.
  EXPECT_EQ(psk_server_cb(ssl, DTLS_PSK_IDENTITY, psk, 11), 10u) << "at most max_psk_len - 1 bytes";
  // A null identity finds no key.
  EXPECT_EQ(psk_server_cb(ssl, nullptr, psk, sizeof psk), 0u);
  SSL_free(ssl);
  dtls_server_destroy(server);
}

TEST_F(DtlsCallbacks, ClientOffersItsIdentityAndWholeKey) {
  // The client's settings, carrying the 255-byte key.
  dtls_client_config config = client_settings(7300, key255.c_str());
  dtls_client *client = dtls_client_create(&config);
  ASSERT_NE(client, nullptr);
  SSL *ssl = SSL_new(client->ssl_ctx);
  SSL_set_ex_data(ssl, DTLS_EX_OWNER, client);
  char identity[129] = {};
  unsigned char psk[512];
  // The callback writes the identity and returns the whole key's length, 255.
  EXPECT_EQ(psk_client_cb(ssl, nullptr, identity, 129, psk, sizeof psk), 255u);
  EXPECT_STREQ(identity, DTLS_PSK_IDENTITY);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(psk), 255), key255);
  // No identity buffer: nothing is offered.
  EXPECT_EQ(psk_client_cb(ssl, nullptr, nullptr, 129, psk, sizeof psk), 0u);
  SSL_free(ssl);
  dtls_client_destroy(client);
}

TEST_F(DtlsCallbacks, SessionAccessorsCheckLengthAndState) {
  vz_test::LogCapture log;
  sockaddr_in out{};
  // With a full-size buffer, the peer address is copied unchanged.
  dtls_session_get_remote_address(a_, &out, sizeof out);
  EXPECT_EQ(memcmp(&out, &a_->peer_addr, sizeof out), 0);
  sockaddr_in untouched{};
  // Filled with 0x5a so that any write into the probe shows.
  memset(&untouched, 0x5a, sizeof untouched);
  sockaddr_in probe = untouched;
  // Length 8 is shorter than sockaddr_in: the call logs an error and leaves the buffer as it was.
  dtls_session_get_remote_address(a_, &probe, 8);
  EXPECT_EQ(memcmp(&probe, &untouched, sizeof probe), 0);
  EXPECT_TRUE(has_line(log, "E DTLS_session Given address length is invalid"));
  // A session in its cookie exchange carries no data.
  a_->state.store(DTLS_SESSION_STATE_LISTEN);
  // A session still in its cookie exchange refuses to write and returns -1.
  EXPECT_EQ(dtls_session_write(a_, "x", 1), -1);
  EXPECT_TRUE(has_line(log, "E DTLS_session DTLS session is not connected"));
  // A null session returns -1 as well.
  EXPECT_EQ(dtls_session_write(nullptr, "x", 1), -1);
}

TEST_F(DtlsCallbacks, MaxFdCoversServerAndSessionDescriptors) {
  // A null server gives 0.
  EXPECT_EQ(dtls_get_max_fd(nullptr), 0);
  // With an empty table, only the UDP socket and the control pair's read end count.
  EXPECT_EQ(dtls_get_max_fd(server_), std::max(server_->udp_sock, server_->ctrl_socks[0]));
  // b_ is put in the table under an arbitrary key, so that its descriptors count too.
  server_->sessions->put(server_->sessions, 1, reinterpret_cast<uint64_t>(b_));
  EXPECT_EQ(dtls_get_max_fd(server_), std::max({server_->udp_sock, server_->ctrl_socks[0], b_->relay_fd, b_->ssl_fd}));
  // Taken out again: dtls_server_destroy frees every session still in the table, and TearDown
  // destroys b_ itself.
  server_->sessions->remove(server_->sessions, 1);
}

TEST(DtlsSettings, HandshakeLimitIsExceededOnlyPastThreeSeconds) {
  // An arbitrary creation time in nanoseconds; only the difference matters.
  const uint64_t created = 5000000000ULL;
  // Exactly at the limit the handshake has not yet expired; one nanosecond past it, it has.
  EXPECT_FALSE(dtls_handshake_expired(created, created + DTLS_HANDSHAKE_LIMIT_NS));
  EXPECT_TRUE(dtls_handshake_expired(created, created + DTLS_HANDSHAKE_LIMIT_NS + 1));
}

}  // namespace
