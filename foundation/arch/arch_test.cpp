/*
 * Behavioural checks of the arch platform layer under gtest. Clock readings are bracketed by
 * direct clock_gettime and time calls. Thread naming and affinity run inside short-lived
 * std::thread workers, so the test thread keeps its own name and processor set. File, string,
 * socket and IPv4 helpers are compared with the matching libc or POSIX calls or with fixed tables.
 * Many outputs are preset to a marker, such as 0xff bytes, '#' or 0xdeadbeef, so that a write, or
 * the lack of one, is visible afterwards.
 */
#include "foundation/arch/arch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(ArchLifecycle, InitReportsSuccess) {
  EXPECT_TRUE(arch_init());
  arch_shutdown();
}

TEST(ArchClock, ReadsTheRightClocks) {
  struct Case {
    const char *what;
    clockid_t id;
    uint64_t (*read)();
  };
  // Each arch reading must fall between two readings of the clock it claims to use; in nanoseconds
  // this tells CLOCK_REALTIME and CLOCK_MONOTONIC apart.
  const Case cases[] = {{"wall", CLOCK_REALTIME, arch_time}, {"monotonic", CLOCK_MONOTONIC, arch_monotime}};
  auto ns = [](clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = ns(c.id), t = c.read(), after = ns(c.id);
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
  }
  // arch_epoch is compared in whole seconds and may be one second later, since time() can be read
  // just before a second boundary.
  const uint64_t before = static_cast<uint64_t>(time(nullptr)), e = arch_epoch();
  EXPECT_LE(before, e);
  EXPECT_LE(e, before + 1);
}

TEST(ArchClock, TimespecSplit) {
  struct Case {
    uint64_t ns;
    time_t sec;
    long nsec;
  };
  // The last row splits UINT64_MAX nanoseconds, 18446744073709551615, into 18446744073 seconds and
  // 709551615 nanoseconds, so the split must not overflow.
  const Case cases[] = {
      {0, 0, 0},
      {999999999, 0, 999999999},
      {1000000000, 1, 0},
      {1999999999, 1, 999999999},
      {1500000000, 1, 500000000},
      {UINT64_MAX, 18446744073LL, 709551615},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ns);
    const struct timespec *ts = arch_time_to_timespec(c.ns);
    EXPECT_EQ(ts->tv_sec, c.sec);
    EXPECT_EQ(ts->tv_nsec, c.nsec);
  }
}

TEST(ArchClock, TimespecIsPerThread) {
  // The record is per thread and reused: another thread gets a different pointer, and a later call
  // on this thread returns the same one, so an earlier result is not kept apart from a later one.
  const struct timespec *mine = arch_time_to_timespec(5000000001ULL);
  const struct timespec *theirs = nullptr;
  std::thread([&] { theirs = arch_time_to_timespec(7); }).join();
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(mine->tv_sec, 5);
  EXPECT_EQ(mine->tv_nsec, 1);
  EXPECT_EQ(arch_time_to_timespec(3), mine);  // a second call reuses the record
}

TEST(ArchClock, Sleep) {
  struct Case {
    uint64_t ns, at_least, at_most;
  };
  // The ceilings allow for a busy host that runs the thread late; a unit
  // taken for another (20 ms read as microseconds: 20 s) still shows.
  const Case cases[] = {
      {0, 0, 5000000000},                // a yield point, not a wait
      {2000000, 2000000, 5000000000},    // 2 ms
      {20000000, 20000000, 5000000000}   // 20 ms
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ns);
    // Elapsed time is measured on the monotonic clock, so a step of the wall clock cannot shorten
    // or lengthen it.
    const uint64_t t0 = arch_monotime();
    arch_sleep(c.ns);
    const uint64_t took = arch_monotime() - t0;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
  }
}

// Runs in a fresh thread so the test thread keeps its name. The name is first set to "before" so a
// refused name leaves a visible trace. The text goes in through "%s" so it is never read as a
// format.
std::string name_after_setting(const std::string &format_arg) {
  std::string got;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "before");
    arch_thread_set_name("%s", format_arg.c_str());
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    got = buf;
  }).join();
  return got;
}

// pthread names hold 16 bytes including the terminator, so 15 characters is the longest that fits.
// The final check shows the arguments are formatted before the name is set.
TEST(ArchThread, SetNameRefusesOverFifteen) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"rs_internal_rx", "rs_internal_rx"},
      {"abcdefghijklmno", "abcdefghijklmno"},  // 15: the longest accepted
      {"abcdefghijklmnop", "before"},          // 16: refused, name kept
      {"gds_tx_thread_peer_long_name", "before"},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_after_setting(c.name), c.want);
  }
  std::string got;
  std::thread([&] {
    arch_thread_set_name("gds_%d_%s", 7, "tx");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    got = buf;
  }).join();
  EXPECT_EQ(got, "gds_7_tx");
}

TEST(ArchThread, AffinityBounds) {
  // The core count must equal the online processor count, and any processor number below 0 or at
  // or above that count is refused with -1.
  const int64_t cores = arch_core_count();
  ASSERT_GE(cores, 1);
  EXPECT_EQ(cores, sysconf(_SC_NPROCESSORS_ONLN));
  for (int32_t cpu : {-1, INT32_MIN, static_cast<int32_t>(cores), static_cast<int32_t>(cores + 1), INT32_MAX}) {
    SCOPED_TRACE(cpu);
    EXPECT_EQ(arch_thread_set_affinity(cpu), -1);
  }

  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // Picks the lowest processor this process may already use, so a pinning failure cannot come from
  // sched_getaffinity excluding it.
  int32_t cpu = -1;
  for (int i = 0; i < cores && cpu < 0; i++)
    if (CPU_ISSET(i, &allowed)) cpu = i;
  if (cpu < 0) GTEST_SKIP() << "no online processor in this process's set";
  // -2 differs from both 0 and -1, so an unchanged value would show the worker never ran the call.
  int32_t result = -2;
  cpu_set_t after;
  // The pinning happens in a worker so the test thread keeps its full set; afterwards the worker's
  // set must hold exactly the chosen processor.
  std::thread([&] {
    result = arch_thread_set_affinity(cpu);
    pthread_getaffinity_np(pthread_self(), sizeof after, &after);
  }).join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(CPU_COUNT(&after), 1);
  EXPECT_TRUE(CPU_ISSET(cpu, &after));
}

TEST(ArchThread, SchedulerUnderTimeSharingChangesNothing) {
  // Under time sharing every level, 99 included, must leave the policy, the static priority and
  // the nice value as they were.
  if (sched_getscheduler(0) != SCHED_OTHER) GTEST_SKIP() << "not running under SCHED_OTHER";
  struct sched_param before;
  ASSERT_EQ(sched_getparam(0, &before), 0);
  // Cleared because getpriority may return -1 as a valid nice value.
  errno = 0;
  const int nice_before = getpriority(PRIO_PROCESS, 0);
  for (unsigned level : {0u, 1u, 2u, 3u, 4u, 5u, 99u}) {
    SCOPED_TRACE(level);
    arch_process_set_scheduler(level);
    struct sched_param p;
    ASSERT_EQ(sched_getparam(0, &p), 0);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    EXPECT_EQ(p.sched_priority, before.sched_priority);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice_before);
  }
}

TEST(ArchProcess, Getrusage) {
  // A null record is refused. Each record is first filled with 0xff so the call's writes are
  // visible, and an unknown who value is refused with -1 but still leaves the record zeroed.
  EXPECT_EQ(arch_getrusage(RUSAGE_SELF, nullptr), -1);
  struct rusage u;
  memset(&u, 0xff, sizeof u);
  EXPECT_EQ(arch_getrusage(RUSAGE_SELF, &u), 0);
  EXPECT_GE(u.ru_maxrss, 1);
  memset(&u, 0xff, sizeof u);
  EXPECT_EQ(arch_getrusage(12345, &u), -1);  // refused, but the record was zeroed
  EXPECT_EQ(u.ru_maxrss, 0);
  EXPECT_EQ(u.ru_utime.tv_sec, 0);
}

TEST(ArchFiles, ExistsAndRealpath) {
  char tmpl[] = "/tmp/arch_test.XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(arch_fexists(tmpl));
  EXPECT_FALSE(arch_fexists("/nonexistent/arch_test/file"));
  EXPECT_FALSE(arch_fexists(nullptr));

  char buf[PATH_MAX];
  // tmpl + 5 skips "/tmp/", so the indirect path names the same file through ".." and "." parts.
  // The expected text comes from libc realpath, since /tmp itself may resolve elsewhere.
  const std::string indirect = std::string("/tmp/../tmp/./") + (tmpl + 5);
  EXPECT_EQ(arch_realpath(indirect.c_str(), buf), buf);
  char want[PATH_MAX];
  ASSERT_NE(realpath(tmpl, want), nullptr);
  EXPECT_STREQ(buf, want);
  unlink(tmpl);
  // Once the file is removed, resolution fails and returns nullptr.
  EXPECT_EQ(arch_realpath(tmpl, buf), nullptr);
}

TEST(ArchFiles, Fnmatch) {
  struct Case {
    const char *pattern, *text;
    bool match;
  };
  // A result of 0 means a match. Bracket classes take "!" negation and ranges, and an empty
  // pattern matches only the empty text.
  const Case cases[] = {
      {"*", "rt/topic/a", true},       // "*" crosses "/"
      {"*", ".hidden", true},          // and a leading "."
      {"Square*", "SquareTopic", true},
      {"square*", "SquareTopic", false},  // case matters
      {"rt/?x", "rt/ax", true},
      {"rt/?x", "rt/x", false},
      {"[abc]x", "bx", true},
      {"[!abc]x", "bx", false},
      {"[a-c]x", "cx", true},
      {"a\\*b", "a*b", true},  // escaped star is literal
      {"a\\*b", "axb", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(arch_fnmatch(c.pattern, c.text) == 0, c.match);
  }
}

TEST(ArchMemory, Copies) {
  struct Case {
    const char *text;
    size_t n;
    const char *want;
  };
  // arch_strndup copies at most n characters and terminates the copy, so "hello" with 3 gives
  // "hel" and an n past the text stops at its terminator.
  const Case cases[] = {{"hello", 3, "hel"}, {"hi", 10, "hi"}, {"hi", 2, "hi"}, {"", 0, ""}, {"abc", 0, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.n));
    char *d = arch_strndup(c.text, c.n);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, c.want);
    arch_free(d);
  }
  char *s = arch_strdup("viderezedu");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "viderezedu");
  free(s);

  const uint8_t bytes[] = {0, 1, 0, 0xff, 0};
  auto *m = static_cast<uint8_t *>(arch_memdup(bytes, sizeof bytes));
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m, bytes);
  EXPECT_EQ(memcmp(m, bytes, sizeof bytes), 0);  // embedded zeros copied too
  free(m);
  void *empty = arch_memdup(bytes, 0);  // a zero-size copy is not a failure
  EXPECT_NE(empty, nullptr);
  free(empty);

  // arch_memcpy returns its destination; the 8 bytes include the terminator of "1234567", so the
  // buffer reads as that string.
  void *b = arch_malloc(8);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(arch_memcpy(b, "1234567", 8), b);
  EXPECT_STREQ(static_cast<char *>(b), "1234567");
  arch_free(b);
}

TEST(ArchStrings, Strsep) {
  struct Case {
    const char *text, *delims;
    std::vector<std::string> tokens;
  };
  // Adjacent delimiters yield empty tokens, an empty text yields one empty token, and an empty
  // delimiter set returns the whole text. After the last token the cursor becomes nullptr and
  // further calls return nullptr.
  const Case cases[] = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {"abc", ",", {"abc"}},
      {"", ",", {""}},
      {",", ",", {"", ""}},
      {"a b\tc", " \t", {"a", "b", "c"}},
      {"a,b", "", {"a,b"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string buf = c.text;
    char *cursor = buf.data();
    std::vector<std::string> got;
    // The guard ends the loop after 16 tokens if the cursor never reaches nullptr.
    for (int guard = 0; guard < 16; guard++) {
      char *tok = arch_strsep(&cursor, c.delims);
      if (tok == nullptr) break;
      got.emplace_back(tok);
    }
    EXPECT_EQ(got, c.tokens);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(arch_strsep(&cursor, c.delims), nullptr);
  }
}

TEST(ArchStrings, Hexstring) {
  struct Case {
    std::vector<uint8_t> data;
    const char *want;
  };
  const Case cases[] = {
      {{}, ""},
      {{0xa5}, "a5"},  // high nibble first
      {{0x00, 0xff, 0x1a, 0x09}, "00ff1a09"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    char out[16];
    // Filled with '#' so a stray write shows. Each byte becomes two lowercase hex digits, so n
    // bytes use 2n + 1 chars and out[2n + 1] must still be '#'.
    memset(out, '#', sizeof out);
    EXPECT_EQ(arch_hexstring(c.data.data(), c.data.size(), out), out);
    EXPECT_STREQ(out, c.want);
    EXPECT_EQ(out[2 * c.data.size() + 1], '#');  // nothing past the terminator
  }
}

TEST(ArchSocket, ValidityAndClose) {
  struct Case {
    int fd;
    bool valid;
  };
  // Every non-negative descriptor counts as valid whether or not it is open, as INT_MAX shows;
  // only negatives are invalid.
  for (Case c : {Case{0, true}, Case{5, true}, Case{INT_MAX, true}, Case{-1, false}, Case{INT_MIN, false}}) {
    SCOPED_TRACE(c.fd);
    EXPECT_EQ(arch_socket_is_valid(c.fd), c.valid);
  }
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(arch_socket_close(s), 0);
  // fcntl failing on the descriptor shows the close took effect.
  EXPECT_EQ(fcntl(s, F_GETFD), -1);
  EXPECT_EQ(arch_socket_close(-1), -1);
}

TEST(ArchSocket, SetNonblockKeepsOtherFlags) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // O_APPEND is set first so the test can see that adding O_NONBLOCK keeps the flags already
  // present.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_APPEND), 0);
  EXPECT_TRUE(arch_net_set_nonblock(fds[1]));
  const int flags = fcntl(fds[1], F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_APPEND);
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(arch_net_set_nonblock(fds[1]));  // closed
  EXPECT_FALSE(arch_net_set_nonblock(-1));
}

TEST(ArchIp, ToString) {
  struct Case {
    uint8_t bytes[4];
    size_t size;
    bool ok;
    const char *want;
  };
  const Case cases[] = {
      {{10, 0, 0, 1}, 16, true, "10.0.0.1"},
      {{255, 255, 255, 255}, 16, true, "255.255.255.255"},
      {{255, 255, 255, 255}, 15, false, ""},  // no room for the terminator
      {{0, 0, 0, 0}, 8, true, "0.0.0.0"},
      {{0, 0, 0, 0}, 7, false, ""},
      {{192, 168, 1, 20}, 16, true, "192.168.1.20"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    uint32_t addr;
    memcpy(&addr, c.bytes, 4);  // network order is the bytes in wire order
    char buf[16] = {};
    EXPECT_EQ(arch_iptostr(addr, buf, c.size), c.ok);
    if (c.ok) {
      EXPECT_STREQ(buf, c.want);
    }
  }
}

TEST(ArchIp, FromString) {
  struct Case {
    const char *text;
    bool ok;
    uint8_t bytes[4];
  };
  // Only strict dotted quads pass: exactly four parts, each at most 255, with no leading zero, hex
  // prefix, sign, surrounding space or host name.
  const Case cases[] = {
      {"10.0.0.1", true, {10, 0, 0, 1}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"256.0.0.1", false, {}},
      {"010.0.0.1", false, {}},
      {"0x1.2.3.4", false, {}},
      {" 1.2.3.4", false, {}},
      {"1.2.3.4 ", false, {}},
      {"1.2.3.-4", false, {}},
      {"", false, {}},
      {"localhost", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // A marker value that every failing case must leave in place.
    uint32_t addr = 0xdeadbeef;
    EXPECT_EQ(arch_strtoip(c.text, &addr), c.ok);
    if (c.ok) {
      EXPECT_EQ(memcmp(&addr, c.bytes, 4), 0);
    } else {
      EXPECT_EQ(addr, 0xdeadbeefu);  // untouched on failure
    }
  }
  uint32_t addr = 0;
  EXPECT_FALSE(arch_strtoip(nullptr, &addr));
  // Round trip.
  char buf[16];
  ASSERT_TRUE(arch_strtoip("172.16.254.3", &addr));
  ASSERT_TRUE(arch_iptostr(addr, buf, sizeof buf));
  EXPECT_STREQ(buf, "172.16.254.3");
  EXPECT_EQ(ntohl(addr), 0xac10fe03u);
}

}  // namespace
