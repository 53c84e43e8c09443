// wlog: the line logger. One line per call, time-stamped, with a level
// letter and an optional hex dump, written to a stream or to a set of
// rotating files. The library never filters by level: call sites test the
// level first (wlog_on / the WLOG_* macros), so a suppressed line costs one
// compare and no formatting.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

enum : int32_t {
  WLOG_VERBOSE = 0,
  WLOG_DEBUG = 1,
  WLOG_INFO = 2,
  WLOG_WARN = 3,
  WLOG_ERROR = 4,
  WLOG_SEVERE = 5,  // no configuration name; nothing writes at this level
  WLOG_FATAL = 6,
};

inline constexpr char loglevel_char[] = "VDIWESF";

struct wlog_config {
  uint32_t type;        // 0 stream, 1 file; anything else fails wlog_create
  int32_t level;        // lowest level call sites write
  const char *name;     // printed in every line; NULL prints as ""
  uint8_t flush;        // flush after every line
  void *output;         // stream: FILE*; file logger: base path (const char*)
  uint8_t pid_in_name;  // file logger: "_<pid>" after the base path
  uint64_t max_size;    // file logger: bytes per file, non-zero
  int32_t max_age;      // file logger: seconds, 0 = no age limit
  uint64_t max_count;   // file logger: index modulus and files kept, >= 2
  int32_t rotation;     // file logger: 0 numbered, 1 daily, 2 hourly
};

struct wlog_time {
  int64_t sec;
  int64_t nsec;
};

struct wlog_logger {
  wlog_config config;  // private copy; `level` is read by call sites without the lock
  FILE *file;          // current file, or the stream last written to
  wlog_time open_time; // wall clock when the current file was opened
  uint32_t index;      // index of the current file
  uint64_t written;    // bytes written to the current file
  uint8_t lock;        // spin lock: 0 free, 1 held
  struct wlog_async *async;  // buffered output on a writer thread, or NULL (wlog_async_start)
};

wlog_config *wlog_copy_default_config_stdout(wlog_config *config) noexcept;
wlog_config *wlog_copy_default_config_stderr(wlog_config *config) noexcept;
wlog_config *wlog_copy_default_config_file(wlog_config *config, const char *path) noexcept;

// Returns a new logger holding a copy of config (a file logger with its
// first file open), or NULL with nothing allocated or left open.
wlog_logger *wlog_create(const wlog_config *config) noexcept;
// Accepts NULL. Closes a file logger's current file; never a stream logger's stream.
void wlog_destroy(wlog_logger *logger) noexcept;

// Writes one line (and a hex dump of data[0..length) when both are given)
// whatever its level. Returns the characters written; 0 for a NULL logger
// or format, and 0 when a file logger has no file to write to.
int64_t wlog_write(wlog_logger *logger, uint32_t level, uint32_t color, const void *data, size_t length,
                   const char *format, ...) noexcept __attribute__((format(printf, 6, 7)));
int64_t wlog_vwrite(wlog_logger *logger, uint32_t level, uint32_t color, const void *data, size_t length,
                    const char *format, va_list ap) noexcept __attribute__((format(printf, 6, 0)));

// Text from the network for a log line: each control character written as
// \xNN, so a name cannot end the line and forge the next. At most size - 1
// characters, cut before an escape that does not fit. Returns out.
const char *wlog_escape(const char *text, char *out, size_t size) noexcept;
// The same as a temporary, for a log call's argument list: a 255-character
// name escaped whole.
struct wlog_escaped {
  char text[1024];
  explicit wlog_escaped(const char *raw) noexcept { wlog_escape(raw, text, sizeof text); }
};

// A stream logger whose output may stall (a pipe or journal whose reader
// stops) hands its lines to a writer thread through a ring of `capacity`
// bytes, so no logging thread ever waits for the reader. When the ring is
// full, lines are dropped and counted; a warning with the count goes out
// ahead of the next line that fits. False when the logger is no stream
// logger on a descriptor or the thread cannot start (it stays unbuffered).
bool wlog_async_start(wlog_logger *logger, size_t capacity) noexcept;
// Writes out what the ring holds, waiting at most bound_ns for the output,
// then ends the writer; later lines go to the stream directly. wlog_destroy
// does this with a bound of its own.
void wlog_async_stop(wlog_logger *logger, uint64_t bound_ns) noexcept;
// For an immediate exit from a signal handler: writes what the ring holds
// with signal-safe calls only, waiting at most bound_ns for the output.
void wlog_async_flush_for_exit(wlog_logger *logger, uint64_t bound_ns) noexcept;
// Lines dropped since wlog_async_start.
uint64_t wlog_async_dropped(const wlog_logger *logger) noexcept;

void wlog_set_level(wlog_logger *logger, int32_t level) noexcept;
int32_t wlog_get_level(const wlog_logger *logger) noexcept;

// The process-wide logger: created before main, destroyed after it returns.
extern wlog_logger *WLOG_GLOBAL_INSTANCE;
extern int32_t WLOG_GLOBAL_INSTANCE_REFCNT;
void __wlog_init() noexcept;
void __wlog_fini() noexcept;

// True when a line of this level is to be written by the process-wide logger.
inline bool wlog_on(int32_t level) noexcept {
  wlog_logger *l = __atomic_load_n(&WLOG_GLOBAL_INSTANCE, __ATOMIC_ACQUIRE);
  return l != nullptr && __atomic_load_n(&l->config.level, __ATOMIC_RELAXED) <= level;
}

// Call-site helpers: the level test happens before any argument is evaluated.
#define WLOG(lvl, ...)                                                      \
  do {                                                                      \
    if (wlog_on(lvl)) wlog_write(WLOG_GLOBAL_INSTANCE, (lvl), 0, nullptr, 0, __VA_ARGS__); \
  } while (0)
#define WLOG_DUMP(lvl, data, len, ...)                                      \
  do {                                                                      \
    if (wlog_on(lvl)) wlog_write(WLOG_GLOBAL_INSTANCE, (lvl), 0, (data), (len), __VA_ARGS__); \
  } while (0)
#define WLOG_V(...) WLOG(WLOG_VERBOSE, __VA_ARGS__)
#define WLOG_D(...) WLOG(WLOG_DEBUG, __VA_ARGS__)
#define WLOG_I(...) WLOG(WLOG_INFO, __VA_ARGS__)
#define WLOG_W(...) WLOG(WLOG_WARN, __VA_ARGS__)
#define WLOG_E(...) WLOG(WLOG_ERROR, __VA_ARGS__)
#define WLOG_F(...) WLOG(WLOG_FATAL, __VA_ARGS__)
