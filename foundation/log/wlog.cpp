// Line formatting, the spin lock, the per-thread time cache, the stream
// sink and the process-wide logger. The file sink's naming, rotation and
// removal of old files live in wlog_file.cpp.
#include "foundation/log/wlog.h"

#include "foundation/log/wlog_private.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

// The logger used process-wide. Tests may swap it with atomic stores.
wlog_logger *WLOG_GLOBAL_INSTANCE = nullptr;
// Counts the constructor calls that set the global logger up. Only the last matching destructor
// call destroys it.
int32_t WLOG_GLOBAL_INSTANCE_REFCNT = 0;

namespace {

// Terminal colour escape sequences by index. Index 0 is empty and means no colour.
constexpr const char *color_string[8] = {
    "", "\033[31m", "\033[32m", "\033[33m", "\033[34m", "\033[35m", "\033[36m", "\033[37m",
};
constexpr char color_reset[] = "\033[0m";
// How long destroying a buffered logger waits for its output: an orderly
// stop must end even while the reader stalls.
constexpr uint64_t kDestroyFlushNs = 500'000'000;

// Each thread keeps its own last time and broken-down date, so no lock is needed to refresh them.
thread_local wlog_time ts_cache{};
thread_local struct tm datetime_cache{};

struct stream_gate {
  // The stream sink does not count bytes against any limit, and operator() lets every line
  // through.
  static constexpr bool counted = false;
  bool operator()(uint64_t) const noexcept { return true; }
};

int64_t stream_write(wlog_logger *l, const wlog_prefix &p, uint32_t color, const uint8_t *data, size_t length,
                     const char *format, va_list ap) noexcept {
  FILE *out = static_cast<FILE *>(l->config.output);
  // Remembers the stream in file, the field the file sink uses for its open file. wlog_destroy
  // closes it only for type 1.
  l->file = out;
  // When an async writer is attached, the line is formatted into its scratch stream and then
  // handed over by wlog_async_commit, instead of going straight to the output.
  FILE *f = l->async != nullptr ? wlog_async_scratch(l) : out;
  // An index outside the table gets no colour rather than a read past it.
  const char *cprefix = color < 8 ? color_string[color] : "";
  int64_t total = 0;
  // The total counts only the colour bytes that fputs accepted. The reset sequence is written only
  // when a colour was started.
  if (*cprefix != '\0' && fputs(cprefix, f) >= 0) total += static_cast<int64_t>(strlen(cprefix));
  stream_gate gate;
  total += wlog_emit_line(f, p, format, ap, data, length, gate);
  if (*cprefix != '\0' && fputs(color_reset, f) >= 0) total += static_cast<int64_t>(sizeof color_reset - 1);
  // If the hand-off to the async writer fails, 0 is returned even though the line was formatted.
  if (l->async != nullptr) return wlog_async_commit(l, p) ? total : 0;
  if (l->config.flush) fflush(f);
  return total;
}

}  // namespace

wlog_time wlog_now_cached() noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // localtime_r is costly, so the broken-down date is rebuilt only when the second changes. Calls
  // within the same second reuse it.
  if (ts.tv_sec != ts_cache.sec) {
    time_t t = ts.tv_sec;
    localtime_r(&t, &datetime_cache);
  }
  ts_cache = {ts.tv_sec, ts.tv_nsec};
  return ts_cache;
}

// Points into this thread's cache. It is valid only after wlog_now_cached has run on the same
// thread.
const struct tm *wlog_cached_tm() noexcept { return &datetime_cache; }

void wlog_prefix_make(wlog_prefix *p, const struct tm &tm, int64_t nsec, uint32_t level, const char *name) noexcept {
  // Levels outside 0..6 print '?' instead of reading past the letter table.
  const char letter = level < sizeof loglevel_char - 1 ? loglevel_char[level] : '?';
  int n = snprintf(p->head, sizeof p->head, "%02d-%02d-%02d %02d:%02d:%02d.%03d %d %d %c ", (tm.tm_year + 1900) % 100,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(nsec / 1000000),
                   static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)), letter);
  // snprintf returns the length it would have written. When the head was cut short, head_len is
  // clamped to what fits before the terminator, and an error gives 0.
  p->head_len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof p->head ? static_cast<size_t>(n) : sizeof p->head - 1);
  p->name = name != nullptr ? name : "";
  p->name_len = strlen(p->name);
}

wlog_config *wlog_copy_default_config_stdout(wlog_config *config) noexcept {
  *config = wlog_config{};
  config->output = stdout;
  return config;
}

wlog_config *wlog_copy_default_config_stderr(wlog_config *config) noexcept {
  *config = wlog_config{};
  config->output = stderr;
  return config;
}

wlog_config *wlog_copy_default_config_file(wlog_config *config, const char *path) noexcept {
  *config = wlog_config{};
  config->type = 1;
  config->output = const_cast<char *>(path);
  config->max_size = 16777216;
  config->max_count = 8;
  return config;
}

wlog_logger *wlog_create(const wlog_config *config) noexcept {
  // Type 0 is a stream and type 1 is a file. Any other type is refused before anything is
  // allocated.
  if (config == nullptr || config->type > 1) return nullptr;
  // calloc starts every field at zero, so async and file are null until set up.
  auto *l = static_cast<wlog_logger *>(calloc(1, sizeof(wlog_logger)));
  if (l == nullptr) return nullptr;
  l->config = *config;
  // For type 1, output holds a path. If the first file cannot be opened, the partly built logger
  // is freed.
  if (config->type == 1 && wlog_file_open_first(l) != 0) {
    wlog_destroy(l);
    return nullptr;
  }
  return l;
}

void wlog_destroy(wlog_logger *logger) noexcept {
  if (logger == nullptr) return;
  // Output that is still buffered gets at most kDestroyFlushNs before the logger is freed.
  wlog_async_stop(logger, kDestroyFlushNs);
  // Only the file sink owns its FILE. Streams given as output, such as stdout, stay open.
  if (logger->config.type == 1 && logger->file != nullptr) fclose(logger->file);
  free(logger);
}

int64_t wlog_vwrite(wlog_logger *logger, uint32_t level, uint32_t color, const void *data, size_t length,
                    const char *format, va_list ap) noexcept {
  if (logger == nullptr || format == nullptr) return 0;
  // Held across the time cache, the prefix and the write, so the lines from concurrent threads do
  // not interleave in the output.
  wlog_spin_lock(logger);
  const wlog_time now = wlog_now_cached();
  wlog_prefix p;
  // datetime_cache was just refreshed by wlog_now_cached on this same thread.
  wlog_prefix_make(&p, datetime_cache, now.nsec, level, logger->config.name);
  const auto *bytes = static_cast<const uint8_t *>(data);
  int64_t n = logger->config.type == 1 ? wlog_file_write(logger, p, now.sec, bytes, length, format, ap)
                                       : stream_write(logger, p, color, bytes, length, format, ap);
  wlog_spin_unlock(logger);
  return n;
}

int64_t wlog_write(wlog_logger *logger, uint32_t level, uint32_t color, const void *data, size_t length,
                   const char *format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  int64_t n = wlog_vwrite(logger, level, color, data, length, format, ap);
  va_end(ap);
  return n;
}

void wlog_set_level(wlog_logger *logger, int32_t level) noexcept {
  // Relaxed atomics: the level may be changed while other threads read it, and no other data is
  // ordered with it.
  __atomic_store_n(&logger->config.level, level, __ATOMIC_RELAXED);
}

int32_t wlog_get_level(const wlog_logger *logger) noexcept {
  return __atomic_load_n(&logger->config.level, __ATOMIC_RELAXED);
}

// Runs before main and after it returns, so every other thread of the
// router exists only while the process-wide logger does.
__attribute__((constructor(101))) void __wlog_init() noexcept {
  // A logger that is already installed is kept.
  if (__atomic_load_n(&WLOG_GLOBAL_INSTANCE, __ATOMIC_ACQUIRE) != nullptr) return;
  // Only the first increment creates the logger. Later ones just add to the count that __wlog_fini
  // decrements.
  if (__atomic_fetch_add(&WLOG_GLOBAL_INSTANCE_REFCNT, 1, __ATOMIC_SEQ_CST) <= 0) {
    wlog_config c;
    wlog_copy_default_config_stdout(&c);
    __atomic_store_n(&WLOG_GLOBAL_INSTANCE, wlog_create(&c), __ATOMIC_RELEASE);
  }
}

__attribute__((destructor(101))) void __wlog_fini() noexcept {
  if (__atomic_fetch_sub(&WLOG_GLOBAL_INSTANCE_REFCNT, 1, __ATOMIC_SEQ_CST) > 1) return;
  // The exchange clears the global before destroying the logger, so later readers see null rather
  // than freed memory.
  wlog_destroy(__atomic_exchange_n(&WLOG_GLOBAL_INSTANCE, nullptr, __ATOMIC_ACQ_REL));
}

const char *wlog_escape(const char *text, char *out, size_t size) noexcept {
  // Returns an empty literal when there is nowhere to write.
  if (out == nullptr || size == 0) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (const char *c = text != nullptr ? text : ""; *c != 0; c++) {
    auto b = static_cast<unsigned char>(*c);
    // Bytes below 0x20 and 0x7f are written as \x and two hex digits. All other bytes, including
    // those above 0x7f, pass through unchanged.
    const bool control = b < 0x20 || b == 0x7f;
    // Stops before a piece that would leave no room for the terminator, so the output is cut at
    // whole characters. With size 4, a tab needs n + 4 < 4 and is dropped, giving "", while with
    // size 16, "a\tb" becomes "a\x09b".
    if (n + (control ? 4 : 1) >= size) break;
    if (control) {
      out[n++] = '\\';
      out[n++] = 'x';
      out[n++] = kHex[b >> 4];
      out[n++] = kHex[b & 0xf];
    } else {
      out[n++] = static_cast<char>(b);
    }
  }
  out[n] = 0;
  return out;
}
