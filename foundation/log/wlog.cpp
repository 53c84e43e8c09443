// Line formatting, the spin lock, the per-thread time cache and the stream
// and file sinks. The file sink's naming and rotation live in wlog_file.cpp.
#include "foundation/log/wlog.h"

#include "foundation/log/wlog_private.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

wlog_logger *WLOG_GLOBAL_INSTANCE = nullptr;
int32_t WLOG_GLOBAL_INSTANCE_REFCNT = 0;

namespace {

constexpr const char *color_string[8] = {
    "", "\033[31m", "\033[32m", "\033[33m", "\033[34m", "\033[35m", "\033[36m", "\033[37m",
};
constexpr const char color_reset[] = "\033[0m";

thread_local wlog_time ts_cache{};
thread_local struct tm datetime_cache{};

void spin_lock(wlog_logger *l) {
  while (__atomic_exchange_n(&l->lock, 1, __ATOMIC_ACQUIRE) != 0) {
  }
}

void spin_unlock(wlog_logger *l) {
  __atomic_store_n(&l->lock, 0, __ATOMIC_RELEASE);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace

int64_t wlog_prefix(FILE *f, const wlog_logger *l, uint32_t level, wlog_time now);

namespace {

int64_t count_or_zero(int n) { return n > 0 ? n : 0; }

int64_t write_dump_stream(FILE *f, const uint8_t *p, size_t len) {
  int64_t total = 0;
  for (size_t row = 0; row < len; row += 16) {
    size_t n = len - row < 16 ? len - row : 16;
    for (size_t i = 0; i < n; i++) total += count_or_zero(fprintf(f, "%02x ", p[row + i]));
    for (size_t i = 0; i < n; i++) {
      uint8_t c = p[row + i];
      total += fputc(c >= 0x20 && c <= 0x7e ? c : '.', f) != EOF ? 1 : 0;
    }
    total += fputc('\n', f) != EOF ? 1 : 0;
  }
  return total;
}

int64_t stream_write(wlog_logger *l, uint32_t level, uint32_t color, const uint8_t *data, size_t length, const char *format,
                     va_list ap) {
  wlog_time now = wlog_now_cached();
  FILE *f = static_cast<FILE *>(l->config.output);
  l->file = f;
  int64_t total = 0;
  const char *cprefix = color_string[color & 7];
  if (color != 0 && fputs(cprefix, f) >= 0) total += static_cast<int64_t>(strlen(cprefix));
  total += wlog_prefix(f, l, level, now);
  total += count_or_zero(vfprintf(f, format, ap));
  total += fputc('\n', f) != EOF ? 1 : 0;
  if (data != nullptr && length != 0) total += write_dump_stream(f, data, length);
  if (color != 0) total += fputs(color_reset, f) >= 0 ? sizeof(color_reset) - 1 : 0;
  if (l->config.flush) fflush(f);
  return total;
}

}  // namespace

// Reads the wall clock and refreshes this thread's broken-down time when
// the second changed, so localtime runs at most once a second per thread.
wlog_time wlog_now_cached() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != ts_cache.sec) {
    time_t t = ts.tv_sec;
    localtime_r(&t, &datetime_cache);
  }
  ts_cache = {ts.tv_sec, ts.tv_nsec};
  return ts_cache;
}

const struct tm *wlog_cached_tm() { return &datetime_cache; }

static int level_letter(uint32_t level) { return level < 7 ? loglevel_char[level] : '?'; }

int wlog_format_prefix(char *buf, size_t size, const wlog_logger *l, uint32_t level, wlog_time now) {
  const struct tm &tm = datetime_cache;
  return snprintf(buf, size, "%02d-%02d-%02d %02d:%02d:%02d.%03d %d %d %c %s ", (tm.tm_year + 1900) % 100,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(now.nsec / 1000000),
                  static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)), level_letter(level),
                  l->config.name ? l->config.name : "");
}

int64_t wlog_prefix(FILE *f, const wlog_logger *l, uint32_t level, wlog_time now) {
  char buf[512];
  int n = wlog_format_prefix(buf, sizeof buf, l, level, now);
  if (n < 0) return 0;
  if (static_cast<size_t>(n) >= sizeof buf) {
    // Very long logger names: print straight to the stream instead.
    const struct tm &tm = datetime_cache;
    return count_or_zero(fprintf(f, "%02d-%02d-%02d %02d:%02d:%02d.%03d %d %d %c %s ", (tm.tm_year + 1900) % 100,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 static_cast<int>(now.nsec / 1000000), static_cast<int>(getpid()),
                                 static_cast<int>(syscall(SYS_gettid)), level_letter(level),
                                 l->config.name ? l->config.name : ""));
  }
  return fwrite(buf, 1, n, f) == static_cast<size_t>(n) ? n : 0;
}

wlog_config *wlog_copy_default_config_stdout(wlog_config *config) {
  *config = wlog_config{};
  config->type = 0;
  config->output = stdout;
  return config;
}

wlog_config *wlog_copy_default_config_stderr(wlog_config *config) {
  *config = wlog_config{};
  config->type = 0;
  config->output = stderr;
  return config;
}

wlog_config *wlog_copy_default_config_file(wlog_config *config, const char *path) {
  *config = wlog_config{};
  config->type = 1;
  config->output = const_cast<char *>(path);
  config->max_size = 16777216;
  config->max_count = 8;
  return config;
}

wlog_logger *wlog_create(const wlog_config *config) {
  if (config == nullptr) return nullptr;
  auto *l = static_cast<wlog_logger *>(calloc(1, sizeof(wlog_logger)));
  if (l == nullptr) return nullptr;
  l->config = *config;
  if (config->type == 0) return l;
  if (config->type != 1 || wlog_file_open_first(l) != 0) {
    free(l);
    return nullptr;
  }
  return l;
}

void wlog_destroy(wlog_logger *logger) {
  if (logger == nullptr) return;
  if (logger->config.type == 1 && logger->file != nullptr) fclose(logger->file);
  free(logger);
}

int64_t wlog_vwrite(wlog_logger *logger, uint32_t level, uint32_t color, const void *data, size_t length,
                    const char *format, va_list ap) {
  if (logger == nullptr || format == nullptr) return 0;
  spin_lock(logger);
  int64_t n;
  if (logger->config.type == 1)
    n = wlog_file_write(logger, level, static_cast<const uint8_t *>(data), length, format, ap);
  else
    n = stream_write(logger, level, color, static_cast<const uint8_t *>(data), length, format, ap);
  spin_unlock(logger);
  return n;
}

int64_t wlog_write(wlog_logger *logger, uint32_t level, uint32_t color, const void *data, size_t length,
                   const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int64_t n = wlog_vwrite(logger, level, color, data, length, format, ap);
  va_end(ap);
  return n;
}

void wlog_set_level(wlog_logger *logger, int32_t level) {
  __atomic_store_n(&logger->config.level, level, __ATOMIC_RELAXED);
}

int32_t wlog_get_level(const wlog_logger *logger) { return __atomic_load_n(&logger->config.level, __ATOMIC_RELAXED); }

__attribute__((constructor(101))) void __wlog_init() {
  if (__atomic_load_n(&WLOG_GLOBAL_INSTANCE, __ATOMIC_ACQUIRE) != nullptr) return;
  if (__atomic_fetch_add(&WLOG_GLOBAL_INSTANCE_REFCNT, 1, __ATOMIC_SEQ_CST) <= 0) {
    wlog_config c;
    wlog_copy_default_config_stdout(&c);
    __atomic_store_n(&WLOG_GLOBAL_INSTANCE, wlog_create(&c), __ATOMIC_RELEASE);
  }
}

__attribute__((destructor(101))) void __wlog_fini() {
  if (__atomic_fetch_sub(&WLOG_GLOBAL_INSTANCE_REFCNT, 1, __ATOMIC_SEQ_CST) > 1) return;
  wlog_logger *l = __atomic_exchange_n(&WLOG_GLOBAL_INSTANCE, nullptr, __ATOMIC_ACQ_REL);
  if (l != nullptr && l->config.type == 0) fflush(static_cast<FILE *>(l->config.output));
  wlog_destroy(l);
}
