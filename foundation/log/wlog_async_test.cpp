// A buffered stream logger: its lines reach the output promptly, a stalled
// reader never holds a logging thread, lost lines are counted and
// reported once the reader resumes, and stopping ends while the reader
// still stalls.
#include "foundation/log/wlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

bool wait_until(const std::function<bool()> &cond, std::chrono::seconds ceiling = std::chrono::seconds(30)) {
  const auto end = clock_type::now() + ceiling;
  while (!cond()) {
    if (clock_type::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Everything the read end holds now.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    struct pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return out;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct channel {
  const char *name;
  std::function<bool(int fds[2])> open;
};

const channel kChannels[] = {
    {"pipe", [](int fds[2]) { return pipe(fds) == 0; }},
    // A service manager's journal takes standard output on a stream socket.
    {"stream socket", [](int fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0; }},
};

struct buffered_logger {
  int fds[2] = {-1, -1};
  FILE *out = nullptr;
  wlog_logger *l = nullptr;
  explicit buffered_logger(const channel &c, size_t capacity) {
    EXPECT_TRUE(c.open(fds));
    out = fdopen(fds[1], "w");
    wlog_config cfg;
    wlog_copy_default_config_stdout(&cfg);
    cfg.output = out;
    l = wlog_create(&cfg);
    EXPECT_TRUE(wlog_async_start(l, capacity));
  }
  ~buffered_logger() {
    wlog_destroy(l);
    fclose(out);
    close(fds[0]);
  }
};

TEST(WlogAsync, StalledReaderNeverHoldsTheWriterAndDropsAreReported) {
  for (const channel &c : kChannels) {
    SCOPED_TRACE(c.name);
    buffered_logger b(c, 64 * 1024);
    // Far more than the channel and the ring hold together: unbuffered,
    // the writing thread would stay in write() until someone reads.
    const std::string payload(200, 'p');
    constexpr int kLines = 20000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; i < kLines; i++) wlog_write(b.l, WLOG_INFO, 0, nullptr, 0, "line %d %s", i, payload.c_str());
      done = true;
    });
    const bool finished = wait_until([&] { return done.load(); });
    if (!finished) drain(b.fds[0]);  // lets a blocked writer end so the thread can be joined
    writer.join();
    ASSERT_TRUE(finished) << "a logging thread waited for the stalled reader";
    const uint64_t dropped = wlog_async_dropped(b.l);
    EXPECT_GT(dropped, 0u);

    // The reader resumes: the first line that fits again comes right after
    // the count. Lines written while the ring is still full are dropped too.
    std::string got;
    int probe = 0;
    ASSERT_TRUE(wait_until([&] {
      wlog_write(b.l, WLOG_INFO, 0, nullptr, 0, "after resume %d", probe++);
      got += drain(b.fds[0]);
      return got.find("after resume") != std::string::npos;
    }));
    // std::regex recurses per character: look only at the end of the text.
    const size_t at = got.find("after resume");
    const std::string tail = got.substr(at > 400 ? at - 400 : 0, 440);
    std::smatch m;
    const std::regex notice(
        R"(\n\d\d-\d\d-\d\d [0-9:.]+ \d+ \d+ W  Log   (\d+) log lines dropped: the output did not take them\n[^\n]* I  after resume \d+\n)");
    ASSERT_TRUE(std::regex_search(tail, m, notice)) << tail;
    // Each notice counts the lines lost since the one before: together they
    // count every line lost before the reader resumed, and none that was
    // not lost (probes after the last notice may have been lost again).
    uint64_t noticed = 0;
    const std::string word = " W  Log   ";
    for (size_t i = got.find(word); i != std::string::npos && i < at; i = got.find(word, i + 1))
      noticed += std::stoull(got.substr(i + word.size(), 24));
    EXPECT_GE(noticed, dropped);
    EXPECT_LE(noticed, wlog_async_dropped(b.l));
    // What did go out is whole lines, in order.
    EXPECT_NE(got.find(" I  line 0 " + payload + "\n"), std::string::npos);
  }
}

TEST(WlogAsync, StopEndsWhileTheReaderStalls) {
  for (const channel &c : kChannels) {
    SCOPED_TRACE(c.name);
    buffered_logger b(c, 1024 * 1024);
    const std::string payload(500, 's');
    for (int i = 0; i < 4000; i++) wlog_write(b.l, WLOG_INFO, 0, nullptr, 0, "%s", payload.c_str());
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      wlog_async_stop(b.l, 200'000'000);
      stopped = true;
    });
    const bool ended = wait_until([&] { return stopped.load(); });
    if (!ended) {
      while (!stopped) drain(b.fds[0]);
    }
    stopper.join();
    EXPECT_TRUE(ended) << "stopping waited for the stalled reader";
  }
}

TEST(WlogAsync, LinesReachAFileWithoutAFlushOrStop) {
  char path[] = "/tmp/wlog_async_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *out = fdopen(fd, "w");
  wlog_config cfg;
  wlog_copy_default_config_stdout(&cfg);
  cfg.output = out;
  wlog_logger *l = wlog_create(&cfg);
  ASSERT_TRUE(wlog_async_start(l, 64 * 1024));
  auto file_text = [&] {
    FILE *in = fopen(path, "r");
    std::string s;
    char buf[4096];
    size_t n;
    while (in != nullptr && (n = fread(buf, 1, sizeof buf, in)) > 0) s.append(buf, n);
    if (in != nullptr) fclose(in);
    return s;
  };
  wlog_write(l, WLOG_INFO, 0, nullptr, 0, "Starting");
  EXPECT_TRUE(wait_until([&] { return file_text().find("I  Starting\n") != std::string::npos; }));
  // Quiet for a while, then one more line: the writer still takes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  wlog_write(l, WLOG_INFO, 0, nullptr, 0, "later");
  EXPECT_TRUE(wait_until([&] { return file_text().find("I  later\n") != std::string::npos; }));
  wlog_destroy(l);
  fclose(out);
  unlink(path);
}

TEST(WlogAsync, FlushForExitWritesWhatTheRingHolds) {
  for (const channel &c : kChannels) {
    SCOPED_TRACE(c.name);
    buffered_logger b(c, 1024 * 1024);
    const std::string payload(300, 'f');
    constexpr int kLines = 2000;  // about 700 KB: more than the channel holds, less than the ring
    for (int i = 0; i < kLines; i++) wlog_write(b.l, WLOG_INFO, 0, nullptr, 0, "exit %d %s", i, payload.c_str());
    std::string got;
    std::atomic<bool> flushed{false};
    std::thread reader([&] {
      while (!flushed) got += drain(b.fds[0]);
      got += drain(b.fds[0]);
    });
    wlog_async_flush_for_exit(b.l, 30'000'000'000ULL);
    flushed = true;
    reader.join();
    EXPECT_NE(got.find("exit " + std::to_string(kLines - 1) + " " + payload + "\n"), std::string::npos);
    EXPECT_EQ(wlog_async_dropped(b.l), 0u);
  }
}

TEST(WlogAsync, RefusesWhatItCannotBuffer) {
  wlog_config cfg;
  EXPECT_FALSE(wlog_async_start(nullptr, 1024));
  char *buf = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&buf, &len);  // no descriptor behind it
  wlog_copy_default_config_stdout(&cfg);
  cfg.output = mem;
  wlog_logger *l = wlog_create(&cfg);
  EXPECT_FALSE(wlog_async_start(l, 1024));
  EXPECT_GT(wlog_write(l, WLOG_INFO, 0, nullptr, 0, "still written"), 0);
  wlog_destroy(l);
  fclose(mem);
  EXPECT_NE(std::string(buf, len).find("still written\n"), std::string::npos);
  free(buf);
}

}  // namespace
