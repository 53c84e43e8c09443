// Test support: captures the process-wide logger's lines in memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/log/wlog.h"

namespace vz_test {

// Points the process-wide logger at a memory stream for its lifetime.
class LogCapture {
 public:
  LogCapture() {
    stream_ = open_memstream(&buffer_, &length_);
    wlog_config c;
    wlog_copy_default_config_stdout(&c);
    c.output = stream_;
    c.level = WLOG_VERBOSE;
    logger_ = wlog_create(&c);
    saved_ = WLOG_GLOBAL_INSTANCE;
    WLOG_GLOBAL_INSTANCE = logger_;
  }
  ~LogCapture() {
    WLOG_GLOBAL_INSTANCE = saved_;
    wlog_destroy(logger_);
    fclose(stream_);
    free(buffer_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  int32_t level() const { return wlog_get_level(logger_); }

  // Everything written so far, as written. Taken under the logger's own
  // lock, since other threads may be writing lines.
  std::string text() {
    while (__atomic_exchange_n(&logger_->lock, 1, __ATOMIC_ACQUIRE) != 0) {
    }
    fflush(stream_);
    std::string all(buffer_, length_);
    __atomic_store_n(&logger_->lock, 0, __ATOMIC_SEQ_CST);
    return all;
  }

  // Each line as "<letter> <message>"; the stamp, ids and empty name dropped.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      start = end + 1;
      // "YY-MM-DD HH:MM:SS.mmm pid tid L name message": the letter follows
      // the fourth blank, the message the sixth.
      size_t pos = 0;
      for (int blanks = 0; blanks < 4 && pos != std::string::npos; ++blanks) pos = line.find(' ', pos + 1);
      if (pos == std::string::npos || pos + 3 > line.size()) {
        out.push_back("? " + line);
        continue;
      }
      out.push_back(line.substr(pos + 1, 1) + " " + line.substr(pos + 4));
    }
    return out;
  }

 private:
  char *buffer_ = nullptr;
  size_t length_ = 0;
  FILE *stream_ = nullptr;
  wlog_logger *logger_ = nullptr;
  wlog_logger *saved_ = nullptr;
};

}  // namespace vz_test
