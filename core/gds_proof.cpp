// Proof of address for plain links: what a peer must echo before its link
// is trusted at an address (a return-routability check, as QUIC validates a
// new path), carried in a trailer after each plain inter-router message.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "core/gds.h"
#include "core/rs_link.h"
#include "core/rs_private.h"
#include "foundation/arch/arch.h"
#include "foundation/log/wlog.h"

namespace {

constexpr size_t kChallengeAt = sizeof GDS_PROOF_MAGIC;
constexpr size_t kEchoAt = kChallengeAt + GDS_PROOF_TOKEN_LEN;

uint64_t link_key(const gds *g) { return rs_network_key(g->addr.load(), g->port.load()); }

}  // namespace

gds_proof gds_read_proof(const uint8_t *msg, int64_t n) noexcept {
  gds_proof p;
  if (n < RSMSG_HEADER_LEN) return p;
  // The length as its flag says, before the handler fixes its byte order.
  const bool little = (msg[2] & 1) != 0;
  const auto stated = static_cast<int64_t>(little ? msg[3] | msg[4] << 8 : msg[4] | msg[3] << 8);
  if (stated < RSMSG_HEADER_LEN || n < stated + static_cast<int64_t>(GDS_PROOF_LEN)) return p;
  const uint8_t *t = msg + stated;
  if (memcmp(t, GDS_PROOF_MAGIC, sizeof GDS_PROOF_MAGIC) != 0) return p;
  p.present = true;
  memcpy(p.challenge, t + kChallengeAt, GDS_PROOF_TOKEN_LEN);
  memcpy(p.echo, t + kEchoAt, GDS_PROOF_TOKEN_LEN);
  return p;
}

void gds_proof_token(const rs *service, uint64_t key, uint8_t out[GDS_PROOF_TOKEN_LEN]) noexcept {
  uint8_t data[8];
  for (int i = 0; i < 8; i++) data[i] = static_cast<uint8_t>(key >> (8 * i));
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), service->proof_secret, sizeof service->proof_secret, data, sizeof data, mac, &len) ==
          nullptr ||
      len < GDS_PROOF_TOKEN_LEN) {
    // Never a value a peer could echo by chance: all zeros count as none.
    memset(out, 0, GDS_PROOF_TOKEN_LEN);
    return;
  }
  memcpy(out, mac, GDS_PROOF_TOKEN_LEN);
}

bool gds_proof_holds(const rs *service, const gds_proof &proof, uint64_t key) noexcept {
  if (!proof.present) return false;
  uint8_t want[GDS_PROOF_TOKEN_LEN];
  gds_proof_token(service, key, want);
  static constexpr uint8_t none[GDS_PROOF_TOKEN_LEN] = {};
  return memcmp(want, none, sizeof want) != 0 && CRYPTO_memcmp(want, proof.echo, sizeof want) == 0;
}

bool gds_is_proven(const gds *space) noexcept {
  if (space->type != static_cast<uint32_t>(GDS_TYPE_NON_SECURE)) return false;
  const uint64_t at = space->proven_key.load();
  return at != 0 && at == link_key(space);
}

void gds_keep_challenge(gds *space, const gds_proof &proof) noexcept {
  if (!proof.present) return;
  uint64_t w[2];
  memcpy(w, proof.challenge, sizeof w);
  space->echo_words[0] = w[0];
  space->echo_words[1] = w[1];
}

size_t gds_append_proof(const gds *space, uint8_t *msg, size_t len, uint64_t key, const uint8_t *echo) noexcept {
  uint8_t *t = msg + len;
  memcpy(t, GDS_PROOF_MAGIC, sizeof GDS_PROOF_MAGIC);
  gds_proof_token(space->rs, key, t + kChallengeAt);
  // The peer's challenge goes to the peer's address alone: sent to a
  // candidate address, it would tell whoever is there how to pass for us.
  uint64_t w[2] = {0, 0};
  if (key == link_key(space)) {
    w[0] = space->echo_words[0].load();
    w[1] = space->echo_words[1].load();
  }
  memcpy(t + kEchoAt, w, sizeof w);
  if (echo != nullptr) memcpy(t + kEchoAt, echo, GDS_PROOF_TOKEN_LEN);
  return len + GDS_PROOF_LEN;
}

void gds_challenge(gds *space, uint32_t addr, uint16_t port) noexcept {
  const uint64_t key = rs_network_key(addr, port);
  const uint64_t now = arch_monotime();
  for (uint32_t i = 0; i < GDS_CHALLENGES_KEPT; i++)
    if (space->challenged_key[i].load() == key && now - space->challenged_at[i].load() < GDS_CHALLENGE_PAUSE_NS)
      return;
  const uint32_t slot = space->challenged_next.fetch_add(1) % GDS_CHALLENGES_KEPT;
  space->challenged_key[slot] = key;
  space->challenged_at[slot] = now;
  uint8_t msg[RSMSG_NAME_LEN];
  gds_build_rsmsg(space, RSMSG_TYPE_HELLO_REQ, 0, msg);
  if (wlog_on(WLOG_DEBUG)) {
    char name[256];
    gds_get_name(space, name);
    WLOG_D(GDS_TAG "Asking [%s:%u], which names the router of GDS(%s), to prove its address",
           rs_ip_text(addr).text, static_cast<unsigned>(port), name);
  }
  gds_send_rsmsg_w_addr(space, msg, addr, port);
}

void gds_answer_hello(gds *space, const gds_proof &request) noexcept {
  uint8_t msg[RSMSG_NAME_LEN];
  gds_build_rsmsg(space, RSMSG_TYPE_HELLO_RES, 0, msg);
  gds_send_rsmsg_echoing(space, msg, request.present ? request.challenge : nullptr);
}
