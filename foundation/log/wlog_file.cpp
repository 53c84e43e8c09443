// The rotating file sink: numbered names cycling through max_count files,
// or time-stamped names (daily / hourly) with removal of the oldest files.
#include "foundation/log/wlog_private.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kNameSize = 2048;

const char *base_path(const wlog_logger *l) { return static_cast<const char *>(l->config.output); }

// Splits the base path into its directory ("." when none) and file name.
void split_base(const char *base, std::string &dir, std::string &file) {
  const char *slash = strrchr(base, '/');
  if (slash == nullptr) {
    dir = ".";
    file = base;
  } else {
    dir = slash == base ? "/" : std::string(base, slash - base);
    file = slash + 1;
  }
}

bool read_uint(const char *&p, int64_t &out) {
  if (*p < '0' || *p > '9') return false;
  int64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (*p++ - '0');
  }
  out = v;
  return true;
}

// Recognises "<file>[_<pid>].YYYY_MM_DD_<ms>.<index>" and yields its sort key.
bool parse_timed_name(const char *name, const std::string &file, std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t> &key) {
  if (strncmp(name, file.c_str(), file.size()) != 0) return false;
  const char *p = name + file.size();
  int64_t pid, y, m, d, ms, idx;
  if (*p == '_') {
    ++p;
    if (!read_uint(p, pid)) return false;
  }
  if (*p++ != '.') return false;
  if (!read_uint(p, y) || *p++ != '_' || !read_uint(p, m) || *p++ != '_' || !read_uint(p, d) || *p++ != '_' ||
      !read_uint(p, ms) || *p++ != '.' || !read_uint(p, idx) || *p != '\0')
    return false;
  key = {y, m, d, ms, idx};
  return true;
}

// Deletes the oldest of this logger's earlier files when max_count or more
// exist. True when a file was deleted.
bool remove_oldestfile(const wlog_logger *l) {
  std::string dir, file;
  split_base(base_path(l), dir, file);
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (!d) return false;
  uint64_t count = 0;
  bool have = false;
  std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t> oldest{}, key{};
  std::string oldest_name;
  while (struct dirent *e = readdir(d.get())) {
    if (!parse_timed_name(e->d_name, file, key)) continue;
    count++;
    if (!have || key < oldest) {
      have = true;
      oldest = key;
      oldest_name = e->d_name;
    }
  }
  if (count < l->config.max_count || !have) return false;
  std::string path = dir == "/" ? "/" + oldest_name : dir + "/" + oldest_name;
  return unlink(path.c_str()) == 0;
}

// The time is split from the wall clock read at opening, through the
// thread's local-time cache.
int open_index(wlog_logger *l, uint32_t index, wlog_time now) {
  char name[kNameSize];
  wlog_file_name(name, sizeof name, l, index, now);
  FILE *f = fopen(name, "w+");
  if (f == nullptr) return -1;
  l->file = f;
  l->open_time = now;
  l->index = index;
  l->written = 0;
  return 0;
}

int filelogger_rotate(wlog_logger *l) {
  if (l->file != nullptr) {
    fclose(l->file);
    l->file = nullptr;
  }
  if (l->config.rotation != 0) remove_oldestfile(l);
  uint32_t next = static_cast<uint32_t>((l->index + 1ULL) % l->config.max_count);
  return open_index(l, next, wlog_now_cached());
}

bool needs_rotation(const wlog_logger *l, wlog_time now) {
  if (l->file == nullptr) return true;  // an earlier rotation failed: try again
  if (l->written >= l->config.max_size) return true;
  if (l->config.rotation == 1 && now.sec / 86400 != l->open_time.sec / 86400) return true;
  if (l->config.rotation == 2 && now.sec / 3600 != l->open_time.sec / 3600) return true;
  if (l->config.max_age != 0 && now.sec > l->open_time.sec + l->config.max_age) return true;
  return false;
}

}  // namespace

void wlog_file_name(char *buf, size_t size, const wlog_logger *l, uint32_t index, wlog_time now) {
  const char *base = base_path(l);
  int pid = static_cast<int>(getpid());
  if (l->config.rotation == 0) {
    if (l->config.pid_in_name)
      snprintf(buf, size, "%s_%d.%d", base, pid, static_cast<int>(index));
    else
      snprintf(buf, size, "%s.%d", base, static_cast<int>(index));
    return;
  }
  const struct tm &tm = *wlog_cached_tm();
  long ms = (tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec) * 1000L + static_cast<long>(now.nsec / 1000000);
  if (l->config.pid_in_name)
    snprintf(buf, size, "%s_%d.%04d_%02d_%02d_%ld.%d", base, pid, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, ms,
             static_cast<int>(index));
  else
    snprintf(buf, size, "%s.%04d_%02d_%02d_%ld.%d", base, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, ms,
             static_cast<int>(index));
}

int wlog_file_open_first(wlog_logger *l) {
  if (l->config.output == nullptr || l->config.max_count < 2 || l->config.max_size == 0) return -1;
  wlog_time now = wlog_now_cached();
  l->open_time = now;
  if (l->config.rotation != 0) {
    while (remove_oldestfile(l)) {
    }
    now = wlog_now_cached();
  }
  return open_index(l, 0, now);
}

int64_t wlog_file_write(wlog_logger *l, uint32_t level, const uint8_t *data, size_t length, const char *format, va_list ap) {
  wlog_time now = wlog_now_cached();
  if (needs_rotation(l, now) && filelogger_rotate(l) != 0) return 0;

  char prefix[512];
  int plen = wlog_format_prefix(prefix, sizeof prefix, l, level, now);
  if (plen < 0) plen = 0;
  if (static_cast<size_t>(plen) >= sizeof prefix) plen = sizeof prefix - 1;

  // Format the message once; a rotation restarts the line from these bytes.
  va_list aq;
  va_copy(aq, ap);
  int mlen = vsnprintf(nullptr, 0, format, aq);
  va_end(aq);
  std::unique_ptr<char, void (*)(void *)> msg(nullptr, free);
  if (mlen > 0) {
    msg.reset(static_cast<char *>(malloc(static_cast<size_t>(mlen) + 1)));
    if (msg) {
      va_copy(aq, ap);
      vsnprintf(msg.get(), static_cast<size_t>(mlen) + 1, format, aq);
      va_end(aq);
    } else {
      mlen = 0;
    }
  } else {
    mlen = 0;
  }

  const uint64_t max = l->config.max_size;
  for (;;) {
    // A line that starts on an empty file is written whole, however long,
    // so an oversized line cannot make the logger rotate without end.
    const bool fresh = l->written == 0;
    uint64_t count = l->written;
    bool restart = false;
    auto piece = [&](uint64_t n) {
      if (!fresh && count + n > max) {
        restart = true;
        return false;
      }
      count += n;
      return true;
    };
    FILE *f = l->file;
    if (piece(static_cast<uint64_t>(plen))) fwrite(prefix, 1, static_cast<size_t>(plen), f);
    if (!restart && piece(static_cast<uint64_t>(mlen))) fwrite(msg.get(), 1, static_cast<size_t>(mlen), f);
    if (!restart && piece(1)) fputc('\n', f);
    if (data != nullptr && length != 0) {
      for (size_t row = 0; row < length && !restart; row += 16) {
        size_t n = length - row < 16 ? length - row : 16;
        for (size_t i = 0; i < n && !restart; i++)
          if (piece(3)) fprintf(f, "%02x ", data[row + i]);
        for (size_t i = 0; i < n && !restart; i++) {
          uint8_t c = data[row + i];
          if (piece(1)) fputc(c >= 0x20 && c <= 0x7e ? c : '.', f);
        }
        if (!restart && piece(1)) fputc('\n', f);
      }
    }
    if (restart) {
      l->written = count;
      if (filelogger_rotate(l) != 0) return 0;
      continue;
    }
    int64_t added = static_cast<int64_t>(count - l->written);
    l->written = count;
    if (l->config.flush) fflush(f);
    return added;
  }
}
