// The buffered output of a stream logger: lines go into a bounded ring under
// the spin lock and a writer thread of the logger's own hands them to the
// descriptor. A stalled reader (a full pipe, a stuck journal) then never
// holds a logging thread: the ring fills, further lines are counted and
// dropped, and the count goes out as a line of its own once there is room.
#include "foundation/log/wlog.h"

#include "foundation/log/wlog_private.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

struct wlog_async {
  int fd;
  bool is_socket;
  size_t chunk;  // largest single write: a pipe write up to PIPE_BUF never blocks once poll said writable
  size_t capacity;
  char *ring;
  // Positions count bytes since start; the ring index is position % capacity.
  // `head` moves under the logger's spin lock, `tail` on the writer thread
  // (or in the exit path's signal-safe flush).
  std::atomic<uint64_t> head{0};
  std::atomic<uint64_t> tail{0};
  uint64_t dropped = 0;  // lines lost since the last notice; under the spin lock
  std::atomic<uint64_t> dropped_total{0};
  // One line is formatted here before it is copied into the ring; it is
  // only touched under the spin lock.
  char *scratch;
  size_t scratch_size;
  FILE *scratch_file;

  pthread_t thread{};
  bool thread_started = false;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond;
  std::atomic<bool> sleeping{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> halted{false};  // the signal-safe flush owns the ring from now on
  std::atomic<uint64_t> stop_deadline{0};
};

namespace {

// The writer wakes at least this often on its own, so a wake-up lost
// between a producer and the writer's wait delays a line by this at most.
constexpr uint64_t kIdleWaitNs = 200'000'000;
constexpr int kPollMs = 100;
constexpr size_t kScratchSize = 64 * 1024;
constexpr char kTruncated[] = "...\n";

uint64_t mono_ns() noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Waits at most ms for the output to take bytes; true when it does.
bool wait_writable(int fd, int ms) noexcept {
  struct pollfd p {fd, POLLOUT, 0};
  int r = poll(&p, 1, ms);
  return r > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

// Hands up to n bytes to the output without blocking on a stalled reader.
ssize_t put(const wlog_async *a, const char *p, size_t n) noexcept {
  if (n > a->chunk) n = a->chunk;
  if (a->is_socket) return send(a->fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  return write(a->fd, p, n);
}

// Writes the bytes from tail to head once. Returns false when the output
// refused them for good (closed reader, bad descriptor): they are let go.
bool write_some(wlog_async *a) noexcept {
  const uint64_t t = a->tail.load(std::memory_order_relaxed);
  const uint64_t h = a->head.load(std::memory_order_acquire);
  if (t == h) return true;
  const size_t at = t % a->capacity;
  size_t n = static_cast<size_t>(h - t);
  if (n > a->capacity - at) n = a->capacity - at;
  const ssize_t k = put(a, a->ring + at, n);
  if (k > 0) {
    a->tail.store(t + static_cast<uint64_t>(k), std::memory_order_release);
    return true;
  }
  if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  a->tail.store(h, std::memory_order_release);
  return false;
}

void *writer_run(void *arg) noexcept {
  auto *a = static_cast<wlog_async *>(arg);
  // Signals go to the process's other threads; a closed reader gives this
  // thread EPIPE instead of ending the process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    if (a->halted.load()) {
      // The exit's flush owns the ring: stay out of its way until the
      // process ends, rather than finish unjoined (a leaked thread to a
      // checker), or until an orderly stop comes after all.
      if (a->stop.load()) break;
      struct timespec nap {0, 50000000};
      nanosleep(&nap, nullptr);
      continue;
    }
    const bool empty = a->tail.load(std::memory_order_relaxed) == a->head.load(std::memory_order_acquire);
    if (a->stop.load() && (empty || mono_ns() >= a->stop_deadline.load())) break;
    if (empty) {
      pthread_mutex_lock(&a->mutex);
      a->sleeping.store(true);
      if (a->tail.load(std::memory_order_relaxed) == a->head.load(std::memory_order_acquire) && !a->stop.load()) {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += static_cast<long>(kIdleWaitNs);
        if (until.tv_nsec >= 1000000000L) {
          until.tv_sec += 1;
          until.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&a->cond, &a->mutex, &until);
      }
      a->sleeping.store(false);
      pthread_mutex_unlock(&a->mutex);
      continue;
    }
    if (!wait_writable(a->fd, kPollMs)) continue;
    if (a->halted.load()) continue;
    write_some(a);
  }
  return nullptr;
}

// Called under the spin lock, so it takes no mutex: a signal that comes
// just before the writer waits is lost, and the writer's own timeout
// bounds the delay.
void wake(wlog_async *a) noexcept {
  if (a->sleeping.exchange(false)) pthread_cond_signal(&a->cond);
}

void ring_copy(wlog_async *a, uint64_t at, const char *p, size_t n) noexcept {
  const size_t i = at % a->capacity;
  const size_t first = n < a->capacity - i ? n : a->capacity - i;
  memcpy(a->ring + i, p, first);
  memcpy(a->ring, p + first, n - first);
}

void free_async(wlog_async *a) noexcept {
  if (a->scratch_file != nullptr) fclose(a->scratch_file);
  free(a->scratch);
  free(a->ring);
  pthread_cond_destroy(&a->cond);
  pthread_mutex_destroy(&a->mutex);
  delete a;
}

}  // namespace

bool wlog_async_start(wlog_logger *logger, size_t capacity) noexcept {
  if (logger == nullptr || logger->config.type != 0 || logger->async != nullptr || capacity == 0) return false;
  FILE *out = static_cast<FILE *>(logger->config.output);
  const int fd = out != nullptr ? fileno(out) : -1;
  if (fd < 0) return false;
  auto *a = new (std::nothrow) wlog_async;
  if (a == nullptr) return false;
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&a->cond, &ca);
  pthread_condattr_destroy(&ca);
  struct stat st {};
  a->fd = fd;
  a->is_socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  a->chunk = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? capacity : PIPE_BUF;
  a->capacity = capacity;
  a->ring = static_cast<char *>(malloc(capacity));
  a->scratch_size = kScratchSize;
  a->scratch = static_cast<char *>(malloc(a->scratch_size));
  a->scratch_file = a->scratch != nullptr ? fmemopen(a->scratch, a->scratch_size, "w") : nullptr;
  if (a->ring == nullptr || a->scratch_file == nullptr) {
    free_async(a);
    return false;
  }
  setvbuf(a->scratch_file, nullptr, _IONBF, 0);
  fflush(out);  // what the stream already buffered goes out before the ring's lines
  if (pthread_create(&a->thread, nullptr, writer_run, a) != 0) {
    free_async(a);
    return false;
  }
  a->thread_started = true;
  __atomic_store_n(&logger->async, a, __ATOMIC_RELEASE);
  return true;
}

void wlog_async_stop(wlog_logger *logger, uint64_t bound_ns) noexcept {
  if (logger == nullptr) return;
  // Producers touch the ring only under the spin lock: once it is detached
  // under the lock, lines go straight to the stream again.
  wlog_spin_lock(logger);
  wlog_async *a = logger->async;
  __atomic_store_n(&logger->async, nullptr, __ATOMIC_RELEASE);
  wlog_spin_unlock(logger);
  if (a == nullptr) return;
  a->stop_deadline.store(mono_ns() + bound_ns);
  a->stop.store(true);
  a->sleeping.store(true);
  wake(a);
  if (a->thread_started) pthread_join(a->thread, nullptr);
  free_async(a);
}

void wlog_async_flush_for_exit(wlog_logger *logger, uint64_t bound_ns) noexcept {
  wlog_async *a = logger != nullptr ? __atomic_load_n(&logger->async, __ATOMIC_ACQUIRE) : nullptr;
  if (a == nullptr) return;
  // The writer thread stops at its next look; a write it already began may
  // make its bytes appear twice, never lose them.
  a->halted.store(true);
  const uint64_t deadline = mono_ns() + bound_ns;
  for (;;) {
    if (a->tail.load() == a->head.load(std::memory_order_acquire)) return;
    const uint64_t now = mono_ns();
    if (now >= deadline) return;
    const int ms = static_cast<int>((deadline - now) / 1000000) + 1;
    if (!wait_writable(a->fd, ms < kPollMs ? ms : kPollMs)) continue;
    if (!write_some(a)) return;
  }
}

uint64_t wlog_async_dropped(const wlog_logger *logger) noexcept {
  const wlog_async *a = logger != nullptr ? __atomic_load_n(&logger->async, __ATOMIC_ACQUIRE) : nullptr;
  return a != nullptr ? a->dropped_total.load() : 0;
}

FILE *wlog_async_scratch(wlog_logger *l) noexcept {
  FILE *f = l->async->scratch_file;
  rewind(f);
  return f;
}

bool wlog_async_commit(wlog_logger *l, const wlog_prefix &p) noexcept {
  wlog_async *a = l->async;
  long len = ftell(a->scratch_file);
  if (len <= 0) return true;
  size_t n = static_cast<size_t>(len);
  if (n >= a->scratch_size) {
    // A line longer than the scratch space ends cut, still with its newline.
    n = a->scratch_size;
    memcpy(a->scratch + n - (sizeof kTruncated - 1), kTruncated, sizeof kTruncated - 1);
  }
  const uint64_t h = a->head.load(std::memory_order_relaxed);
  uint64_t room = a->capacity - static_cast<size_t>(h - a->tail.load(std::memory_order_acquire));
  uint64_t at = h;
  if (a->dropped != 0) {
    char notice[192];
    wlog_prefix np = p;
    memcpy(np.head + np.head_len - 2, "W ", 2);  // the notice is a warning whatever the line's level
    int m = snprintf(notice, sizeof notice, "%.*s%s Log   %llu log lines dropped: the output did not take them\n",
                     static_cast<int>(np.head_len), np.head, np.name, static_cast<unsigned long long>(a->dropped));
    const size_t mn = m > 0 ? (static_cast<size_t>(m) < sizeof notice ? static_cast<size_t>(m) : sizeof notice - 1) : 0;
    if (mn + n > room) {
      a->dropped++;
      a->dropped_total.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    ring_copy(a, at, notice, mn);
    at += mn;
    room -= mn;
    a->dropped = 0;
  }
  if (n > room) {
    a->dropped++;
    a->dropped_total.fetch_add(1, std::memory_order_relaxed);
    if (at != h) a->head.store(at, std::memory_order_release);
    wake(a);
    return false;
  }
  ring_copy(a, at, a->scratch, n);
  a->head.store(at + n, std::memory_order_release);
  wake(a);
  return true;
}
