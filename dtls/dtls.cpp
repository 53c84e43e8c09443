// Library set-up, context configuration of both sides, and the callbacks
// the library calls during handshakes: pre-shared keys and cookies.
#include "dtls/dtls.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "dtls/dtls_private.h"
#include "foundation/arch/arch.h"
#include "foundation/log/wlog.h"

// Loads the library's and the crypto layer's error strings, so that ERR_reason_error_string has
// text for the client's handshake failure log; the second call asks for the default initialisation
// only.
void dtls_init() noexcept {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(0, nullptr);
}

// Nothing to release: the library frees its own state at process exit.
void dtls_fini() noexcept {}

namespace {

// The words that differ between the two sides' messages.
struct side {
  // The prefix of every log line for this side.
  const char *tag;  // "DTLS_server" / "DTLS_client"
  const char *noun;
  const char *default_cert;
  const char *default_key;
};
// The default file names are relative, so they are looked up in the process's working directory.
constexpr side kServer{"DTLS_server", "server", "server-cert.pem", "server-key.pem"};
constexpr side kClient{"DTLS_client", "client", "client-cert.pem", "client-key.pem"};
constexpr const char *kDefaultCa = "root-ca.pem";

// Only the lowest version is set, so newer DTLS versions stay allowed; DEFAULT warns and then
// takes the same path as 1.2.
bool configure_version(SSL_CTX *ctx, uint32_t version, const side &s) {
  switch (version) {
    case DTLS_VERSION_DEFAULT:
      WLOG_W("%s The %s is using default protocol version", s.tag, s.noun);
      [[fallthrough]];
    case DTLS_VERSION_1_2:
      return SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1;
    case DTLS_VERSION_1_0:
      return SSL_CTX_set_min_proto_version(ctx, DTLS1_VERSION) == 1;
    default:
      WLOG_E("%s Unknown protocol version", s.tag);
      return false;
  }
}

// Certificate mode, which the router does not select.
bool configure_pki(SSL_CTX *ctx, const char *cert, const char *key, const char *ca, const side &s) {
  // Each missing path falls back to the side's default file with a warning; the first file that
  // fails to load ends the set-up with false.
  if (cert == nullptr) {
    cert = s.default_cert;
    WLOG_W("%s Certificate chain file is not specified: The %s will use default one(%s)", s.tag, s.noun, cert);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
    WLOG_E("%s Failed to load certificate chain file(%s)", s.tag, cert);
    return false;
  }
  if (key == nullptr) {
    key = s.default_key;
    WLOG_W("%s Private key file is not specified: The %s will use default one(%s)", s.tag, s.noun, key);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    WLOG_E("%s Failed to load private key file(%s)", s.tag, key);
    return false;
  }
  if (ca == nullptr) ca = kDefaultCa;
  if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) {
    WLOG_E("%s Failed to load verify locations", s.tag);
    return false;
  }
  if (SSL_CTX_set_default_verify_file(ctx) != 1) {
    WLOG_E("%s Failed to set default verify file", s.tag);
    return false;
  }
  // Both sides must present a certificate that verifies against the loaded CA, or the handshake
  // fails.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  WLOG_D("%s Certificate chain file: %s", s.tag, cert);
  WLOG_D("%s Private key file: %s", s.tag, key);
  WLOG_D("%s Verify location: %s", s.tag, ca);
  return true;
}

// Checks every entry before storing it, and stops at the first bad one, leaving the entries stored
// so far in the table. The identity and key must each be shorter than their buffers, so the zeroed
// entry keeps a terminating NUL; for example, a key of exactly DTLS_PSK_KEY_SIZE characters is
// refused.
bool fill_psk_table(ql_hashmap *table, const dtls_server_config *config) {
  for (int i = 0; i < config->psk_count; ++i) {
    const dtls_psk &p = config->psks[i];
    if (p.psk_identity == nullptr) {
      WLOG_E("DTLS_server PSK error: psk[%d].id is not specified", i);
      return false;
    }
    const size_t id_len = strnlen(p.psk_identity, DTLS_PSK_IDENTITY_SIZE);
    if (id_len >= DTLS_PSK_IDENTITY_SIZE) {
      WLOG_E("DTLS_server PSK error: psk[%d].id is too long", i);
      return false;
    }
    if (p.psk_key == nullptr) {
      WLOG_E("DTLS_server PSK error: psk[%d].key is not specified", i);
      return false;
    }
    const size_t key_len = strnlen(p.psk_key, DTLS_PSK_KEY_SIZE);
    if (key_len >= DTLS_PSK_KEY_SIZE) {
      WLOG_E("DTLS_server PSK error: psk[%d].key is too long", i);
      return false;
    }
    auto *entry = new (std::nothrow) dtls_psk_entry{};
    if (entry == nullptr) {
      WLOG_E("DTLS_server Out of memory: Failed to allocate PSK");
      return false;
    }
    memcpy(entry->psk_identity, p.psk_identity, id_len);
    memcpy(entry->psk_key, p.psk_key, key_len);
    // The entry's address is used as both key and value of the map.
    const auto word = reinterpret_cast<uint64_t>(entry);
    // The map refuses an identity it already holds.
    if (!table->put(table, word, word)) {
      WLOG_E("DTLS_server Out of memory: Failed to push new PSK");
      // The key is wiped before the memory is returned.
      OPENSSL_cleanse(entry, sizeof *entry);
      delete entry;
      return false;
    }
  }
  return true;
}

// Copies at most size - 1 characters of text into out, NUL-terminated.
size_t copy_text(char *out, size_t size, const char *text) {
  // Bounded by size - 1 so the NUL always fits: with size 4 and "abcdef", out becomes "abc" and 3
  // is returned. size must be at least 1.
  const size_t n = strnlen(text, size - 1);
  memcpy(out, text, n);
  out[n] = '\0';
  return n;
}

// Copies a setting's text of fewer than size characters into out; false
// after logging when it is missing or too long.
bool take_text(char *out, size_t size, const char *text, const char *missing, const char *too_long) {
  if (text == nullptr) {
    WLOG_E("%s", missing);
    return false;
  }
  // A text of size - 1 characters passes; one of size characters or more is refused rather than
  // cut short.
  if (strnlen(text, size) >= size) {
    WLOG_E("%s", too_long);
    return false;
  }
  copy_text(out, size, text);
  return true;
}

}  // namespace

// In PSK mode the table is created through psk_table, which the server's psk_server_cb later
// reads.
bool dtls_configure_server_context(SSL_CTX *ctx, const dtls_server_config *config, ql_hashmap **psk_table) noexcept {
  if (!configure_version(ctx, config->dtls_version, kServer)) return false;
  switch (config->dtls_mode) {
    case DTLS_MODE_DEFAULT:
    case DTLS_MODE_PKI:
      if (!configure_pki(ctx, config->cert_file, config->key_file, config->ca_file, kServer)) return false;
      break;
    case DTLS_MODE_PSK: {
      if (config->psk_count > DTLS_MAX_PSKS) {
        WLOG_E("DTLS_server Too many PSKs");
        return false;
      }
      *psk_table = ql_hashmap_create(QL_TYPE_STRING, 0, 16);
      if (*psk_table == nullptr) {
        WLOG_E("DTLS_server Out of memory: Failed to create PSK table");
        return false;
      }
      if (!fill_psk_table(*psk_table, config)) return false;
      SSL_CTX_set_psk_server_callback(ctx, psk_server_cb);
      break;
    }
    default:
      WLOG_E("DTLS_server Wrong DTLS mode");
      return false;
  }
  // Set in every mode, so each handshake first gets a HelloVerifyRequest and must echo the cookie
  // that generate_cookie made.
  SSL_CTX_set_cookie_generate_cb(ctx, generate_cookie);
  SSL_CTX_set_cookie_verify_cb(ctx, verify_cookie);
  SSL_CTX_set_options(ctx, SSL_OP_COOKIE_EXCHANGE);
  return true;
}

// identity and key are the caller's buffers of DTLS_PSK_IDENTITY_SIZE and DTLS_PSK_KEY_SIZE bytes,
// which psk_client_cb reads during each handshake.
bool dtls_configure_client_context(SSL_CTX *ctx, const dtls_client_config *config, char *identity,
                                   char *key) noexcept {
  if (!configure_version(ctx, config->dtls_version, kClient)) return false;
  switch (config->dtls_mode) {
    case DTLS_MODE_DEFAULT:
    case DTLS_MODE_PKI:
      return configure_pki(ctx, config->cert_file, config->key_file, config->ca_file, kClient);
    case DTLS_MODE_PSK:
      SSL_CTX_set_psk_client_callback(ctx, psk_client_cb);
      // The ID is checked first; when it fails, the key is neither checked nor copied.
      return take_text(identity, DTLS_PSK_IDENTITY_SIZE, config->psk_identity, "DTLS_client PSK's ID is empty",
                       "DTLS_client PSK's iD is too long") &&
             take_text(key, DTLS_PSK_KEY_SIZE, config->psk_key, "DTLS_client PSK's key is empty",
                       "DTLS_client PSK's PSK is too long");
    // An unknown mode fails without a log line.
    default:
      return false;
  }
}

// Every entry is wiped and freed before the map itself, since the map holds only their addresses.
void dtls_psk_table_destroy(ql_hashmap *table) noexcept {
  if (table == nullptr) return;
  ql_map_view *values = table->value_set;
  ql_iterator it;
  values->iterator->init(&it, values);
  while (values->iterator->has_next(&it)) {
    auto *entry = reinterpret_cast<dtls_psk_entry *>(values->iterator->next(&it));
    OPENSSL_cleanse(entry, sizeof *entry);
    delete entry;
  }
  ql_hashmap_destroy(table);
}

// Returning 0 tells the library the identity has no key, which fails the handshake. The key's
// characters are used as the key bytes, up to max_psk_len - 1 of them.
unsigned int psk_server_cb(SSL *ssl, const char *identity, unsigned char *psk, unsigned int max_psk_len) {
  if (identity == nullptr || psk == nullptr || ssl == nullptr || max_psk_len == 0) return 0;
  auto *server = static_cast<dtls_server *>(SSL_get_ex_data(ssl, DTLS_EX_OWNER));
  if (server == nullptr || server->psk_table == nullptr) return 0;
  ql_hashmap *table = server->psk_table;
  // The identity the peer sent is the lookup key.
  auto *entry = reinterpret_cast<const dtls_psk_entry *>(table->get(table, reinterpret_cast<uint64_t>(identity)));
  WLOG_D("DTLS_server ID: %s", wlog_escaped(identity).text);
  if (entry == nullptr) return 0;
  const size_t n = strnlen(entry->psk_key, max_psk_len - 1);
  memcpy(psk, entry->psk_key, n);
  return static_cast<unsigned int>(n);
}

// The client's identity and key were copied by dtls_configure_client_context; the identity is cut
// to max_identity_len - 1 characters and the key to max_psk_len - 1 bytes.
unsigned int psk_client_cb(SSL *ssl, const char *, char *identity, unsigned int max_identity_len,
                           unsigned char *psk, unsigned int max_psk_len) {
  if (identity == nullptr || psk == nullptr || ssl == nullptr || max_identity_len == 0 || max_psk_len == 0) return 0;
  auto *client = static_cast<dtls_client *>(SSL_get_ex_data(ssl, DTLS_EX_OWNER));
  if (client == nullptr) return 0;
  copy_text(identity, max_identity_len, client->psk_identity);
  const size_t n = strnlen(client->psk_key, max_psk_len - 1);
  memcpy(psk, client->psk_key, n);
  return static_cast<unsigned int>(n);
}

namespace {

// The HMAC-SHA1 of the server's cookie key of one epoch, ready for a
// message; NULL when the library failed. Every epoch's key is new, so an
// old cookie stops verifying.
EVP_MAC_CTX *epoch_mac(const dtls_server *server, uint64_t epoch) {
  uint8_t epoch_bytes[8];
  // The epoch in big-endian order: epoch 5 gives seven zero bytes and then 5.
  for (int i = 0; i < 8; ++i) epoch_bytes[i] = static_cast<uint8_t>(epoch >> (56 - 8 * i));
  unsigned char key[EVP_MAX_MD_SIZE];
  unsigned int key_len = 0;
  // The epoch's key is HMAC-SHA256 of the epoch bytes under the server's cookie secret.
  if (HMAC(EVP_sha256(), server->cookie_secret, sizeof server->cookie_secret, epoch_bytes, sizeof epoch_bytes, key,
           &key_len) == nullptr) return nullptr;
  EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *mac = hmac == nullptr ? nullptr : EVP_MAC_CTX_new(hmac);
  EVP_MAC_free(hmac);  // the context holds its own reference
  char digest[] = "SHA1";
  // SHA1 makes a 20-byte digest, which dtls_cookie_make requires.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (mac != nullptr && EVP_MAC_init(mac, key, key_len, params) != 1) {
    EVP_MAC_CTX_free(mac);
    mac = nullptr;
  }
  // The raw key is wiped whether or not the context was made; the context keeps its own copy.
  OPENSSL_cleanse(key, sizeof key);
  return mac;
}

}  // namespace

// Frees both cached contexts, including any made for a single call of dtls_cookie_make.
dtls_cookie_keys::~dtls_cookie_keys() {
  for (EVP_MAC_CTX *mac : this->mac) EVP_MAC_CTX_free(mac);
}

bool dtls_cookie_make(const dtls_server *server, const sockaddr_in &peer, uint64_t epoch, uint8_t out[20],
                      dtls_cookie_keys *keys) noexcept {
  // The cookie of the server's address and the peer's under the epoch's
  // key: a cookie needs nothing stored per peer.
  dtls_cookie_keys once;
  if (keys == nullptr) keys = &once;
  // Two slots, one per parity of the epoch, so the current epoch and the one before it are cached
  // side by side: epoch 7 uses slot 1 and epoch 6 slot 0.
  const size_t slot = epoch & 1;
  EVP_MAC_CTX *&mac = keys->mac[slot];
  if (mac != nullptr && keys->epoch[slot] == epoch) {
    // A null key restarts the cached context under the key it already holds, which saves deriving
    // the epoch's key again.
    if (EVP_MAC_init(mac, nullptr, 0, nullptr) != 1) return false;  // the same key again
  } else {
    EVP_MAC_CTX_free(mac);
    mac = epoch_mac(server, epoch);
    // The epoch is recorded even when the context failed; the null context makes the next call
    // derive it again.
    keys->epoch[slot] = epoch;
    if (mac == nullptr) return false;
  }
  // The message is the server's local address followed by the peer's, 2 × sizeof(sockaddr_in)
  // bytes.
  unsigned char message[2 * sizeof(sockaddr_in)] = {};
  memcpy(message, &server->local_addr, sizeof(sockaddr_in));
  memcpy(message + sizeof(sockaddr_in), &peer, sizeof(sockaddr_in));
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t digest_len = 0;
  const bool ok = EVP_MAC_update(mac, message, sizeof message) == 1 &&
                  EVP_MAC_final(mac, digest, &digest_len, sizeof digest) == 1 && digest_len == 20;
  if (ok) memcpy(out, digest, 20);
  return ok;
}

bool dtls_cookie_valid(const dtls_server *server, const sockaddr_in &peer, const uint8_t *cookie, size_t length,
                       uint64_t now_ns, dtls_cookie_keys *keys) noexcept {
  // Only a cookie of exactly DTLS_COOKIE_LENGTH bytes is checked.
  if (server == nullptr || cookie == nullptr || length != DTLS_COOKIE_LENGTH) return false;
  const uint64_t epoch = dtls_cookie_epoch(now_ns);
  // The current epoch, then the one before it, so a cookie made just before an epoch ends still
  // verifies in the next one; the comparison takes the same time wherever the bytes differ.
  for (uint64_t e : {epoch, epoch - 1}) {
    uint8_t expected[20];
    if (dtls_cookie_make(server, peer, e, expected, keys) && CRYPTO_memcmp(cookie, expected, DTLS_COOKIE_LENGTH) == 0)
      return true;
  }
  return false;
}

int generate_cookie(SSL *ssl, unsigned char *cookie, unsigned int *cookie_len) {
  if (ssl == nullptr || cookie == nullptr || cookie_len == nullptr) return 0;
  auto *server = static_cast<dtls_server *>(SSL_get_ex_data(ssl, DTLS_EX_OWNER));
  auto *session = static_cast<dtls_session *>(SSL_get_ex_data(ssl, DTLS_EX_SESSION));
  if (server == nullptr || session == nullptr) return 0;
  // The cookie is also kept in the session, made under the current epoch.
  if (!dtls_cookie_make(server, session->peer_addr, dtls_cookie_epoch(arch_monotime()), session->cookie)) return 0;
  memcpy(cookie, session->cookie, DTLS_COOKIE_LENGTH);
  *cookie_len = DTLS_COOKIE_LENGTH;
  WLOG_DUMP(WLOG_DEBUG, cookie, DTLS_COOKIE_LENGTH, "DTLS_server Generated cookie hashsum");
  return 1;
}

int verify_cookie(SSL *ssl, const unsigned char *cookie, unsigned int cookie_len) {
  if (ssl == nullptr || cookie == nullptr) return 0;
  auto *server = static_cast<dtls_server *>(SSL_get_ex_data(ssl, DTLS_EX_OWNER));
  auto *session = static_cast<dtls_session *>(SSL_get_ex_data(ssl, DTLS_EX_SESSION));
  if (server == nullptr || session == nullptr) return 0;
  const uint64_t now = arch_monotime();
  uint8_t local[20] = {};
  (void)dtls_cookie_make(server, session->peer_addr, dtls_cookie_epoch(now), local);
  WLOG_DUMP(WLOG_DEBUG, cookie, cookie_len, "DTLS_server Remote cookie hashsum");
  WLOG_DUMP(WLOG_DEBUG, local, DTLS_COOKIE_LENGTH, "DTLS_server Local cookie hashsum");
  if (dtls_cookie_valid(server, session->peer_addr, cookie, cookie_len, now)) return 1;
  WLOG_D("DTLS_server Remote cookie hashsum does not match with the local one");
  return 0;
}

// The highest of the server's UDP and control descriptors and of every session's relay and SSL
// descriptors; with no session map, the first two only.
int32_t dtls_get_max_fd(const dtls_server *server) noexcept {
  if (server == nullptr) return 0;
  int32_t highest = std::max(server->udp_sock, server->ctrl_socks[0]);
  if (server->sessions == nullptr) return highest;
  ql_map_view *values = server->sessions->value_set;
  ql_iterator it;
  values->iterator->init(&it, values);
  while (values->iterator->has_next(&it)) {
    const auto *s = reinterpret_cast<const dtls_session *>(values->iterator->next(&it));
    highest = std::max({highest, s->relay_fd, s->ssl_fd});
  }
  return highest;
}

// Setting the MTU to DTLS_BUFFER_SIZE and asking for the data MTU gives the largest plaintext one
// record carries within that size; 0 when the MTU is refused.
uint32_t dtls_payload_max(SSL *ssl) noexcept {
  // Only the handshake reads the link MTU, and it is over: set, it serves
  // the library's own sum of the cipher's overhead.
  if (SSL_set_mtu(ssl, DTLS_BUFFER_SIZE) <= 0) return 0;
  return static_cast<uint32_t>(DTLS_get_data_mtu(ssl));
}

void dtls_make_room(int fd) noexcept {
  const int room = DTLS_SOCKET_RCVBUF;
  // SO_RCVBUFFORCE may exceed the system limit but needs privilege; when it fails, SO_RCVBUF asks
  // for the same size within that limit.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
}

void dtls_send_wakeup(int fd) noexcept {
  // Never blocks; when the control socket is full the wake-up is dropped, and an earlier one is
  // still pending.
  if (fd >= 0) (void)send(fd, DTLS_WAKEUP, sizeof DTLS_WAKEUP, MSG_DONTWAIT);
}

// On a datagram socket each recv removes a whole datagram, so a 1-byte buffer empties the queue
// until recv fails with EAGAIN.
void dtls_drain(int fd) noexcept {
  char scrap[1];
  while (recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) >= 0) {
  }
}

// The fewest body bytes a protected record of the current cipher can have. For example, an AES-GCM
// suite gives 8 + 16 = 24, and AES-CBC with SHA1 gives 16 + 20 + 1 = 37; with no cipher yet it is
// 0, and no record is refused for length.
uint32_t dtls_record_floor(SSL *ssl) noexcept {
  const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return 0;
  const EVP_MD *md = SSL_CIPHER_is_aead(cipher) ? nullptr : EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
  const EVP_CIPHER *enc = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
  const int mac = md != nullptr ? EVP_MD_get_size(md) : 0;
  if (enc == nullptr) return static_cast<uint32_t>(std::max(mac, 0));  // no encryption: the MAC alone
  const int mode = EVP_CIPHER_get_mode(enc);
  if (SSL_CIPHER_is_aead(cipher)) {
    // The explicit nonce of GCM and CCM, and the tag (8 bytes for CCM8).
    const bool explicit_nonce = mode == EVP_CIPH_GCM_MODE || mode == EVP_CIPH_CCM_MODE;
    const char *name = SSL_CIPHER_get_name(cipher);
    // The tag length is read from the suite's name.
    const uint32_t tag = strstr(name, "CCM8") != nullptr ? 8 : 16;
    return (explicit_nonce ? 8 : 0) + tag;
  }
  // A block cipher: its explicit IV, then at least the MAC and the padding
  // length byte.
  const int block = mode == EVP_CIPH_CBC_MODE ? EVP_CIPHER_get_block_size(enc) : 0;
  return static_cast<uint32_t>(std::max(block, 0) + std::max(mac, 0) + (block > 0 ? 1 : 0));
}

const char *dtls_datagram_flaw(const uint8_t *data, size_t length, uint32_t floor) noexcept {
  // A DTLS record header: type, version, epoch at bytes 3 and 4, sequence number, and the body
  // length at bytes 11 and 12.
  constexpr size_t kHeader = 13;
  if (length > DTLS_BUFFER_SIZE) return "longer than any record the peer sends";
  // An empty datagram would read as the end of the stream.
  if (length < kHeader) return "shorter than a record header";
  size_t at = 0;
  // Walks the records packed in one datagram: a body length of 64 moves on by 77 bytes. Fewer than
  // 13 bytes left ends the walk without a finding.
  while (length - at >= kHeader) {
    const uint8_t *r = data + at;
    const size_t body = static_cast<size_t>(r[11]) << 8 | r[12];
    // Epoch 0 is the unprotected handshake, so the floor applies only to later epochs.
    const bool protected_epoch = (r[3] | r[4]) != 0;
    if (protected_epoch && body < floor) return "a protected record shorter than its cipher's overhead";
    if (body > length - at - kHeader) return nullptr;  // cut short: the library discards the rest
    at += kHeader + body;
  }
  return nullptr;
}

// Counts every drop but logs at most one line per second; each line gives the drops since the
// previous line and the total. The first drop always logs, since line_at starts at 0.
void dtls_note_dropped(dtls_drop_count &count, const char *tag, const sockaddr_in &peer, const char *why) noexcept {
  const uint64_t total = count.total.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t now = arch_monotime();
  if (count.line_at != 0 && now - count.line_at < 1000000000ULL) return;
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  WLOG_W("%s Dropped %llu records from %s:%u that failed to authenticate or parse, the last %s (%llu in all)", tag,
         static_cast<unsigned long long>(total - count.logged), address, static_cast<unsigned>(ntohs(peer.sin_port)),
         why, static_cast<unsigned long long>(total));
  count.line_at = now;
  count.logged = total;
}

namespace {

// Any other command answers 0, which the library reads as not supported.
long quiet_bio_ctrl(BIO *, int command, long, void *) {
  // Flushing has nothing to do: every write is sent at once.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// Datagrams the relay queued are read first, each checked with dtls_datagram_flaw, until the relay
// is empty; after that, only the one datagram placed in incoming, which is consumed once, so the
// next read asks for a retry and SSL_read_ex ends with SSL_ERROR_WANT_READ.
int inbox_read(BIO *bio, char *out, int size) {
  auto *inbox = static_cast<dtls_inbox *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  while (!inbox->relay_drained && inbox->relay_fd >= 0) {
    const ssize_t n = recv(inbox->relay_fd, out, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n < 0) {
      inbox->relay_drained = true;
      break;
    }
    // Relayed before the link was connected, so never checked: one that
    // fails is skipped.
    if (dtls_datagram_flaw(reinterpret_cast<const uint8_t *>(out), static_cast<size_t>(n), inbox->floor) == nullptr)
      return static_cast<int>(n);
  }
  if (inbox->incoming == nullptr) {
    BIO_set_retry_read(bio);
    return -1;
  }
  // A buffer smaller than the datagram receives only its first size bytes.
  const size_t n = std::min(static_cast<size_t>(size), inbox->incoming_length);
  memcpy(out, inbox->incoming, n);
  inbox->incoming = nullptr;
  return static_cast<int>(n);
}

}  // namespace

BIO_METHOD *dtls_bio_method(const char *name, int (*write)(BIO *, const char *, int),
                            int (*read)(BIO *, char *, int)) noexcept {
  // A fresh type index for each method made.
  BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  // A setter that fails frees the method and returns null, so no half-built method is used.
  if (m != nullptr && ((write != nullptr && BIO_meth_set_write(m, write) != 1) ||
                       (read != nullptr && BIO_meth_set_read(m, read) != 1) ||
                       BIO_meth_set_ctrl(m, quiet_bio_ctrl) != 1)) {
    BIO_meth_free(m);
    m = nullptr;
  }
  return m;
}

// A null method or a failed allocation gives null with the error queue cleared.
BIO *dtls_bio_new(BIO_METHOD *method, void *data) noexcept {
  BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  BIO_set_data(bio, data);
  // Marked initialised so the library calls the method's read and write.
  BIO_set_init(bio, 1);
  return bio;
}

BIO *dtls_inbox_bio(dtls_inbox *inbox) noexcept {
  // Made once on the first call; when that fails, every call returns null, and the client's
  // handshake then ends as failed.
  static BIO_METHOD *const method = dtls_bio_method("dtls inbox", nullptr, inbox_read);
  return dtls_bio_new(method, inbox);
}

// The record is read under the given lock, as every other use of the SSL object is. It returns the
// plaintext length, 0 when the library waits for more input or output, and -1 for any other
// outcome, including a close alert.
int64_t dtls_read_record(SSL *ssl, std::mutex &lock, uint8_t *out) noexcept {
  size_t got = 0;
  int ok;
  int error = SSL_ERROR_NONE;
  {
    std::lock_guard<std::mutex> g(lock);
    ok = SSL_read_ex(ssl, out, DTLS_BUFFER_SIZE, &got);
    if (ok != 1) {
      error = SSL_get_error(ssl, ok);
      ERR_clear_error();
    }
  }
  if (ok == 1 && got > 0) return static_cast<int64_t>(got);
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
}
