// The rotating file sink: numbered names cycling through max_count files,
// or time-stamped names (daily / hourly) with removal of the oldest files.
// Called with the logger's lock held; the line itself is emitted by
// wlog_emit_line, this file decides where it goes.
#include "foundation/log/wlog_private.h"

#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <tuple>
#include <unistd.h>

namespace {

constexpr size_t kNameSize = 2048;

const char *base_path(const wlog_logger *l) noexcept { return static_cast<const char *>(l->config.output); }

bool read_uint(const char *&p, int64_t &out) noexcept {
  if (*p < '0' || *p > '9') return false;
  int64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (*p++ - '0');
  }
  out = v;
  return true;
}

using age_key = std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t>;

// Recognises the names the timed modes write, "<file>[_<pid>].YYYY_MM_DD_<ms>.<index>"
// (the pid part only when this logger writes one, of any process), and
// yields their age order: date, time of day, index.
bool parse_timed_name(const char *name, const std::string &file, bool with_pid, age_key &key) noexcept {
  if (strncmp(name, file.c_str(), file.size()) != 0) return false;
  const char *p = name + file.size();
  int64_t pid, y, m, d, ms, idx;
  if (with_pid && (*p++ != '_' || !read_uint(p, pid))) return false;
  if (*p++ != '.') return false;
  if (!read_uint(p, y) || *p++ != '_' || !read_uint(p, m) || *p++ != '_' || !read_uint(p, d) || *p++ != '_' ||
      !read_uint(p, ms) || *p++ != '.' || !read_uint(p, idx) || *p != '\0')
    return false;
  key = {y, m, d, ms, idx};
  return true;
}

// Opens file `index` named after the local time of `now` (the thread's
// cache was refreshed by the clock read that produced it).
int open_index(wlog_logger *l, uint32_t index, wlog_time now) noexcept {
  char name[kNameSize];
  if (!wlog_file_name(name, sizeof name, l, index, *wlog_cached_tm(), now.nsec)) return -1;
  FILE *f = fopen(name, "w+");
  if (f == nullptr) return -1;
  l->file = f;
  l->open_time = now;
  l->index = index;
  l->written = 0;
  return 0;
}

// On failure the logger is left without a file and its index, open time
// and count as they were; the next write tries again.
int filelogger_rotate(wlog_logger *l) noexcept {
  if (l->file != nullptr) {
    fclose(l->file);
    l->file = nullptr;
  }
  if (l->config.rotation != 0) wlog_file_remove_oldest(l);
  uint32_t next = static_cast<uint32_t>((l->index + 1ULL) % l->config.max_count);
  return open_index(l, next, wlog_now_cached());
}

struct file_gate {
  static constexpr bool counted = true;
  uint64_t count;
  uint64_t max;
  // A line that starts on an empty file is written whole, however long,
  // so that an oversized line cannot make the logger rotate without end.
  bool fresh;
  bool operator()(uint64_t n) noexcept {
    if (!fresh && count + n > max) return false;
    count += n;
    return true;
  }
};

}  // namespace

bool wlog_file_name(char *buf, size_t size, const wlog_logger *l, uint32_t index, const struct tm &tm,
                    int64_t nsec) noexcept {
  const char *base = base_path(l);
  const int pid = static_cast<int>(getpid());
  const int idx = static_cast<int>(index);
  int n;
  if (l->config.rotation == 0) {
    n = l->config.pid_in_name ? snprintf(buf, size, "%s_%d.%d", base, pid, idx) : snprintf(buf, size, "%s.%d", base, idx);
  } else {
    const long ms = (tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec) * 1000L + static_cast<long>(nsec / 1000000);
    const int y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday;
    n = l->config.pid_in_name ? snprintf(buf, size, "%s_%d.%04d_%02d_%02d_%ld.%d", base, pid, y, mo, d, ms, idx)
                              : snprintf(buf, size, "%s.%04d_%02d_%02d_%ld.%d", base, y, mo, d, ms, idx);
  }
  return n >= 0 && static_cast<size_t>(n) < size - 1;
}

bool wlog_file_rotation_due(const wlog_logger *l, int64_t now_sec) noexcept {
  if (l->file == nullptr) return true;  // an earlier rotation failed: try again
  if (l->written >= l->config.max_size) return true;
  // Whole days and hours since the epoch: UTC boundaries in every zone.
  if (l->config.rotation == 1 && now_sec / 86400 != l->open_time.sec / 86400) return true;
  if (l->config.rotation == 2 && now_sec / 3600 != l->open_time.sec / 3600) return true;
  if (l->config.max_age != 0 && now_sec > l->open_time.sec + l->config.max_age) return true;
  return false;
}

bool wlog_file_remove_oldest(const wlog_logger *l) noexcept {
  const char *base = base_path(l);
  const char *slash = strrchr(base, '/');
  std::string dir = slash == nullptr ? "." : slash == base ? "/" : std::string(base, static_cast<size_t>(slash - base));
  std::string file = slash == nullptr ? base : slash + 1;

  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (!d) return false;
  uint64_t count = 0;
  age_key oldest{}, key{};
  std::string oldest_name;
  while (const struct dirent *e = readdir(d.get())) {
    if (!parse_timed_name(e->d_name, file, l->config.pid_in_name != 0, key)) continue;
    if (count++ == 0 || key < oldest) {
      oldest = key;
      oldest_name = e->d_name;
    }
  }
  if (count == 0 || count < l->config.max_count) return false;
  return unlink((dir + "/" + oldest_name).c_str()) == 0;
}

int wlog_file_open_first(wlog_logger *l) noexcept {
  if (l->config.output == nullptr || l->config.max_count < 2 || l->config.max_size == 0) return -1;
  wlog_time now = wlog_now_cached();
  l->open_time = now;
  if (l->config.rotation != 0) {
    while (wlog_file_remove_oldest(l)) {
    }
    now = wlog_now_cached();
  }
  return open_index(l, 0, now);
}

int64_t wlog_file_write(wlog_logger *l, const wlog_prefix &p, int64_t now_sec, const uint8_t *data, size_t length,
                        const char *format, va_list ap) noexcept {
  if (wlog_file_rotation_due(l, now_sec) && filelogger_rotate(l) != 0) return 0;
  for (;;) {
    file_gate gate{l->written, l->config.max_size, l->written == 0};
    if (wlog_emit_line(l->file, p, format, ap, data, length, gate) < 0) {
      // The line would cross max_size: what is written stays in the old
      // file and the whole line starts again in the next one.
      if (filelogger_rotate(l) != 0) return 0;
      continue;  // the new file is empty, so this pass cannot be refused
    }
    const int64_t added = static_cast<int64_t>(gate.count - l->written);
    l->written = gate.count;
    if (l->config.flush) fflush(l->file);
    return added;
  }
}
