// Shared by the conf tests: a capture of the process-wide logger's lines
// (level letter and message, without the time stamp), a base configuration
// text that loads, text patches over it, and temporary configuration files.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "foundation/log/wlog.h"

namespace conf_test {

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

  // Each line as "<letter> <message>"; the stamp, ids and empty name dropped.
  std::vector<std::string> lines() {
    fflush(stream_);
    std::vector<std::string> out;
    std::string all(buffer_, length_);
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

// A configuration that passes both validation passes with interface "auto".
inline const char kBase[] = R"(version: 2
router:
  name: r1
  network:
    interface: auto
    public_address: private
    enable_compression: false
    enable_E2E_routing: true
    busypoll: false
    tx_limit: 0
    domain_filter: all
    channels:
      non_secure:
        enabled: true
        port: 7300
      secure:
        enabled: false
        port: 7301
        transport_security:
          method: dtls-psk
          material:
            key: k
        passphrase_set:
          - pass
  logging:
    level: info
  priority:
    type: none
)";

using Patch = std::vector<std::pair<std::string, std::string>>;

// Replaces the first occurrence of each `from` in order; a missing one is
// a broken test row.
inline std::string patched(const Patch &patch, const char *base = kBase) {
  std::string text = base;
  for (const auto &[from, to] : patch) {
    size_t at = text.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "patch target not found: " << from;
      continue;
    }
    text.replace(at, from.size(), to);
  }
  return text;
}

// A file in a fresh temporary directory, removed with it.
class TempFile {
 public:
  explicit TempFile(const std::string &content) {
    char dir[] = "/tmp/conf_test.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = dir;
    path_ = dir_ + "/viderezedu.yaml";
    FILE *f = fopen(path_.c_str(), "wb");
    if (f == nullptr) {
      ADD_FAILURE() << "cannot write " << path_;
      return;
    }
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  const char *path() const { return path_.c_str(); }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace conf_test
