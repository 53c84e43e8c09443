// The viderezedu process: loads the configuration, builds the routing
// service and runs it until SIGINT or SIGTERM. The first signal asks for an
// orderly shutdown (also when it arrives during start-up); a second one ends
// the process at once with status 1.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// Set at start, cleared by the first exit signal. Lock-free so the handler
// may test and clear it.
std::atomic<bool> first_signal{true};
static_assert(std::atomic<bool>::is_always_lock_free);

pthread_mutex_t lock_shutdown;
pthread_cond_t cond_shutdown;
// The handler wakes the main thread through this semaphore: sem_post is
// safe in a handler, and a post made before the wait began is not lost.
sem_t wake_shutdown;

void on_exit_signal(int) {
  if (first_signal.exchange(false)) {
    sem_post(&wake_shutdown);
    return;
  }
  _exit(1);
}

bool install_handler(int signo) {
  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(signo, &sa, nullptr) == 0;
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

void wait_for_shutdown() {
  while (first_signal.load()) {
    if (sem_wait(&wake_shutdown) != 0 && errno != EINTR) break;
  }
}

}  // namespace

int main() {
  if (pthread_mutex_init(&lock_shutdown, nullptr) != 0) {
    WLOG_F("Main  Failed to init main.shutdown.mutex");
    return 1;
  }
  if (pthread_cond_init(&cond_shutdown, nullptr) != 0 || sem_init(&wake_shutdown, 0, 0) != 0) {
    WLOG_F("Main  Failed to init main.shutdown.condition");
    return 1;
  }
  if (!arch_init()) {
    WLOG_F("Main  Failed to init arch module");
    return 1;
  }
  install_handler(SIGINT);
  install_handler(SIGTERM);
  dtls_init();

  const char *path = choose_config_path();
  config *cfg = config_create(path);
  if (cfg == nullptr) {
    WLOG_F("Main  Failed to import OrvikDDS Routing Service configuration. Please set the VIDEREZEDU_CONFIG "
           "environment variable");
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

  rs_destroy(service);
  dtls_fini();
  arch_shutdown();
  return 0;
}
