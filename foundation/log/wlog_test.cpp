/*
 * Exercises the logger through its public calls and private helpers: prefix building, stream
 * output with colour and hex dumps, configuration defaults, the process-wide instance and its
 * call-site macros, the file sink's naming, rotation and pruning, and text escaping. Stream
 * loggers write into an in-memory stream, so each test can compare the exact bytes with the count
 * wlog_write returns. File tests run in a fresh temporary directory, and loops over cases call
 * TearDown then SetUp so each case starts empty. Some tests set logger fields such as lock, index,
 * open_time or file directly, to reach states that would otherwise need real time to pass.
 */
#include "foundation/log/wlog.h"
#include "foundation/log/wlog_private.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using logger_ptr = std::unique_ptr<wlog_logger, void (*)(wlog_logger *)>;
// Owns a logger through wlog_destroy; a rejected configuration makes wlog_create return NULL,
// which leaves the pointer empty, so tests check it with ASSERT_TRUE before writing.
logger_ptr make_logger(const wlog_config &c) { return logger_ptr(wlog_create(&c), wlog_destroy); }

// A stream logger's output captured in memory.
struct mem_stream {
  // buf and len are declared before f, so they are initialised first; declared after it, their
  // initialisers would overwrite the pointers open_memstream has just stored.
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  ~mem_stream() {
    // The stream is closed before its buffer is freed, because closing it may still write into
    // buf.
    fclose(f);
    free(buf);
  }
  std::string text() {
    // open_memstream updates buf and len only on fflush or fclose, so the flush must come before
    // they are read.
    fflush(f);
    return std::string(buf, len);
  }
};

// Starts from the stdout defaults and redirects them to f; name stays NULL unless one is given,
// and the prefix then shows an empty name.
wlog_config stream_config(FILE *f, const char *name = nullptr) {
  wlog_config c;
  wlog_copy_default_config_stdout(&c);
  c.output = f;
  c.name = name;
  return c;
}

// The two ids the prefix prints, as the expected strings show: the process id, then the kernel
// thread id from gettid.
std::string ids() { return std::to_string(getpid()) + " " + std::to_string(syscall(SYS_gettid)); }

// tm_year counts from 1900 and tm_mon from 0, so 2022-06-13 is stored as 122, 5 and 13.
struct tm make_tm(int year, int mon, int day, int h, int m, int s) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

// Rebuilds the prefix the way wlog_emit_line writes it: head, then name, then the one blank that
// size() counts.
std::string prefix_text(const wlog_prefix &p) {
  return std::string(p.head, p.head_len) + std::string(p.name, p.name_len) + " ";
}

// Everything after the first line: the dump and what follows it.
std::string after_first_line(const std::string &s) { return s.substr(s.find('\n') + 1); }

// The cases fix the level letters by index: 0 V, 2 I, 5 S and 6 F, while 7 shows "?". The year
// prints modulo 100, so 2100 shows as 00. Nanoseconds are cut to milliseconds, not rounded, so
// 999999999 gives 999.
TEST(WlogPrefix, FormatsTimeIdsLetterAndName) {
  struct Case {
    struct tm tm;
    int64_t nsec;
    uint32_t level;
    const char *name;
    std::string want;  // with "@" standing for "pid tid"
  };
  // A NULL name and an empty one both give two blanks after the letter.
  const Case cases[] = {
      {make_tm(2022, 6, 13, 4, 5, 3), 120000000, 2, nullptr, "22-06-13 04:05:03.120 @ I  "},
      {make_tm(2005, 1, 2, 23, 59, 59), 999999999, 0, nullptr, "05-01-02 23:59:59.999 @ V  "},
      {make_tm(2100, 12, 31, 0, 0, 0), 0, 6, "net", "00-12-31 00:00:00.000 @ F net "},
      {make_tm(2022, 6, 13, 4, 5, 3), 1000000, 5, "", "22-06-13 04:05:03.001 @ S  "},
      {make_tm(2022, 6, 13, 4, 5, 3), 0, 7, nullptr, "22-06-13 04:05:03.000 @ ?  "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    wlog_prefix p;
    wlog_prefix_make(&p, c.tm, c.nsec, c.level, c.name);
    std::string want = c.want;
    // The marker is replaced at run time because the pid and tid differ on each run.
    want.replace(want.find('@'), 1, ids());
    EXPECT_EQ(prefix_text(p), want);
    // size() must equal the text's length, because the emitter asks the gate for exactly that many
    // characters before writing the prefix.
    EXPECT_EQ(p.size(), want.size());
  }
}

// head holds only 64 bytes, so a 300-character name can survive only through the separate name
// pointer; the last 302 characters must be the blank after the letter, the whole name and the
// closing blank.
TEST(WlogPrefix, LongNameIsKeptWhole) {
  const std::string name(300, 'n');
  wlog_prefix p;
  wlog_prefix_make(&p, make_tm(2022, 6, 13, 4, 5, 3), 0, 2, name.c_str());
  EXPECT_EQ(prefix_text(p).substr(prefix_text(p).size() - 302), " " + name + " ");
}

TEST(WlogStream, LineIsExactAndCountMatches) {
  mem_stream out;
  logger_ptr l = make_logger(stream_config(out.f));
  ASSERT_TRUE(l);
  // Bracketed with the logger's own clock: time() reads a coarser one.
  auto now = [] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  // The wall clock is read on both sides of the write; only when both readings fall in the same
  // second can the logged seconds be compared exactly.
  const time_t before = now();
  int64_t n = wlog_write(l.get(), WLOG_INFO, 0, nullptr, 0, "Main  %s", "Starting");
  const time_t after = now();
  const std::string s = out.text();
  // The return value is the number of characters the stream took, which here is the whole captured
  // text.
  EXPECT_EQ(n, static_cast<int64_t>(s.size()));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(s, m, std::regex(R"((\d\d-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3} )" + ids() +
                                                 " I  Main  Starting\n")))
      << s;
  // If the second ticked during the write, the stamp could show either second, so only the shape
  // checked by the regex is asserted.
  if (before == after) {
    struct tm tm;
    localtime_r(&before, &tm);
    char want[32];
    strftime(want, sizeof want, "%y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(m[1].str(), want);
  }
  // The stream logger writes straight to the caller's FILE.
  EXPECT_EQ(l->file, out.f);
}

// The name takes the place of the blank that an unnamed logger leaves after the letter: "E gw
// boom" rather than "I  Main".
TEST(WlogStream, NamedLoggerPutsNameBetweenLetterAndMessage) {
  mem_stream out;
  logger_ptr l = make_logger(stream_config(out.f, "gw"));
  wlog_write(l.get(), WLOG_ERROR, 0, nullptr, 0, "boom");
  EXPECT_NE(out.text().find(ids() + " E gw boom\n"), std::string::npos) << out.text();
}

// Each dump row shows up to 16 bytes as lower-case hex pairs, each followed by a blank, then the
// same bytes as characters, with any byte outside 0x20 to 0x7e shown as a dot, then a newline. A
// short last row is not padded: "00 7e 20 1f " is followed directly by ".~ .".
TEST(WlogStream, HexDump) {
  const uint8_t bytes[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 0x7f,
                           0x00, '~', ' ', 0x1f, 0x80, 0xff};
  struct Case {
    const char *what;
    const void *data;
    size_t len;
    std::string want;
  };
  // Null data or a zero length adds nothing after the message line, matching the early return in
  // wlog_emit_line.
  const Case cases[] = {
      {"one full row", bytes, 16,
       "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 7f ABCDEFGHIJKLMNO.\n"},
      {"full row and a short one", bytes, 20,
       "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 7f ABCDEFGHIJKLMNO.\n00 7e 20 1f .~ .\n"},
      {"short row only", bytes + 20, 2, "80 ff ..\n"},
      {"zero length", bytes, 0, ""},
      {"null data", nullptr, 5, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    mem_stream out;
    logger_ptr l = make_logger(stream_config(out.f));
    int64_t n = wlog_write(l.get(), WLOG_DEBUG, 0, c.data, c.len, "dump");
    const std::string s = out.text();
    EXPECT_EQ(after_first_line(s), c.want);
    // The count includes the dump rows, so it must equal the full captured size.
    EXPECT_EQ(n, static_cast<int64_t>(s.size()));
  }
}

// Colours 1 to 7 open the output with ESC [ 3n m, for example 4 gives "\033[34m". The reset
// "\033[0m" comes after the dump's last newline, so the whole entry is coloured.
TEST(WlogStream, ColourPrefixAndResetPlacement) {
  const uint8_t data[] = {1, 2, 3};
  struct Case {
    uint32_t color;
    const void *data;
    size_t len;
    const char *start;
    const char *end;
  };
  const Case cases[] = {
      {1, nullptr, 0, "\033[31m", "msg\n\033[0m"},
      {4, data, 3, "\033[34m", "01 02 03 ...\n\033[0m"},
      {7, nullptr, 0, "\033[37m", "msg\n\033[0m"},
      {0, nullptr, 0, "", "msg\n"},
      {8, nullptr, 0, "", "msg\n"},  // outside the table: no colour
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.color);
    mem_stream out;
    logger_ptr l = make_logger(stream_config(out.f));
    int64_t n = wlog_write(l.get(), WLOG_INFO, c.color, c.data, c.len, "msg");
    const std::string s = out.text();
    const std::string start = c.start, end = c.end;
    EXPECT_EQ(s.substr(0, start.size()), start);
    ASSERT_GE(s.size(), end.size());
    EXPECT_EQ(s.substr(s.size() - end.size()), end);
    // The reset is four bytes long, so the only escape after the opening one must start four bytes
    // before the end; colours 0 and 8 leave no escape at all.
    EXPECT_EQ(s.find('\033', start.size()), c.color >= 1 && c.color <= 7 ? s.size() - 4 : std::string::npos);
    // The colour bytes are counted in the returned total as well.
    EXPECT_EQ(n, static_cast<int64_t>(s.size()));
  }
}

TEST(WlogStream, NullLoggerOrFormatWritesNothingAndTakesNoLock) {
  mem_stream out;
  logger_ptr l = make_logger(stream_config(out.f));
  // While the lock byte is set, a write that reached wlog_spin_lock would never return, so a
  // passing test shows the NULL-format check happens before locking.
  l->lock = 1;  // a write that tried to take the lock would spin here forever
  EXPECT_EQ(wlog_write(l.get(), WLOG_INFO, 1, "abc", 3, nullptr), 0);
  l->lock = 0;
  // A NULL logger also returns 0 and writes nothing.
  EXPECT_EQ(wlog_write(nullptr, WLOG_INFO, 0, nullptr, 0, "x"), 0);
  EXPECT_EQ(out.text(), "");
}

// wlog_write itself writes whatever the logger's level is; the level filters only at the call-site
// macros, as the WlogGlobal test shows.
TEST(WlogStream, WritesWhateverTheLevelAndKeepsStreamOpen) {
  mem_stream out;
  {
    logger_ptr l = make_logger(stream_config(out.f));
    wlog_set_level(l.get(), WLOG_FATAL);
    EXPECT_EQ(wlog_get_level(l.get()), WLOG_FATAL);
    EXPECT_GT(wlog_write(l.get(), WLOG_VERBOSE, 0, nullptr, 0, "still written"), 0);
  }
  EXPECT_NE(fputs("after destroy\n", out.f), EOF);  // not closed by wlog_destroy
  EXPECT_NE(out.text().find("V  still written\nafter destroy\n"), std::string::npos);
}

TEST(WlogConfig, Defaults) {
  wlog_config c;
  // Filling the struct with 0xa5 first means each checked field must have been set by the copy
  // call, not left at zero by chance.
  memset(&c, 0xa5, sizeof c);
  wlog_copy_default_config_stderr(&c);
  EXPECT_EQ(c.type, 0u);
  EXPECT_EQ(c.level, 0);
  EXPECT_EQ(c.name, nullptr);
  EXPECT_EQ(c.output, stderr);
  EXPECT_EQ(c.flush, 0);
  EXPECT_EQ(c.max_size, 0u);

  memset(&c, 0xa5, sizeof c);
  // The file variant returns its argument and keeps the path in output.
  EXPECT_EQ(wlog_copy_default_config_file(&c, "x/log"), &c);
  EXPECT_EQ(c.type, 1u);
  EXPECT_STREQ(static_cast<const char *>(c.output), "x/log");
  EXPECT_EQ(c.max_size, 16777216u);
  EXPECT_EQ(c.max_count, 8u);
  EXPECT_EQ(c.rotation, 0);
  EXPECT_EQ(c.max_age, 0);
  EXPECT_EQ(c.pid_in_name, 0);
  EXPECT_EQ(c.flush, 0);
  EXPECT_EQ(c.name, nullptr);
}

// Swaps a memory-backed logger in as the process-wide one.
class WlogGlobal : public ::testing::Test {
 protected:
  // The process-wide logger is saved and swapped out; TearDown restores it before destroying the
  // test's logger, so the global never points at a freed logger.
  void SetUp() override {
    saved_ = WLOG_GLOBAL_INSTANCE;
    wlog_config c = stream_config(out_.f);
    logger_ = wlog_create(&c);
    WLOG_GLOBAL_INSTANCE = logger_;
  }
  void TearDown() override {
    WLOG_GLOBAL_INSTANCE = saved_;
    wlog_destroy(logger_);
  }
  // Members are destroyed only after TearDown has run, so logger_ is already gone when this stream
  // is closed.
  mem_stream out_;
  wlog_logger *logger_ = nullptr;
  wlog_logger *saved_ = nullptr;
};

// The macros check the level before evaluating their arguments. In the first block both calls are
// below WARN, so arg() never runs; in the second, the W and E sites run it once each and WLOG_F
// takes no argument, which gives 2.
TEST_F(WlogGlobal, SuppressedCallSiteDoesNotFormat) {
  wlog_set_level(logger_, WLOG_WARN);
  int evaluated = 0;
  auto arg = [&] { return ++evaluated; };
  WLOG_I("Main  %d", arg());
  WLOG_DUMP(WLOG_DEBUG, "ab", 2, "Main  %d", arg());
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(out_.text(), "");

  WLOG_W("Main  w%d", arg());
  WLOG_DUMP(WLOG_ERROR, "ab", 2, "Main  e%d", arg());
  WLOG_F("Main  f");
  EXPECT_EQ(evaluated, 2);
  const std::string s = out_.text();
  EXPECT_NE(s.find(" W  Main  w1\n"), std::string::npos) << s;
  // The dump macro writes its bytes on the rows after the message: "ab" becomes 61 62 and the
  // characters ab.
  EXPECT_NE(s.find(" E  Main  e2\n61 62 ab\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" F  Main  f\n"), std::string::npos) << s;

  // Without a process-wide logger even a fatal call site skips the write
  // and its arguments; the logger it used before sees nothing more.
  WLOG_GLOBAL_INSTANCE = nullptr;
  // With no global logger, wlog_on is false and the macros skip both the write and their
  // arguments, so evaluated stays at 2 and the captured text is unchanged.
  EXPECT_FALSE(wlog_on(WLOG_FATAL));
  WLOG_F("Main  f%d", arg());
  WLOG_DUMP(WLOG_FATAL, "ab", 2, "Main  f%d", arg());
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(out_.text(), s);
}

// The global instance exists before main with a count of 1, writing to stdout at level 0.
// __wlog_init does nothing while an instance exists, and __wlog_fini decrements the count,
// clearing the instance only when the count reaches zero.
TEST(WlogGlobalInstance, ReferenceCountedInitAndFini) {
  wlog_logger *initial = WLOG_GLOBAL_INSTANCE;
  ASSERT_NE(initial, nullptr);  // made before main
  EXPECT_EQ(WLOG_GLOBAL_INSTANCE_REFCNT, 1);
  EXPECT_EQ(initial->config.output, stdout);
  EXPECT_EQ(initial->config.level, 0);

  __wlog_init();  // already set: nothing happens
  EXPECT_EQ(WLOG_GLOBAL_INSTANCE, initial);
  EXPECT_EQ(WLOG_GLOBAL_INSTANCE_REFCNT, 1);

  // A second holder is simulated by raising the count directly, so the following fini only drops
  // it back to 1.
  __atomic_add_fetch(&WLOG_GLOBAL_INSTANCE_REFCNT, 1, __ATOMIC_SEQ_CST);
  __wlog_fini();  // another holder remains
  EXPECT_EQ(WLOG_GLOBAL_INSTANCE, initial);
  EXPECT_EQ(WLOG_GLOBAL_INSTANCE_REFCNT, 1);

  __wlog_fini();
  EXPECT_EQ(WLOG_GLOBAL_INSTANCE, nullptr);
  EXPECT_EQ(WLOG_GLOBAL_INSTANCE_REFCNT, 0);

  __wlog_init();  // leaves the process as it found it for the final fini
  ASSERT_NE(WLOG_GLOBAL_INSTANCE, nullptr);
  EXPECT_EQ(WLOG_GLOBAL_INSTANCE_REFCNT, 1);
  EXPECT_EQ(WLOG_GLOBAL_INSTANCE->config.output, stdout);
}

// ---- file logger -------------------------------------------------------

class WlogFile : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array; every file
  // test logs under base_, which is "<dir>/log".
  void SetUp() override {
    char tmpl[] = "/tmp/wlog_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = dir_ + "/log";
  }
  // unlink removes only plain files; a test that creates subdirectories must remove them itself,
  // or rmdir fails and the directory is left behind.
  void TearDown() override {
    for (const std::string &n : entries()) unlink((dir_ + "/" + n).c_str());
    rmdir(dir_.c_str());
  }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    if (DIR *d = opendir(dir_.c_str())) {
      while (const dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
      closedir(d);
    }
    return names;
  }
  std::string read(const std::string &name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Creates a file with stale contents, so pruning can be observed.
  void touch(const std::string &name) const { std::ofstream(dir_ + "/" + name) << "old\n"; }
  wlog_config file_config(uint64_t max_size, uint64_t max_count, int32_t rotation = 0) const {
    wlog_config c;
    wlog_copy_default_config_file(&c, base_.c_str());
    c.max_size = max_size;
    c.max_count = max_count;
    c.rotation = rotation;
    return c;
  }
  std::string dir_, base_;
};

// Counts the entries in /proc/self/fd, including the dot entries and the descriptor opendir holds;
// these constants cancel in the before-and-after comparison.
size_t open_fds() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}

// Each rejected configuration must give NULL with no extra descriptor open and no file created: an
// unknown type, no path, max_count below 2, max_size 0, a missing directory in numbered and in
// daily mode, and a name over the length limit.
TEST_F(WlogFile, CreationFailuresLeaveNothing) {
  const std::string missing = dir_ + "/no/such/dir/log";
  const std::string too_long = dir_ + "/" + std::string(2040, 'x');
  struct Case {
    const char *what;
    uint32_t type;
    const char *path;
    uint64_t max_size, max_count;
    int32_t rotation;
  };
  const Case cases[] = {
      {"unknown type", 2, base_.c_str(), 100, 3, 0},
      {"no base path", 1, nullptr, 100, 3, 0},
      {"max_count 1", 1, base_.c_str(), 100, 1, 0},
      {"max_count 0", 1, base_.c_str(), 100, 0, 0},
      {"max_size 0", 1, base_.c_str(), 0, 3, 0},
      {"missing directory", 1, missing.c_str(), 100, 3, 0},
      {"missing directory, daily", 1, missing.c_str(), 100, 3, 1},
      {"name longer than 2046", 1, too_long.c_str(), 100, 3, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wlog_config cfg = file_config(c.max_size, c.max_count, c.rotation);
    cfg.type = c.type;
    cfg.output = const_cast<char *>(c.path);
    const size_t fds = open_fds();
    EXPECT_EQ(wlog_create(&cfg), nullptr);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(WlogFile, NumberedNamesCycleAndTruncate) {
  for (bool pid : {false, true}) {
    SCOPED_TRACE(pid);
    const std::string stem = pid ? "log_" + std::to_string(getpid()) : "log";
    wlog_config c = file_config(1, 3);  // every line fills its file
    c.pid_in_name = pid;
    logger_ptr l = make_logger(c);
    ASSERT_TRUE(l);
    EXPECT_EQ(entries(), std::set<std::string>{stem + ".0"});
    for (int i = 1; i <= 4; i++) wlog_write(l.get(), WLOG_INFO, 0, nullptr, 0, "line %d", i);
    l.reset();  // closes log.0 so its contents are on disk
    EXPECT_EQ(entries(), (std::set<std::string>{stem + ".0", stem + ".1", stem + ".2"}));
    const char *want[] = {"line 4\n", "line 2\n", "line 3\n"};
    for (int i = 0; i < 3; i++) {
      const std::string s = read(stem + "." + std::to_string(i));
      EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1) << s;  // log.0 was truncated
      EXPECT_EQ(s.substr(s.size() - strlen(want[i])), want[i]);
    }
    // Restarts with an empty directory, so the pid pass does not see the files of the first pass.
    TearDown();
    SetUp();
  }
}

// The sizes of the pieces a line is written in.
std::vector<size_t> pieces(size_t prefix, size_t msg, size_t dump) {
  // Follows the gate calls of wlog_emit_line: the prefix, the message only when it is not empty,
  // its newline, then for each dump row a 3 per hex pair, a 1 per character and a 1 for the
  // newline. For 20 dump bytes that is 16 threes, 16 ones and a 1, then 4 threes, 4 ones and a 1.
  std::vector<size_t> v{prefix};
  if (msg) v.push_back(msg);
  v.push_back(1);
  for (size_t row = 0; row < dump; row += 16) {
    const size_t n = std::min<size_t>(16, dump - row);
    v.insert(v.end(), n, 3);
    v.insert(v.end(), n, 1);
    v.push_back(1);
  }
  return v;
}

// A line that crosses max_size is written piece by piece into the current file until the gate
// refuses, then written again whole at the start of the next file, so log.0 ends with part of the
// second line.
TEST_F(WlogFile, LineCrossingMaxSizeStartsAgainWholeInNextFile) {
  std::vector<uint8_t> dump(40);
  for (size_t i = 0; i < dump.size(); i++) dump[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char *what;
    uint64_t max_size;
    size_t msg_len, dump_len;
  };
  const Case cases[] = {
      {"cut after the prefix", 100, 80, 0},
      {"cut before the prefix", 60, 10, 0},
      {"cut inside the dump", 200, 5, 40},
      {"longer than max_size: whole in a fresh file", 80, 300, 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    logger_ptr l = make_logger(file_config(c.max_size, 4));
    ASSERT_TRUE(l);
    const int64_t n1 = wlog_write(l.get(), WLOG_INFO, 0, nullptr, 0, "first");
    ASSERT_EQ(l->index, 0u);
    const std::string msg(c.msg_len, 'm');
    const int64_t n2 = wlog_write(l.get(), WLOG_INFO, 0, dump.data(), c.dump_len, "%s", msg.c_str());
    EXPECT_EQ(l->index, 1u);
    EXPECT_EQ(l->written, static_cast<uint64_t>(n2));
    fflush(l->file);
    const std::string old_file = read("log.0"), line2 = read("log.1");
    ASSERT_EQ(static_cast<int64_t>(line2.size()), n2);
    EXPECT_EQ(line2.substr(line2.size() - 1), "\n");
    // The old file keeps the first line and the pieces of the second that fitted.
    size_t kept = 0;
    // The prefix length is recovered from the line by taking away the message, its newline, 4
    // bytes per dump byte and one newline per 16-byte row; 40 dump bytes remove 160 plus 3.
    for (size_t p : pieces(line2.size() - c.msg_len - 1 - 4 * c.dump_len - (c.dump_len + 15) / 16, c.msg_len,
                           c.dump_len)) {
      // A piece is kept only while the file's total stays within max_size, the same limit the gate
      // enforces.
      if (n1 + kept + p > c.max_size) break;
      kept += p;
    }
    EXPECT_EQ(old_file, old_file.substr(0, n1) + line2.substr(0, kept));
    EXPECT_EQ(old_file.size(), n1 + kept);

    // The next line (as long as the first) goes on in this file if it fits.
    wlog_write(l.get(), WLOG_INFO, 0, nullptr, 0, "third");
    // The third line has as many bytes as the first, so it stays in log.1 only when n2 plus n1 is
    // within max_size.
    EXPECT_EQ(l->index, line2.size() + n1 > c.max_size ? 2u : 1u);
    l.reset();
    TearDown();
    SetUp();
  }
}

// The first line of a file is never cut or moved, even when it alone exceeds max_size, and the
// index stays 0 after it.
TEST_F(WlogFile, FirstLineLongerThanMaxSizeIsWrittenWhole) {
  logger_ptr l = make_logger(file_config(10, 2));
  const int64_t n = wlog_write(l.get(), WLOG_INFO, 0, "0123456789", 10, "a long first line");
  EXPECT_EQ(l->index, 0u);
  l.reset();
  const std::string s = read("log.0");
  EXPECT_EQ(static_cast<int64_t>(s.size()), n);
  EXPECT_NE(s.find("a long first line\n30 31 32"), std::string::npos);
}

// Colour 3 is dropped for file output, and flush 1 makes the line readable from disk while the
// logger is still open.
TEST_F(WlogFile, ColourIsIgnoredAndFlushWritesThrough) {
  wlog_config c = file_config(1000, 2);
  c.flush = 1;
  logger_ptr l = make_logger(c);
  wlog_write(l.get(), WLOG_WARN, 3, nullptr, 0, "plain");
  const std::string s = read("log.0");  // flushed: visible without closing
  EXPECT_EQ(s.find('\033'), std::string::npos);
  EXPECT_NE(s.find(" W  plain\n"), std::string::npos);
}

// Rotation is due when written reaches max_size, when now_sec falls in a later whole multiple of
// 86400 or 3600 than open_sec, when more than max_age seconds have passed since opening, or
// whenever no file is open.
TEST_F(WlogFile, RotationDue) {
  struct Case {
    const char *what;
    int32_t rotation, max_age;
    uint64_t written;
    int64_t open_sec, now_sec;
    bool due;
  };
  const int64_t day = 86400, hour = 3600;
  const Case cases[] = {
      {"numbered, same file", 0, 0, 10, 5, 10 * day, false},
      {"size reached", 0, 0, 100, 5, 5, true},
      {"daily, before UTC midnight", 1, 0, 0, 20 * day, 21 * day - 1, false},
      {"daily, at UTC midnight", 1, 0, 0, 21 * day - 1, 21 * day, true},
      {"hourly, same hour", 2, 0, 0, 7 * hour, 8 * hour - 1, false},
      {"hourly, next hour", 2, 0, 0, 8 * hour - 1, 8 * hour, true},
      {"daily ignores the hour", 1, 0, 0, 8 * hour - 1, 8 * hour, false},
      {"age not exceeded", 0, 10, 0, 100, 110, false},
      {"age exceeded", 0, 10, 0, 100, 111, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wlog_logger l{};
    l.config = file_config(100, 3, c.rotation);
    l.config.max_age = c.max_age;
    l.file = stdout;  // only tested against NULL
    l.written = c.written;
    l.open_time.sec = c.open_sec;
    EXPECT_EQ(wlog_file_rotation_due(&l, c.now_sec), c.due);
    l.file = nullptr;  // a failed rotation is retried at the next line
    EXPECT_TRUE(wlog_file_rotation_due(&l, c.now_sec));
  }
}

// Timed names put "YYYY_MM_DD_T" between the stem and the index, where the expected T is
// milliseconds since midnight: 04:05:03 is 14703 s, so 120 ms gives 14703120, and 120999999 ns is
// also cut to 120. A pid follows the stem after an underscore.
TEST_F(WlogFile, Names) {
  const std::string pid = std::to_string(getpid());
  const struct tm t = make_tm(2022, 6, 13, 4, 5, 3);
  struct Case {
    int32_t rotation;
    bool pid;
    struct tm tm;
    int64_t nsec;
    uint32_t index;
    std::string want;
  };
  const Case cases[] = {
      {0, false, t, 0, 3, "log/router.3"},
      {0, true, t, 0, 0, "log/router_" + pid + ".0"},
      {1, false, t, 120000000, 3, "log/router.2022_06_13_14703120.3"},
      {2, true, t, 120999999, 1, "log/router_" + pid + ".2022_06_13_14703120.1"},
      {1, false, make_tm(2005, 1, 2, 0, 0, 0), 0, 7, "log/router.2005_01_02_0.7"},
      {1, false, make_tm(2005, 1, 2, 23, 59, 59), 999000000, 0, "log/router.2005_01_02_86399999.0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    wlog_logger l{};
    l.config = file_config(100, 8, c.rotation);
    l.config.output = const_cast<char *>("log/router");
    l.config.pid_in_name = c.pid;
    char buf[2048];
    ASSERT_TRUE(wlog_file_name(buf, sizeof buf, &l, c.index, c.tm, c.nsec));
    EXPECT_EQ(std::string(buf), c.want);
  }
  // A name that does not fit is refused rather than cut to another file's name.
  wlog_logger l{};
  l.config = file_config(100, 8);
  // With a 2048-byte buffer, a 2044-character base plus ".0" is accepted, and one more character
  // is refused.
  const std::string fits(2046 - 2, 'p'), too_long(2046 - 1, 'p');
  char buf[2048];
  l.config.output = const_cast<char *>(fits.c_str());
  EXPECT_TRUE(wlog_file_name(buf, sizeof buf, &l, 0, t, 0));
  l.config.output = const_cast<char *>(too_long.c_str());
  EXPECT_FALSE(wlog_file_name(buf, sizeof buf, &l, 0, t, 0));
}

// Pruning counts only names of the form stem.YYYY_MM_DD_T.I for this logger's own stem, with any
// pid in pid mode and none otherwise. The oldest is chosen by year, month and day, then by T
// compared as a number (99 before 100), then by index.
TEST_F(WlogFile, RemoveOldestPicksOwnFilesByAge) {
  struct Case {
    const char *what;
    bool pid;
    uint64_t max_count;
    std::vector<std::string> files;
    const char *removed;  // nullptr: nothing
  };
  const std::vector<std::string> strangers = {
      "log.0",                       // numbered mode
      "log.2019_01_01_1.0.bak",      // trailing text
      "log.2019_01_01.0",            // a part missing
      "log.2019-01-01_1.0",          // wrong separator
      "logx.2019_01_01_1.0",         // another base
      "other.2019_01_01_1.0",
  };
  // Adds the non-matching names to every case, so each case also checks that they survive.
  auto with = [&](std::vector<std::string> v) {
    v.insert(v.end(), strangers.begin(), strangers.end());
    return v;
  };
  const Case cases[] = {
      {"below max_count", false, 3, with({"log.2022_06_13_100.0", "log.2022_06_13_200.1"}), nullptr},
      {"year first", false, 3, with({"log.2022_01_01_0.0", "log.2021_12_31_86399999.1", "log.2022_06_13_1.2"}),
       "log.2021_12_31_86399999.1"},
      {"then month and day", false, 2, with({"log.2022_06_13_5.0", "log.2022_06_02_9.1"}), "log.2022_06_02_9.1"},
      {"then time of day, numerically", false, 2, with({"log.2022_06_13_100.0", "log.2022_06_13_99.1"}),
       "log.2022_06_13_99.1"},
      {"then index", false, 2, with({"log.2022_06_13_100.1", "log.2022_06_13_100.0"}), "log.2022_06_13_100.0"},
      {"pid names of any process", true, 2,
       with({"log_77.2022_06_13_1.0", "log_123.2022_06_12_1.0", "log.2000_01_01_1.0"}), "log_123.2022_06_12_1.0"},
      {"plain names ignore pid names", false, 2,
       with({"log.2022_06_13_1.0", "log_1.2000_01_01_1.0", "log.2022_06_13_2.1"}), "log.2022_06_13_1.0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &f : c.files) touch(f);
    wlog_logger l{};
    l.config = file_config(100, c.max_count, 1);
    l.config.output = const_cast<char *>(base_.c_str());
    l.config.pid_in_name = c.pid;
    std::set<std::string> want(c.files.begin(), c.files.end());
    // The result is true only when a file was deleted; below max_count nothing is.
    EXPECT_EQ(wlog_file_remove_oldest(&l), c.removed != nullptr);
    if (c.removed) want.erase(c.removed);
    EXPECT_EQ(entries(), want);
    TearDown();
    SetUp();
  }
  // A directory that cannot be opened gives false.
  wlog_logger l{};
  l.config = file_config(100, 2, 1);
  const std::string missing = dir_ + "/none/log";
  l.config.output = const_cast<char *>(missing.c_str());
  EXPECT_FALSE(wlog_file_remove_oldest(&l));
}

// Creation in a timed mode prunes the oldest of its own files until max_count minus one remain,
// then opens a new file with index 0; log.0 is not a timed name, so it is kept.
TEST_F(WlogFile, TimedModesKeepTheNewestMaxCount) {
  const std::set<std::string> old = {"log.2021_12_31_5.0", "log.2022_06_12_999.1", "log.2022_06_13_100.0",
                                     "log.2022_06_13_100.1", "log.0"};
  auto fresh = [&] {
    std::set<std::string> n;
    for (const std::string &e : entries())
      if (!old.count(e)) n.insert(e);
    return n;
  };
  for (int32_t rotation : {1, 2}) {
    SCOPED_TRACE(rotation);
    for (const std::string &f : old) touch(f);
    logger_ptr l = make_logger(file_config(1 << 20, 3, rotation));
    ASSERT_TRUE(l);
    // Creation removed the oldest until two were left, then made the third.
    std::set<std::string> names = entries();
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(names.count("log.2021_12_31_5.0") + names.count("log.2022_06_12_999.1"), 0u);
    EXPECT_EQ(names.count("log.0"), 1u);  // not a timed name: never removed
    ASSERT_EQ(fresh().size(), 1u);
    EXPECT_TRUE(std::regex_match(*fresh().begin(), std::regex(R"(log\.\d{4}_\d\d_\d\d_\d+\.0)")));

    // A file opened in an earlier day (or hour) rotates at the next line,
    // and the rotation removes the oldest once.
    l->open_time.sec -= rotation == 1 ? 86400 : 3600;
    wlog_write(l.get(), WLOG_INFO, 0, nullptr, 0, "after the boundary");
    EXPECT_EQ(l->index, 1u);
    names = entries();
    EXPECT_EQ(names.size(), 4u);
    // The rotation pruned once, removing the lower index of the two files that share the oldest
    // stamp.
    EXPECT_EQ(names.count("log.2022_06_13_100.0"), 0u);
    EXPECT_EQ(names.count("log.2022_06_13_100.1"), 1u);
    EXPECT_EQ(fresh().size(), 2u);
    wlog_write(l.get(), WLOG_INFO, 0, nullptr, 0, "same period");
    // The index stays at 1 because no new period has begun.
    EXPECT_EQ(l->index, 1u);
    l.reset();
    TearDown();
    SetUp();
  }
}

// Moving open_time back 61 seconds exceeds max_age 60 by one, so the next write rotates although
// the size is far from its limit.
TEST_F(WlogFile, AgeLimitRotates) {
  wlog_config c = file_config(1 << 20, 3);
  c.max_age = 60;
  logger_ptr l = make_logger(c);
  wlog_write(l.get(), WLOG_INFO, 0, nullptr, 0, "young");
  EXPECT_EQ(l->index, 0u);
  l->open_time.sec -= 61;
  wlog_write(l.get(), WLOG_INFO, 0, nullptr, 0, "old");
  EXPECT_EQ(l->index, 1u);
}

TEST_F(WlogFile, FailedRotationWritesNothingAndRetriesLater) {
  // The log lives in a subdirectory that this test removes itself, because the fixture's TearDown
  // unlinks only plain files.
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  const std::string base = sub + "/log";
  wlog_config c = file_config(1, 3);
  c.output = const_cast<char *>(base.c_str());
  logger_ptr l = make_logger(c);
  ASSERT_TRUE(l);
  wlog_write(l.get(), WLOG_INFO, 0, nullptr, 0, "fills log.0");
  const wlog_time opened = l->open_time;
  // Block the next name with a directory so fopen fails.
  ASSERT_EQ(mkdir((base + ".1").c_str(), 0700), 0);
  // The failed open drops the line and returns 0; it leaves no file open, keeps the old index and
  // open_time, and releases the lock.
  EXPECT_EQ(wlog_write(l.get(), WLOG_INFO, 0, nullptr, 0, "lost"), 0);
  EXPECT_EQ(l->file, nullptr);
  EXPECT_EQ(l->index, 0u);
  EXPECT_EQ(l->open_time.sec, opened.sec);
  EXPECT_EQ(l->lock, 0);
  rmdir((base + ".1").c_str());
  // With file NULL a rotation is due at once, so this write retries opening index 1 and now
  // succeeds.
  EXPECT_GT(wlog_write(l.get(), WLOG_INFO, 0, nullptr, 0, "back"), 0);
  EXPECT_EQ(l->index, 1u);
  l.reset();
  std::ifstream in(base + ".1");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(s.find(" I  back\n"), std::string::npos);
  for (const char *n : {"/log.0", "/log.1"}) unlink((sub + n).c_str());
  rmdir(sub.c_str());
}

// Control bytes below 0x20 and the byte 0x7f become \xNN in lower-case hex, and bytes from 0x80 up
// are copied unchanged. size includes the terminator, so size 4 keeps three characters. An escape
// that does not fit ends the output: "ab" plus four escape characters plus the terminator would
// need 7 of 6.
TEST(WlogEscape, ControlCharactersBecomeHexAndTheRestStays) {
  struct Case {
    const char *name;
    const char *text;
    size_t size;
    const char *shown;
  };
  const Case cases[] = {
      {"plain", "router-a", 64, "router-a"},
      {"newline and carriage return", "a\nb\rc", 64, "a\\x0ab\\x0dc"},
      {"escape, tab and delete", "\x1b[31m\t\x7f", 64, "\\x1b[31m\\x09\\x7f"},
      {"high bytes stay", "caf\xc3\xa9", 64, "caf\xc3\xa9"},
      {"cut at the size", "abcdef", 4, "abc"},
      {"an escape that does not fit is left out", "ab\ncd", 6, "ab"},
      {"NULL text", nullptr, 8, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char out[64];
    // Filling the buffer with '#' makes a missing terminator show up as a mismatch.
    memset(out, '#', sizeof out);
    EXPECT_STREQ(wlog_escape(c.text, out, c.size), c.shown);
  }
}

}  // namespace
