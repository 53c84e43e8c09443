// Clocks, sleeps, threads, files, strings and socket helpers: each one a
// direct use of one or two system calls.
#include "foundation/arch/arch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
// One record per thread, so arch_time_to_timespec callers on different threads never overwrite
// each other's result; a second call on the same thread does.
thread_local struct timespec tls_timespec;
constexpr uint64_t kNsPerSec = 1000000000ULL;

// Seconds and nanoseconds folded into one count: tv_sec 2 with tv_nsec 500 gives 2,000,000,500.
uint64_t clock_ns(clockid_t id) noexcept {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

bool arch_init() noexcept { return true; }
void arch_shutdown() noexcept {}

uint64_t arch_time() noexcept { return clock_ns(CLOCK_REALTIME); }
uint64_t arch_monotime() noexcept { return clock_ns(CLOCK_MONOTONIC); }

// Whole seconds of the real-time clock; the nanosecond part is dropped.
uint64_t arch_epoch() noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec);
}

// The inverse of the nanosecond count: 2,500,000,000 splits into tv_sec 2 and tv_nsec 500,000,000.
struct timespec *arch_time_to_timespec(uint64_t ns) noexcept {
  tls_timespec.tv_sec = static_cast<time_t>(ns / kNsPerSec);
  tls_timespec.tv_nsec = static_cast<long>(ns % kNsPerSec);
  return &tls_timespec;
}

// The remainder nanosleep could report is discarded, so a signal that interrupts the sleep ends it
// early.
void arch_sleep(uint64_t ns) noexcept {
  struct timespec req;
  req.tv_sec = static_cast<time_t>(ns / kNsPerSec);
  req.tv_nsec = static_cast<long>(ns % kNsPerSec);
  nanosleep(&req, nullptr);
}

void arch_thread_set_name(const char *format, ...) noexcept {
  // The 24-byte buffer can hold more than the 16 bytes (15 characters and a terminator) the system
  // takes; a longer formatted name makes pthread_setname_np fail and the thread keeps its old
  // name.
  char name[24];
  va_list ap;
  va_start(ap, format);
  vsnprintf(name, sizeof name, format, ap);
  va_end(ap);
  pthread_setname_np(pthread_self(), name);
}

int arch_thread_create(pthread_t *thread, void *(*body)(void *), void *arg) noexcept {
  sigset_t exit_signals, saved;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGINT);
  sigaddset(&exit_signals, SIGTERM);
  sigaddset(&exit_signals, SIGHUP);
  // Blocked only for the moment of the creation, which the new thread's
  // mask inherits.
  pthread_sigmask(SIG_BLOCK, &exit_signals, &saved);
  const int r = pthread_create(thread, nullptr, body, arg);
  // The old mask comes back right after creation, whether or not pthread_create succeeded, so only
  // the new thread keeps the exit signals blocked.
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return r;
}

int64_t arch_core_count() noexcept { return sysconf(_SC_NPROCESSORS_ONLN); }

int32_t arch_thread_set_affinity(int32_t cpu) noexcept {
  // The range check comes first, so a cpu number the system does not report online never reaches
  // the set.
  if (cpu < 0 || cpu >= arch_core_count()) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  // A cpu_set_t holds CPU_SETSIZE (1024) bits; CPU_SET is applied only to numbers inside it.
  if (cpu < 1024) CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void arch_process_set_scheduler(unsigned level) noexcept {
  const int policy = sched_getscheduler(0);
  if (policy < 0) return;
  // The reset-on-fork flag rides in the policy value; the range queries refuse it.
  const int base = policy & ~SCHED_RESET_ON_FORK;
  const int min = sched_get_priority_min(base), max = sched_get_priority_max(base);
  if (min < 0 || max < 0) return;
  // Example for a real-time policy with range 1..99: mid is 50, so levels 0 to 4 give 1, 25, 50,
  // 74 and 99. For SCHED_OTHER the range is 0..0 and every level gives 0.
  int mid = (min + max) / 2, prio;
  switch (level) {
    case 0: prio = min; break;
    case 1: prio = (min + mid) / 2; break;
    case 2: prio = mid; break;
    case 3: prio = (mid + max) / 2; break;
    case 4: prio = max; break;
    default: return;
  }
  struct sched_param sp{};
  sp.sched_priority = prio;
  // policy still carries any reset-on-fork flag, so setting the priority keeps that flag; a
  // refused change leaves the priority as it was.
  sched_setscheduler(0, policy, &sp);
}

int arch_getrusage(int who, struct rusage *usage) noexcept {
  if (usage == nullptr) return -1;
  // Zeroed first, so fields that getrusage leaves alone read as 0.
  memset(usage, 0, sizeof *usage);
  return getrusage(who, usage);
}

// Existence is tested by opening the file, so a file that exists but cannot be read gives false.
bool arch_fexists(const char *path) noexcept {
  if (path == nullptr) return false;
  FILE *f = fopen(path, "r");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

int arch_fnmatch(const char *pattern, const char *text) noexcept { return fnmatch(pattern, text, 0); }

char *arch_realpath(const char *path, char *buffer) noexcept { return realpath(path, buffer); }

void *arch_malloc(size_t size) noexcept { return malloc(size); }
void arch_free(void *block) noexcept { free(block); }
void *arch_memcpy(void *destination, const void *source, size_t size) noexcept { return memcpy(destination, source, size); }
char *arch_strdup(const char *text) noexcept { return strdup(text); }
char *arch_strndup(const char *text, size_t n) noexcept { return strndup(text, n); }

void *arch_memdup(const void *source, size_t size) noexcept {
  // A zero size still allocates one byte, so a non-NULL result means success; source is not read
  // in that case.
  void *p = malloc(size ? size : 1);
  if (p != nullptr && size != 0) memcpy(p, source, size);
  return p;
}

// Example with delimiters ",": "a,,b" yields "a", then "" (adjacent delimiters give an empty
// token), then "b" with *cursor set to NULL, and after that NULL.
char *arch_strsep(char **cursor, const char *delimiters) noexcept {
  if (*cursor == nullptr) return nullptr;
  char *token = *cursor;
  char *p = token + strcspn(token, delimiters);
  if (*p == '\0') {
    *cursor = nullptr;
  } else {
    *p = '\0';
    *cursor = p + 1;
  }
  return token;
}

// out needs 2n+1 bytes. Each byte becomes its high nibble and then its low nibble, so 0xA7 gives
// "a7"; with n 0 only the terminator is written.
char *arch_hexstring(const void *data, size_t n, char *out) noexcept {
  static constexpr char digits[] = "0123456789abcdef";
  const auto *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  out[2 * n] = '\0';
  return out;
}

bool arch_socket_is_valid(int descriptor) noexcept { return descriptor >= 0; }
int arch_socket_close(int descriptor) noexcept { return close(descriptor); }

bool arch_net_set_nonblock(int descriptor) noexcept {
  int flags = fcntl(descriptor, F_GETFL, 0);
  if (flags < 0) return false;
  // The existing status flags are kept and O_NONBLOCK is added to them.
  return fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) >= 0;
}

bool arch_iptostr(uint32_t address, char *buffer, size_t size) noexcept {
  struct in_addr a;
  a.s_addr = address;
  return inet_ntop(AF_INET, &a, buffer, static_cast<socklen_t>(size)) != nullptr;
}

bool arch_strtoip(const char *text, uint32_t *address) noexcept {
  struct in_addr a;
  // inet_pton with AF_INET takes exactly four decimal parts, so short and octal forms such as
  // "0x7f.1" are refused.
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  *address = a.s_addr;
  return true;
}
