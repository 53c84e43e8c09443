// The viderezedu process: loads the configuration, builds the routing
// service and runs it until SIGINT, SIGTERM or SIGHUP. The first signal asks
// for an orderly shutdown (also when it arrives during start-up); a second
// one ends the process at once with status 1, after writing out the log
// lines still buffered. It takes no arguments and refuses any (status 2),
// so that `viderezedu --help` never starts a live router.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/rs.h"
#include "dtls/dtls.h"
#include "foundation/arch/arch.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"

namespace {

constexpr const char kVersion[] = "2.2.195";
constexpr const char kConfigName[] = "viderezedu.yaml";
constexpr const char kSystemConfig[] = "/etc/vezivazu/zavaz/viderezedu.yaml";
constexpr const char kOldSystemConfig[] = "/etc/viderezedu/viderezedu.yaml";
// Log lines buffered between the router's threads and standard output
// (about half a minute of a busy LAN at info level).
constexpr size_t kLogBuffer = 1024 * 1024;
// How long an immediate exit waits for the output to take buffered lines.
constexpr uint64_t kExitFlushNs = 1'000'000'000;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Signals that end the process by default: their lines are written out
// first, then the default action follows.
constexpr int kFatalSignals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Set at start, cleared by the first exit signal. Lock-free so the handler
// may test and clear it.
std::atomic<bool> first_signal{true};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<int> stop_signal{0};

pthread_mutex_t lock_shutdown;
pthread_cond_t cond_shutdown;

// The main thread's id: the signals are its alone.
pid_t main_tid;

// Runs on the main thread while it starts or stops the service; the waiting
// main thread takes the signals itself (wait_for_shutdown). Every other
// thread blocks them, but should one of them (a library's, say) take one
// after all, it is passed on to the main thread, which may be waiting for
// it with them blocked.
// The interrupted code may be between a call and its errno check: the
// handlers give errno back as they found it.
class errno_keeper {
 public:
  errno_keeper() : saved_(errno) {}
  ~errno_keeper() { errno = saved_; }
  errno_keeper(const errno_keeper &) = delete;
  errno_keeper &operator=(const errno_keeper &) = delete;

 private:
  int saved_;
};

void on_exit_signal(int signo) {
  const errno_keeper keep;
  if (gettid() != main_tid) {
    syscall(SYS_tgkill, getpid(), main_tid, signo);
    return;
  }
  if (first_signal.exchange(false)) {
    stop_signal.store(signo);
    return;
  }
  wlog_async_flush_for_exit(WLOG_GLOBAL_INSTANCE, kExitFlushNs);
  _exit(1);
}

// Installed with SA_RESETHAND: raising the signal again takes the default
// action (a core dump where one is due).
void on_fatal_signal(int signo) {
  const errno_keeper keep;
  wlog_async_flush_for_exit(WLOG_GLOBAL_INSTANCE, kExitFlushNs);
  raise(signo);
}

bool install_handler(int signo) {
  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(signo, &sa, nullptr) == 0;
}

// Only where nobody else handles the signal (a sanitizer's handler reports
// more than we would).
void install_fatal_handler(int signo) {
  struct sigaction old {};
  if (sigaction(signo, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigaction(signo, &sa, nullptr);
}

const char *signal_name(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

const char *fallback_config_path() {
  if (arch_fexists(kSystemConfig)) return kSystemConfig;
  if (arch_fexists(kOldSystemConfig)) {
    WLOG_W("Main  Configuration path %s is deprecated. Please use %s", kOldSystemConfig, kSystemConfig);
    return kOldSystemConfig;
  }
  return kSystemConfig;
}

const char *choose_config_path() {
  const char *env = getenv("VIDEREZEDU_CONFIG");
  const char *candidate = env != nullptr ? env : kConfigName;
  if (arch_fexists(candidate)) return candidate;
  if (env == nullptr) return fallback_config_path();
  // Deployments may rely on the fallback, but a user who named a file must
  // learn that another one is running.
  const int reason = errno;
  const char *path = fallback_config_path();
  WLOG_W("Main  VIDEREZEDU_CONFIG names '%s', which cannot be opened (%s); using '%s' instead", env,
         strerror(reason), path);
  return path;
}

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kStopSignals) sigaddset(&set, signo);
  return set;
}

// The main thread takes the first stop signal synchronously: while it
// waits, the signals are blocked in every thread, so one sent at any moment
// stays pending until it is taken here and no other thread can take (or,
// ending, lose) it. Unblocked again for the shutdown, a later one (already
// pending, or still to come) reaches the handler and ends the process.
//
// Each wait is bounded, and between two the signals are let through for a
// moment and the flag read again: a signal taken during the start whose
// handler was put off (the thread sanitizer runs one at a later call it
// intercepts) is not waited for again for ever. Under the sanitizer a stop
// sent during the start was lost so about once in a hundred starts.
void wait_for_shutdown() {
  const sigset_t stops = stop_set();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const timespec bound{0, 200000000};
  while (first_signal.load()) {
    const int signo = sigtimedwait(&stops, nullptr, &bound);
    if (signo > 0 && first_signal.exchange(false)) stop_signal.store(signo);
    if (signo < 0 && first_signal.load()) {
      pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
      pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

// One line on standard error, before anything starts: the router is
// configured by its file alone.
void refuse_arguments(const char *first) {
  fprintf(stderr,
          "viderezedu %s takes no arguments (given: '%s'); it is configured by the file named in the "
          "VIDEREZEDU_CONFIG environment variable, else %s in the working directory, else %s (or the older %s)\n",
          kVersion, first, kConfigName, kSystemConfig, kOldSystemConfig);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    refuse_arguments(argv[1]);
    return 2;
  }
  // A log reader that goes away (a pipe to tee, a restarted log shipper)
  // must not end the router: writes to it fail with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread exists, so that every thread inherits them
  // blocked: the stop signals reach the main thread alone, which unblocks
  // them for itself once its handlers are in place.
  const sigset_t stops = stop_set();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  main_tid = gettid();
  // Standard output may be a pipe or journal whose reader stalls: no
  // thread of the router waits for it.
  wlog_async_start(WLOG_GLOBAL_INSTANCE, kLogBuffer);
  for (int signo : kFatalSignals) install_fatal_handler(signo);
  if (pthread_mutex_init(&lock_shutdown, nullptr) != 0) {
    WLOG_F("Main  Failed to init main.shutdown.mutex");
    return 1;
  }
  if (pthread_cond_init(&cond_shutdown, nullptr) != 0) {
    WLOG_F("Main  Failed to init main.shutdown.condition");
    return 1;
  }
  if (!arch_init()) {
    WLOG_F("Main  Failed to init arch module");
    return 1;
  }
  for (int signo : kStopSignals) install_handler(signo);
  // From here a first signal during the start asks for the shutdown that
  // follows it, and a second one ends the process at once. Threads that the
  // start makes are born with them blocked (arch_thread_create).
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  dtls_init();

  const char *path = choose_config_path();
  config *cfg = config_create(path);
  if (cfg == nullptr) {
    // The hint helps only a user who has not named a file yet.
    if (getenv("VIDEREZEDU_CONFIG") == nullptr) {
      WLOG_F("Main  Failed to import OrvikDDS Routing Service configuration. Please set the VIDEREZEDU_CONFIG "
             "environment variable to the path of a valid configuration file (tried '%s')",
             path);
    } else {
      WLOG_F("Main  Failed to import OrvikDDS Routing Service configuration from '%s'", path);
    }
    return 1;
  }
  WLOG_I("Main  Loading OrvikDDS Routing Service configuration from '%s'...", path);
  WLOG_I("Main  Starting OrvikDDS Routing Service %s", kVersion);

  rs *service = rs_create(cfg);
  if (service == nullptr) {
    WLOG_F("Main  Failed to create OrvikDDS Routing Service");
    return 1;
  }
  wait_for_shutdown();
  WLOG_I("Main  %s received: stopping OrvikDDS Routing Service", signal_name(stop_signal.load()));

  rs_destroy(service);
  dtls_fini();
  arch_shutdown();
  WLOG_I("Main  OrvikDDS Routing Service stopped");
  return 0;
}
