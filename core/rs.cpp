// Building and tearing down the routing service: key types, GUID prefix,
// maps and locks, sockets, "ev_root", data spaces, receiving threads and
// the discovery participant, and the one teardown that also undoes a failed
// start at any step.
#include "core/rs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>


#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/gds.h"
#include "core/rs_mesh.h"
#include "core/rs_private.h"
#include "discovery/rsdp.h"
#include "discovery/rsdp_replay.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/event/event.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"
#include "rtps/rtps.h"
#include "rtps/rtps_socket.h"

namespace {

uint32_t word_le(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

const uint8_t *key_bytes(uint64_t key) { return reinterpret_cast<const uint8_t *>(key); }

const uint64_t kHashSeed = [] {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = arch_monotime();
  return seed;
}();

// The 64-bit finaliser of MurmurHash3: each input bit flips about half the output bits.
constexpr uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

void close_if_open(int &fd) {
  if (fd >= 0) arch_socket_close(fd);
  fd = -1;
}

void raise_max_fd(rs *s, int fd) {
  if (fd > s->max_fd) s->max_fd = fd;
}

bool init_recursive(pthread_mutex_t *m, const pthread_mutexattr_t *attr) { return pthread_mutex_init(m, attr) == 0; }

// Frees each heap key copy (and, for topic_names, the name) and empties the map.
void empty_map(ql_hashmap *map, bool free_values) {
  if (map == nullptr) return;
  rs_map_each(map, [free_values](uint64_t key, uint64_t value) {
    free(reinterpret_cast<void *>(key));
    if (free_values) free(reinterpret_cast<void *>(value));
  });
  map->clear(map);
}

void send_leave_to_all(rs *s) {
  uint8_t msg[RSMSG_NAME_LEN];
  pthread_mutex_lock(&s->gds_lock);
  ql_map_view *values = s->gds_by_addr->value_set;
  ql_iterator it;
  values->iterator->init(&it, values);
  while (values->iterator->has_next(&it)) {
    auto *space = reinterpret_cast<gds *>(values->iterator->next(&it));
    gds_build_rsmsg(space, RSMSG_TYPE_LEAVE, 0, msg);
    gds_send_rsmsg(space, msg);
  }
  pthread_mutex_unlock(&s->gds_lock);
}

// gds_destroy unlinks a data space by value from every map, so each round
// removes the first one, whatever key it sits under now.
void destroy_all_spaces(rs *s) {
  for (;;) {
    pthread_mutex_lock(&s->gds_lock);
    auto *space = reinterpret_cast<gds *>(ql_entry_set_get_first(s->gds_by_addr->value_set));
    pthread_mutex_unlock(&s->gds_lock);
    if (space == nullptr) break;
    gds_destroy(space);
  }
}

// Waits until the deferred frees posted so far have run: a call posted
// after them with the same delay runs after them. The engine's own drain
// at its stop is bounded, and frees left to it on a busy host would leak.
void wait_for_deferred_frees(rs *s) {
  std::atomic<bool> done{false};
  auto mark = [](void *flag) { static_cast<std::atomic<bool> *>(flag)->store(true); };
  if (s->ev_root == nullptr ||
      !event_add2(s->ev_root, RS_EVENT_DEFERRED_CALL, 100000000ULL + 1, reinterpret_cast<uint64_t>(+mark),
                  reinterpret_cast<uint64_t>(&done)))
    return;
  const uint64_t t0 = arch_monotime();
  while (!done.load() && arch_monotime() - t0 < 10000000000ULL) arch_sleep(1000000);
  // Not run in time: it must not be run later with the flag gone.
  if (!done.load())
    event_cancel(s->ev_root, RS_EVENT_DEFERRED_CALL, 2, reinterpret_cast<uint64_t>(&done), nullptr, nullptr);
}

// The teardown: the same steps, in the same order, for rs_destroy and for
// a start-up that failed at any point.
void teardown(rs *s) {
  s->stopping = true;
  rsdp_destroy(s->rsdp);
  s->rsdp = nullptr;
  if (s->gds_by_addr != nullptr) send_leave_to_all(s);
  // Each waits up to 100 ms for a datagram: told together, they end within
  // one such wait rather than two.
  thread_ctl *const receivers[] = {&s->internal_rx, &s->endpoint_rx};
  rs_thread_stop_together(receivers);
  rs_thread_release(&s->internal_rx);
  rs_thread_release(&s->endpoint_rx);
  rs_dtls_server_stop(s);
  if (s->gds_by_addr != nullptr) destroy_all_spaces(s);
  wait_for_deferred_frees(s);
  empty_map(s->gds_by_guidprefix, false);
  empty_map(s->topic_names, true);
  empty_map(s->compression_stats, false);
  empty_map(s->prio_levels, false);
  gds_release_index(s->endpoints_by_prefix, false);
  s->endpoints_by_prefix = nullptr;
  // The one timer no data space owns; left queued it would hold the
  // engine's drain for its whole time.
  event_cancel(s->ev_root, GDS_EVENT_RECLAIM, 1, 0, nullptr, nullptr);
  // Lets the deferred frees posted above run before the engine goes.
  event_stop(s->ev_root);
  s->ev_root = nullptr;
  // Transmit threads and the hello timers on ev_root send on these sockets:
  // they close once every such thread has been joined.
  close_if_open(s->sock_endpoint);
  close_if_open(s->pm_tx);
  for (uint32_t d = 0; d < RS_DOMAIN_COUNT; d++) {
    close_if_open(s->pmm_rx[d]);
    close_if_open(s->pum_rx[d]);
  }
  config_destroy(s->config);
  s->config = nullptr;
  for (ql_hashmap *m : {s->gds_by_addr, s->gds_by_guidprefix, s->participants, s->topic_names,
                        s->compression_stats, s->prio_levels})
    ql_hashmap_destroy(m);
  if (s->locks_ready) {
    pthread_mutex_destroy(&s->gds_lock);
    pthread_mutex_destroy(&s->participant_lock);
    pthread_mutex_destroy(&s->endpoint_lock);
  }
  pthread_mutex_destroy(&s->tx_limit_lock);
  rs_dtls_server_destroy(s);
  rsdp_replay_destroy(s->replay);
  rs_mesh_destroy(s->mesh);
  WLOG_I(RS_TAG "RS[%s] destroyed", rtps_guid_to_str(s->guid_prefix, 12));
  free(s);
}


// Relayed participant announcements hand local applications this socket's
// port, and they keep it while the router restarts: with the non-secure
// channel off it still takes the configured port (plain datagrams from
// beyond the subnet stay refused), an ephemeral one only when that is not
// to be had, or when it is the local sending socket's (opened later).
int open_endpoint(const config *c) {
  const bool fixed = c->non_secure_enabled || ((!c->secure_enabled || c->non_secure_port != c->secure_port) &&
                                               c->non_secure_port != RS_LOCAL_TX_PORT);
  int fd = fixed ? rtps_socket_open(c->interface_address, c->interface_address, c->non_secure_port, false) : -1;
  if (fd < 0 && !c->non_secure_enabled) fd = rtps_socket_open(c->interface_address, c->interface_address, 0, false);
  // Every peer and every local writer that addresses the router shares this
  // socket: room for many reliable writers' windows at once, past the
  // system's ordinary ceiling when the process may (else the ceiling holds).
  const int room = RS_ENDPOINT_RCVBUF;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  return fd;
}

// Serving every domain takes two sockets per domain here and one in the
// discovery participant; a limit below that leaves domains unserved, so
// the operator learns it at start rather than from a line per domain.
constexpr uint32_t kStartSpare = 16;
constexpr uint64_t kDescriptorsNeeded = 3 * RS_DOMAIN_COUNT + kStartSpare;

// The soft descriptor limit; RLIM_INFINITY when there is none or it cannot be read.
uint64_t descriptor_limit() {
  struct rlimit lim {};
  return getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : RLIM_INFINITY;
}

void warn_descriptor_limit(const config *c) {
  if (!c->domain_filter_all) return;
  const uint64_t limit = descriptor_limit();
  if (limit != RLIM_INFINITY && limit < kDescriptorsNeeded)
    WLOG_W(RS_TAG "Serving all domains needs about %lu file descriptors, but the limit is %lu: raise it "
           "(ulimit -n, LimitNOFILE=) or some domains go unserved",
           static_cast<unsigned long>(kDescriptorsNeeded), static_cast<unsigned long>(limit));
}

void log_no_domain_fits() {
  WLOG_F(RS_TAG "No domain can be served: the file descriptor limit %lu leaves no room for their sockets",
         static_cast<unsigned long>(descriptor_limit()));
}

// Descriptors held while the domains' sockets are opened, so that what the
// start opens after them (the discovery participant's socket of each served
// domain among it) still finds room under the limit: a domain is served
// only when its share of the whole fits.
struct DescriptorReserve {
  int fds[RS_DOMAIN_COUNT + kStartSpare];
  uint32_t count = 0;
  // False (errno set) when the limit leaves no descriptor to hold.
  bool take(int like) {
    const int fd = fcntl(like, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    fds[count++] = fd;
    return true;
  }
  void give_back(uint32_t to) {
    while (count > to) close(fds[--count]);
  }
  ~DescriptorReserve() {
    for (uint32_t i = 0; i < count; i++) close(fds[i]);
  }
};

// The two receiving sockets of domain d; false when either cannot be opened.
bool open_domain(rs *s, uint32_t d) {
  const char *ifaddr = s->config->interface_address;
  s->pmm_rx[d] = rtps_socket_open(ifaddr, RS_MULTICAST_GROUP, static_cast<uint16_t>(7400 + 250 * d), true);
  if (s->pmm_rx[d] < 0) {
    const int e = errno;
    WLOG_E(RS_TAG "Failed to open pmm_rx socket: %s", strerror(e));
    errno = e;
    return false;
  }
  s->pum_rx[d] = rtps_socket_open(ifaddr, RS_MULTICAST_GROUP, static_cast<uint16_t>(7401 + 250 * d), true);
  if (s->pum_rx[d] < 0) {
    const int e = errno;
    WLOG_E(RS_TAG "Failed to open pum_rx socket: %s", strerror(e));
    errno = e;
    return false;
  }
  return true;
}

bool open_sockets(rs *s) {
  config *c = s->config;
  s->sock_endpoint = open_endpoint(c);
  if (s->sock_endpoint < 0) {
    WLOG_W(RS_TAG "Failed to open endpoint socket: %s", strerror(errno));
    return false;
  }
  raise_max_fd(s, s->sock_endpoint);
  if (c->secure_enabled && !rs_dtls_server_start(s)) {
    WLOG_W(RS_TAG "Failed to open secure endpoint(dtls)");
    return false;
  }
  s->pm_tx = rtps_socket_open(c->interface_address, RS_MULTICAST_GROUP, RS_LOCAL_TX_PORT, true);
  if (s->pm_tx < 0) {
    WLOG_E(RS_TAG "Failed to open pm_tx socket: %s", strerror(errno));
    return false;
  }
  raise_max_fd(s, s->pm_tx);
  warn_descriptor_limit(c);
  DescriptorReserve reserve;
  if (c->domain_filter_all) {
    for (uint32_t i = 0; i < kStartSpare; i++) {
      if (!reserve.take(s->pm_tx)) {
        log_no_domain_fits();
        return false;
      }
    }
  }
  uint32_t served = 0;
  int last_error = 0;
  for (uint32_t d = 0; d < RS_DOMAIN_COUNT; d++) {
    if (!config_filter_domainId(c, d)) continue;
    const uint32_t held = reserve.count;
    if ((c->domain_filter_all && !reserve.take(s->pm_tx)) || !open_domain(s, d)) {
      const int e = errno;
      last_error = e;
      reserve.give_back(held);
      if (!c->domain_filter_all) {
        WLOG_E(RS_TAG "Domain %u cannot be served: its ports %u and %u cannot be bound (%s)", d, 7400 + 250 * d,
               7401 + 250 * d, strerror(e));
        return false;
      }
      // Serving every domain, the router binds ports across the system's
      // ephemeral range, where any socket on the host may hold one: that
      // domain alone goes unserved, for the discovery participant too.
      close_if_open(s->pmm_rx[d]);
      close_if_open(s->pum_rx[d]);
      c->domain_filter[d / 64] &= ~(uint64_t{1} << (d % 64));
      WLOG_W(RS_TAG "Domain %u is not served: its ports %u and %u cannot be bound (%s)", d, 7400 + 250 * d,
             7401 + 250 * d, strerror(e));
      continue;
    }
    served++;
    raise_max_fd(s, s->pmm_rx[d] > s->pum_rx[d] ? s->pmm_rx[d] : s->pum_rx[d]);
  }
  if (c->domain_filter_all && served == 0) {
    // Each domain's own line said why; the limit is named when it was the cause.
    if (last_error == EMFILE) log_no_domain_fits();
    return false;
  }
  return true;
}

bool start_event_engine(rs *s) {
  s->ev_root = event_init("ev_root");
  if (s->ev_root == nullptr) return false;
  if (!event_start(s->ev_root, event_processor, s)) return false;
  if (!rs_wait_started([](void *e) { return static_cast<event_engine *>(e)->started.load(std::memory_order_acquire) != 0; },
                       s->ev_root)) {
    WLOG_F(RS_TAG "Event thread(ev_root) is not responding");
    return false;
  }
  return true;
}

bool create_spaces(rs *s) {
  const config *c = s->config;
  if (gds_create(s, GDS_TYPE_INTERNAL, "INTERNAL", s->internal_key, s->guid_prefix) == nullptr) {
    WLOG_F(RS_TAG "Failed to create internal GDS");
    return false;
  }
  if (c->bridges == nullptr) return true;
  for (uint64_t i = 0; i < c->bridges->size; i++) {
    auto *b = reinterpret_cast<const config_bridge *>(c->bridges->get(c->bridges, i));
    WLOG_I(RS_TAG "Inflating %s GDS from bridge '%s'", b->secure == 1 ? "Secure" : "Non Secure", b->name);
    if (gds_create_from_bridge(s, b) == nullptr) {
      WLOG_F(RS_TAG "Failed to inflate GDS from bridge '%s'", b->name);
      return false;
    }
  }
  return true;
}

bool start_receivers(rs *s) {
  int r = rs_thread_start(&s->internal_rx, s, rs_internal_rx_thread_run);
  if (r > 0) WLOG_F(RS_TAG "Internal Rx thread is not responding");
  if (r != 0) return false;
  r = rs_thread_start(&s->endpoint_rx, s, rs_endpoint_rx_thread_run);
  if (r > 0) WLOG_F(RS_TAG "Endpoint Rx thread is not responding");
  return r == 0;
}

}  // namespace

uint64_t b12_hash(uint64_t key) noexcept {
  // Every byte reaches the low bits a map's mask keeps, and the per-process
  // seed keeps a peer from choosing prefixes that share a bucket.
  const uint8_t *p = key_bytes(key);
  uint64_t low = word_le(p) | static_cast<uint64_t>(word_le(p + 4)) << 32;
  return mix64(mix64(low ^ kHashSeed) ^ word_le(p + 8));
}

bool b12_equals(uint64_t a, uint64_t b) noexcept { return memcmp(key_bytes(a), key_bytes(b), 12) == 0; }

int32_t b12_compare(uint64_t a, uint64_t b) noexcept {
  int c = memcmp(key_bytes(a), key_bytes(b), 12);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

uint64_t b16_hash(uint64_t key) noexcept {
  // As b12_hash, for all sixteen bytes: GUIDs come from any participant or
  // plain peer, and the routing decision looks them up for every message.
  const uint8_t *p = key_bytes(key);
  uint64_t low = word_le(p) | static_cast<uint64_t>(word_le(p + 4)) << 32;
  uint64_t high = word_le(p + 8) | static_cast<uint64_t>(word_le(p + 12)) << 32;
  return mix64(mix64(low ^ kHashSeed) ^ high);
}

bool b16_equals(uint64_t a, uint64_t b) noexcept { return memcmp(key_bytes(a), key_bytes(b), 16) == 0; }

int32_t b16_compare(uint64_t a, uint64_t b) noexcept {
  int c = memcmp(key_bytes(a), key_bytes(b), 16);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void rs_register_key_types() noexcept {
  ql_register_type(QL_TYPE_GUIDPREFIX, b12_hash, b12_equals, b12_compare);
  ql_register_type(QL_TYPE_GUID, b16_hash, b16_equals, b16_compare);
}

bool rs_random_bytes(void *out, size_t n) noexcept {
  auto *p = static_cast<uint8_t *>(out);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void rs_make_guid_prefix(uint8_t out[12], const char *public_address, uint16_t port, const uint8_t noise[3]) noexcept {
  out[0] = 0x52;
  out[1] = 0x53;
  uint32_t addr = 0xFFFFFFFFu;  // network order; unparsable text gives FF FF FF FF
  if (!arch_strtoip(public_address, &addr)) addr = 0xFFFFFFFFu;
  memcpy(out + 2, &addr, 4);
  out[6] = static_cast<uint8_t>(port >> 8);
  out[7] = static_cast<uint8_t>(port);
  memcpy(out + 8, noise, 3);
  out[11] = 0xFF;
}

bool rs_wait_started(bool (*is_started)(void *), void *arg) noexcept {
  // A thread usually starts within microseconds; on a loaded host it may
  // not run for a while, so after a short spin the wait sleeps in 1 ms steps.
  const uint64_t t0 = arch_monotime();
  uint64_t waited = 0;
  while (!is_started(arg) && waited <= RS_THREAD_START_LIMIT_NS) {
    arch_sleep(waited < 1000000ULL ? 0 : 1000000ULL);
    waited = arch_monotime() - t0;
  }
  return is_started(arg);
}

int rs_thread_start(thread_ctl *ctl, void *owner, void *(*body)(void *)) noexcept {
  ctl->owner = owner;
  // A restart keeps the mutex and condition of the first start.
  if (!ctl->initialised) {
    pthread_mutex_init(&ctl->mutex, nullptr);
    // Timed waits on it are on the monotonic clock, as every timer is.
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&ctl->cond, &ca);
    pthread_condattr_destroy(&ca);
    ctl->initialised = true;
  }
  __atomic_store_n(&ctl->running, 1, __ATOMIC_RELEASE);
  if (arch_thread_create(&ctl->thread, body, owner) != 0) return -1;
  ctl->created = true;
  bool ok = rs_wait_started([](void *c) { return __atomic_load_n(&static_cast<thread_ctl *>(c)->started, __ATOMIC_ACQUIRE) != 0; },
                            ctl);
  return ok ? 0 : 1;
}

void rs_thread_stop(thread_ctl *ctl) noexcept { rs_thread_stop_together({&ctl, 1}); }

void rs_thread_stop_together(std::span<thread_ctl *const> ctls) noexcept {
  for (thread_ctl *ctl : ctls) {
    if (ctl->initialised) {
      // Cleared under the mutex, which a wake-up takes before it tests the
      // flag: a wake-up racing the stop signals a thread still running or
      // finds it stopped. The broadcast wakes a worker that sleeps between passes.
      pthread_mutex_lock(&ctl->mutex);
      __atomic_store_n(&ctl->running, 0, __ATOMIC_RELEASE);
      pthread_cond_broadcast(&ctl->cond);
      pthread_mutex_unlock(&ctl->mutex);
    } else {
      __atomic_store_n(&ctl->running, 0, __ATOMIC_RELEASE);
    }
  }
  for (thread_ctl *ctl : ctls) {
    if (ctl->created) pthread_join(ctl->thread, nullptr);
    ctl->created = false;
  }
}

void rs_thread_release(thread_ctl *ctl) noexcept {
  if (!ctl->initialised) return;
  pthread_mutex_destroy(&ctl->mutex);
  pthread_cond_destroy(&ctl->cond);
  ctl->initialised = false;
}

void rs_thread_mark_started(thread_ctl *ctl, const char *name) noexcept {
  arch_thread_set_name("%s", name);
  __atomic_store_n(&ctl->started, 1, __ATOMIC_RELEASE);
}

bool rs_thread_is_running(const thread_ctl *ctl) noexcept { return __atomic_load_n(&ctl->running, __ATOMIC_ACQUIRE) != 0; }

void rs_defer_free(rs *service, void (*fn)(void *), void *ptr) noexcept {
  if (ptr == nullptr) return;
  if (service->ev_root == nullptr ||
      !event_add2(service->ev_root, RS_EVENT_DEFERRED_CALL, 100000000ULL, reinterpret_cast<uint64_t>(fn),
                  reinterpret_cast<uint64_t>(ptr)))
    fn(ptr);
}

rs *rs_create(config *cfg) noexcept {
  if (cfg == nullptr) return nullptr;
  rs_register_key_types();
  auto *s = static_cast<rs *>(calloc(1, sizeof(rs)));
  if (s == nullptr) {
    WLOG_F(RS_TAG "out of memory: Cannot allocate rs");
    config_destroy(cfg);
    return nullptr;
  }
  s->config = cfg;
  uint32_t ifaddr = 0;
  arch_strtoip(cfg->interface_address, &ifaddr);
  s->if_addr = ntohl(ifaddr);
  s->internal_key = rs_network_key(s->if_addr & cfg->netmask, 0);
  s->sock_endpoint = s->pm_tx = -1;
  for (uint32_t d = 0; d < RS_DOMAIN_COUNT; d++) s->pmm_rx[d] = s->pum_rx[d] = -1;
  s->max_fd = -1;
  pthread_mutex_init(&s->tx_limit_lock, nullptr);

  // Unpredictable bytes: a plain peer is found by its prefix, and one that
  // could be guessed could be claimed.
  uint8_t noise[3];
  if (!rs_random_bytes(noise, sizeof noise) || !rs_random_bytes(s->proof_secret, sizeof s->proof_secret)) {
    WLOG_F(RS_TAG "Cannot read the system's random source: %s", strerror(errno));
    teardown(s);
    return nullptr;
  }
  rs_make_guid_prefix(s->guid_prefix, cfg->public_address, cfg->non_secure_enabled ? cfg->non_secure_port : cfg->secure_port,
                      noise);
  WLOG_I(RS_TAG "GuidPrefix[%s] is assigned to OrvikDDS Routing Service", rtps_guid_to_str(s->guid_prefix, 12));

  s->mesh = rs_mesh_create(s->guid_prefix);
  if (s->mesh == nullptr || !rs_create_maps_and_locks(s) || !open_sockets(s) || !start_event_engine(s) || !create_spaces(s) ||
      !start_receivers(s)) {
    teardown(s);
    return nullptr;
  }
  rs_stall(rs_stall_at::start_up);
  s->rsdp = rsdp_create(s, cfg->interface_address, s->guid_prefix, rs_on_dpinfo, rs_on_topicinfo, s);
  if (s->rsdp == nullptr) {
    teardown(s);
    return nullptr;
  }
  rsdp_set_heard(s->rsdp, rs_on_heard);
  return s;
}

void rs_destroy(rs *service) noexcept {
  if (service != nullptr) teardown(service);
}

void event_processor(event *ev, void *user_data) noexcept {
  auto *s = static_cast<rs *>(user_data);
  uint32_t t = ev->type;
  if (t == RS_EVENT_DEFERRED_CALL) {
    auto fn = reinterpret_cast<void (*)(void *)>(ev->param1);
    if (fn != nullptr) fn(reinterpret_cast<void *>(ev->param2));
  } else if (t >= 0x2000000 && t <= 0x2FFFFFF) {
    gds_event_processor(ev, s);
  } else if (t >= 0x1000000) {
    WLOG_E(RS_TAG "Unknown event type: %u", t);
  }
}

bool rs_create_maps_and_locks(rs *s) noexcept {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  bool ok = init_recursive(&s->gds_lock, &attr) && init_recursive(&s->participant_lock, &attr) &&
            init_recursive(&s->endpoint_lock, &attr);
  pthread_mutexattr_destroy(&attr);
  if (!ok) return false;  // a half-initialised set is not destroyed; start-up ends here
  s->locks_ready = true;
  s->gds_by_addr = ql_hashmap_create(QL_TYPE_UINT64, 0, 8);
  s->gds_by_guidprefix = ql_hashmap_create(QL_TYPE_GUIDPREFIX, 0, 8);
  s->participants = ql_hashmap_create(QL_TYPE_GUIDPREFIX, 0, 8);
  s->topic_names = ql_hashmap_create(QL_TYPE_GUID, 0, 8);
  s->compression_stats = ql_hashmap_create(QL_TYPE_GUID, 0, 8);
  s->prio_levels = ql_hashmap_create(QL_TYPE_GUID, 0, 8);
  s->replay = rsdp_replay_create(rs_replay_first, s);
  return s->replay && s->gds_by_addr && s->gds_by_guidprefix && s->participants && s->topic_names && s->compression_stats &&
         s->prio_levels;
}

bool rs_participant_domain(rs *s, const uint8_t *prefix, int32_t *domain) noexcept {
  pthread_mutex_lock(&s->participant_lock);
  gds_participant *p = rs_find_participant(s, prefix);
  if (p != nullptr) *domain = p->domain;
  pthread_mutex_unlock(&s->participant_lock);
  return p != nullptr;
}

gds_participant *rs_find_participant(rs *service, const uint8_t *prefix) noexcept {
  return reinterpret_cast<gds_participant *>(
      service->participants->get(service->participants, reinterpret_cast<uint64_t>(prefix)));
}

gds_participant *rs_get_participant(rs *service, const uint8_t *guid_prefix) noexcept {
  if (service == nullptr || guid_prefix == nullptr) return nullptr;
  pthread_mutex_lock(&service->participant_lock);
  gds_participant *p = rs_find_participant(service, guid_prefix);
  pthread_mutex_unlock(&service->participant_lock);
  return p;
}
