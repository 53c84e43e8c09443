// Many threads writing through one logger: every line (with its dump)
// arrives whole, in one piece, and none is lost.
#include "foundation/log/wlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kLines = 400;
const std::string kPayload(120, 'x');

// Line k of thread t: "T<t> #<k> <payload>", every third line with a dump
// of 20 bytes whose values name the thread.
void write_lines(wlog_logger *l, int t, bool dumps) {
  uint8_t dump[20];
  std::fill(std::begin(dump), std::end(dump), static_cast<uint8_t>('a' + t));
  for (int k = 0; k < kLines; k++) {
    const bool with_dump = dumps && k % 3 == 0;
    wlog_write(l, WLOG_INFO, t % 2, with_dump ? dump : nullptr, with_dump ? sizeof dump : 0, "T%d #%d %s", t, k,
               kPayload.c_str());
  }
}

void run_threads(wlog_logger *l, bool dumps) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(write_lines, l, t, dumps);
  for (std::thread &th : threads) th.join();
}

const std::regex kLine(R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\d+) (\d+) I  T(\d) #(\d+) (x+))");

// Checks one parsed line and the thread's order; returns the thread index.
int check_line(const std::string &line, std::map<int, int> &next, std::map<int, std::string> &tid_of) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
  if (m.empty()) return -1;
  EXPECT_EQ(m[1].str(), std::to_string(getpid()));
  EXPECT_EQ(m[5].str(), kPayload);
  const int t = std::stoi(m[3].str()), k = std::stoi(m[4].str());
  EXPECT_EQ(k, next[t]) << "thread " << t << " out of order";
  next[t] = k + 1;
  auto [it, fresh] = tid_of.emplace(t, m[2].str());
  if (!fresh) {
    EXPECT_EQ(it->second, m[2].str());
  }
  return t;
}

TEST(WlogThreaded, StreamLinesAndDumpsNeverInterleave) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  wlog_config c;
  wlog_copy_default_config_stdout(&c);
  c.output = f;
  wlog_logger *l = wlog_create(&c);
  run_threads(l, true);
  wlog_destroy(l);
  fclose(f);
  std::string s(buf, len);
  free(buf);

  std::istringstream in(s);
  std::string line;
  std::map<int, int> next;
  std::map<int, std::string> tid_of;
  const std::string red = "\033[31m", reset = "\033[0m";
  bool open_colour = false;
  while (std::getline(in, line)) {
    if (open_colour && line.rfind(reset, 0) == 0) {  // the reset closes the previous line or dump
      line.erase(0, reset.size());
      open_colour = false;
    }
    ASSERT_FALSE(open_colour) << "a line came between a coloured line and its reset: " << line;
    if (line.empty() && in.peek() == EOF) break;  // the reset of the last line
    if (line.rfind(red, 0) == 0) {
      line.erase(0, red.size());
      open_colour = true;
    }
    const int t = check_line(line, next, tid_of);
    ASSERT_GE(t, 0);
    if (next[t] % 3 == 1) {  // this line carries a dump: its row follows at once
      std::string row;
      ASSERT_TRUE(std::getline(in, row));
      const std::string ch(1, static_cast<char>('a' + t));
      char hex[4];
      snprintf(hex, sizeof hex, "%02x ", 'a' + t);
      std::string want;
      for (int i = 0; i < 16; i++) want += hex;
      for (int i = 0; i < 16; i++) want += ch;
      EXPECT_EQ(row, want);
      ASSERT_TRUE(std::getline(in, row));
      want.clear();
      for (int i = 0; i < 4; i++) want += hex;
      for (int i = 0; i < 4; i++) want += ch;
      EXPECT_EQ(row, want);
    }
  }
  EXPECT_FALSE(open_colour);
  ASSERT_EQ(next.size(), static_cast<size_t>(kThreads));
  for (auto [t, n] : next) EXPECT_EQ(n, kLines) << "thread " << t;
  EXPECT_EQ(tid_of.size(), static_cast<size_t>(kThreads));
}

TEST(WlogThreaded, FileLinesSurviveRotationWhole) {
  char tmpl[] = "/tmp/wlog_threaded.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, base = dir + "/log";
  wlog_config c;
  wlog_copy_default_config_file(&c, base.c_str());
  c.max_size = 4096;
  c.max_count = 1000;  // enough indexes that no file is reused
  wlog_logger *l = wlog_create(&c);
  ASSERT_NE(l, nullptr);
  run_threads(l, false);
  const uint32_t last = l->index;
  wlog_destroy(l);

  std::map<int, int> next;
  std::map<int, std::string> tid_of;
  std::string carried;  // the cut tail of the previous file
  int lines = 0;
  for (uint32_t i = 0; i <= last; i++) {
    const std::string name = base + "." + std::to_string(i);
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    // A line cut by a rotation starts again whole at the top of the next file.
    if (!carried.empty()) {
      EXPECT_EQ(s.compare(0, carried.size(), carried), 0) << name;
    }
    size_t pos = 0, nl;
    while ((nl = s.find('\n', pos)) != std::string::npos) {
      check_line(s.substr(pos, nl - pos), next, tid_of);
      lines++;
      pos = nl + 1;
    }
    carried = s.substr(pos);
    if (i < last) {
      EXPECT_LE(s.size(), c.max_size) << name;
    }
    unlink(name.c_str());
  }
  rmdir(dir.c_str());
  EXPECT_TRUE(carried.empty());
  EXPECT_EQ(lines, kThreads * kLines);
  for (auto [t, n] : next) EXPECT_EQ(n, kLines) << "thread " << t;
}

}  // namespace
