#include "foundation/yconfig/yconfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <fstream>
#include <set>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto kSettle = 100ms;
constexpr auto kDeadline = 5s;
// How long to watch for a callback that must not come: well past a settle.
constexpr auto kQuiet = 400ms;

void write_file(const std::string &path, const char *text) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text, f);
  fclose(f);
}

int thread_count() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

bool wait_until(const auto &done, std::chrono::milliseconds limit = kDeadline) {
  const auto end = steady::now() + limit;
  while (!done()) {
    if (steady::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string value_of(yconfig *config) {
  yconfig_lock(config);
  const char *v = yconfig_get(config, "/value");
  std::string out = v != nullptr ? v : "";
  yconfig_unlock(config);
  return out;
}

// What the watcher reported, one entry per callback.
struct reload_call {
  bool loaded;
  int error;
  std::string value;  // of the loaded tree
  steady::time_point at;
};

struct recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<reload_call> calls;
  bool accept = true;

  static bool callback(yconfig *, yconfig *loaded, int error, void *user) {
    auto *self = static_cast<recorder *>(user);
    std::lock_guard g(self->m);
    self->calls.push_back({loaded != nullptr, error, loaded != nullptr ? value_of(loaded) : "",
                           steady::now()});
    self->cv.notify_all();
    return self->accept;
  }
  bool wait_for(size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, kDeadline, [&] { return calls.size() >= n; });
  }
  size_t count() {
    std::lock_guard g(m);
    return calls.size();
  }
  reload_call at(size_t i) {
    std::lock_guard g(m);
    return calls.at(i);
  }
};

// A temporary directory with config.yaml holding "value: 1", loaded.
class WatchFixture : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/yconfig_watch_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    path = dir + "/config.yaml";
    write_file(path, "value: 1\n");
    config = yconfig_create(path.c_str());
    ASSERT_NE(config, nullptr);
    // ThreadSanitizer starts a helper thread with the first thread made.
    std::thread([] {}).join();
    threads_before = thread_count();
  }
  void TearDown() override {
    if (config != nullptr) yconfig_destroy(config);
    std::filesystem::remove_all(dir);
  }
  bool watch() { return yconfig_watch(config, recorder::callback, &rec); }
  // Back to "value: 1" on disk and in memory, unwatched, with no calls seen.
  void fresh() {
    yconfig_destroy(config);
    write_file(path, "value: 1\n");
    config = yconfig_create(path.c_str());
    ASSERT_NE(config, nullptr);
    rec.calls.clear();
  }

  std::string dir, path;
  yconfig *config = nullptr;
  recorder rec;
  int threads_before = 0;
};

TEST_F(WatchFixture, RegistrationRules) {
  EXPECT_TRUE(yconfig_watch(config, nullptr, nullptr)) << "ending no watch";
  ASSERT_TRUE(watch());
  EXPECT_FALSE(watch()) << "a second watch on the same tree";
  EXPECT_TRUE(yconfig_watch(config, nullptr, nullptr));
  EXPECT_TRUE(watch()) << "watchable again once ended";

  const char text[] = "value: 1\n";
  yconfig *from_text = yconfig_create_from_yaml(text, sizeof text - 1);
  ASSERT_NE(from_text, nullptr);
  EXPECT_FALSE(yconfig_watch(from_text, recorder::callback, &rec)) << "no file to watch";
  yconfig_destroy(from_text);
}

TEST_F(WatchFixture, BurstIsReloadedOnceAfterSettling) {
  ASSERT_TRUE(watch());
  write_file(path, "value: 2\n");
  write_file(path, "value: 3\n");
  write_file(path, "value: 4\n");
  const auto last_write = steady::now();
  ASSERT_TRUE(rec.wait_for(1));
  std::this_thread::sleep_for(kQuiet);
  ASSERT_EQ(rec.count(), 1u);
  const reload_call c = rec.at(0);
  EXPECT_TRUE(c.loaded);
  EXPECT_EQ(c.error, 0);
  EXPECT_EQ(c.value, "4");
  EXPECT_GE(c.at - last_write, kSettle);
  EXPECT_EQ(value_of(config), "4");
}

TEST_F(WatchFixture, CallbackDecidesTheSwap) {
  const struct {
    bool accept;
    const char *kept;
  } cases[] = {{true, "2"}, {false, "1"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.accept);
    fresh();
    rec.accept = c.accept;
    ASSERT_TRUE(watch());
    write_file(path, "value: 2\n");
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(rec.at(0).value, "2");
    EXPECT_TRUE(yconfig_watch(config, nullptr, nullptr));  // after the swap, if any
    EXPECT_EQ(value_of(config), c.kept);
  }
}

TEST_F(WatchFixture, FailedReloadKeepsTreeAndEndsWatch) {
  const struct {
    const char *what;
    void (*act)(const std::string &path);
    int error;
  } cases[] = {
      {"invalid YAML", [](const std::string &p) { write_file(p, "value: [1\n"); }, YCONFIG_ERR_PARSE},
      {"deleted", [](const std::string &p) { std::filesystem::remove(p); }, YCONFIG_ERR_OPEN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    ASSERT_TRUE(watch());
    c.act(path);
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_FALSE(rec.at(0).loaded);
    EXPECT_EQ(rec.at(0).error, c.error);
    EXPECT_EQ(value_of(config), "1");
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before; }))
        << "the only watch ended, so the thread must too";
    write_file(path, "value: 5\n");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(rec.count(), 1u);
    EXPECT_EQ(value_of(config), "1");
  }
}

// Saving by rename: a new file renamed over the watched one is watched from
// then on; a watched file moved aside first (as a backup) stays watched
// where it went, and its changes reload whatever is at the path.
TEST_F(WatchFixture, SaveByRename) {
  const struct {
    const char *what;
    bool backup;
    const char *then_write;  // the file changed after the save
    const char *reloaded;    // what the path then holds
  } cases[] = {{"renamed over", false, "config.yaml", "3"},
               {"moved aside first", true, "config.yaml~", "2"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    ASSERT_TRUE(watch());
    write_file(dir + "/new.yaml", "value: 2\n");
    if (c.backup) {
      ASSERT_EQ(rename(path.c_str(), (path + "~").c_str()), 0);
    }
    ASSERT_EQ(rename((dir + "/new.yaml").c_str(), path.c_str()), 0);
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(rec.at(0).value, "2");
    EXPECT_TRUE(wait_until([&] { return value_of(config) == "2"; }));  // swapped after the callback

    write_file(dir + "/" + c.then_write, "value: 3\n");
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_EQ(rec.at(1).value, c.reloaded);
    EXPECT_TRUE(yconfig_watch(config, nullptr, nullptr));
  }
}

std::set<std::string> task_ids() {
  std::set<std::string> ids;
  if (DIR *d = opendir("/proc/self/task")) {
    while (const dirent *e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(d);
  }
  return ids;
}

// The signals a thread blocks, from /proc.
unsigned long long blocked_of(const std::string &tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

// The router's stop signals are the main thread's alone: one the watcher
// took would have to be passed on while the main thread may be blocking it
// to wait for it, and a stop sent during the start could be lost.
TEST_F(WatchFixture, TheWatcherTakesNoStopSignal) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signo);
  sigset_t saved;
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &stops, &saved), 0);
  const std::set<std::string> before = task_ids();
  ASSERT_TRUE(watch());
  std::vector<std::string> added;
  for (const std::string &id : task_ids())
    if (before.count(id) == 0) added.push_back(id);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_EQ(added.size(), 1u);
  const unsigned long long blocked = blocked_of(added[0]);
  for (int signo : {SIGINT, SIGTERM, SIGHUP})
    EXPECT_NE(blocked & (1ULL << (signo - 1)), 0u) << strsignal(signo) << " reaches the watcher";
}

TEST_F(WatchFixture, LastWatchEndsTheThread) {
  const std::string other_path = dir + "/other.yaml";
  write_file(other_path, "value: 7\n");
  yconfig *other = yconfig_create(other_path.c_str());
  ASSERT_NE(other, nullptr);
  recorder other_rec;
  ASSERT_TRUE(watch());
  ASSERT_TRUE(yconfig_watch(other, recorder::callback, &other_rec));
  EXPECT_EQ(thread_count(), threads_before + 1) << "one thread serves every watch";

  // A pending reload dies with its tree.
  write_file(other_path, "value: 8\n");
  yconfig_destroy(other);
  EXPECT_EQ(thread_count(), threads_before + 1);
  yconfig_destroy(config);
  config = nullptr;
  EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before; }));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(other_rec.count(), 0u);

  // A later registration starts a new thread that works.
  config = yconfig_create(path.c_str());
  ASSERT_NE(config, nullptr);
  ASSERT_TRUE(watch());
  EXPECT_EQ(thread_count(), threads_before + 1);
  write_file(path, "value: 2\n");
  ASSERT_TRUE(rec.wait_for(1));
  EXPECT_TRUE(wait_until([&] { return value_of(config) == "2"; }));
}

// A tree destroyed by another thread while its callback runs: the destroy
// waits, since the callback still uses the tree. Another watch keeps the
// thread alive, so the destroy does not merely wait to join it.
TEST_F(WatchFixture, DestroyWaitsForRunningCallback) {
  const std::string other_path = dir + "/other.yaml";
  write_file(other_path, "value: 7\n");
  yconfig *other = yconfig_create(other_path.c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(yconfig_watch(other, recorder::callback, &rec));

  struct gate {
    std::atomic<bool> entered{false}, release{false};
    std::string seen;
  } g;
  auto blocking = [](yconfig *watched, yconfig *, int, void *user) {
    auto *g = static_cast<gate *>(user);
    g->entered = true;
    wait_until([&] { return g->release.load(); });
    g->seen = value_of(watched);
    return true;
  };
  ASSERT_TRUE(yconfig_watch(config, blocking, &g));
  write_file(path, "value: 2\n");
  ASSERT_TRUE(wait_until([&] { return g.entered.load(); }));
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    yconfig_destroy(config);
    destroyed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(destroyed.load());
  g.release = true;
  destroyer.join();
  config = nullptr;
  EXPECT_EQ(g.seen, "1");
  yconfig_destroy(other);
  EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before; }));
}

// A callback that destroys its own tree, ending the last watch from the
// watcher thread itself.
TEST_F(WatchFixture, CallbackMayDestroyItsTree) {
  auto destroying = [](yconfig *watched, yconfig *loaded, int, void *user) {
    EXPECT_NE(loaded, nullptr);
    yconfig_destroy(watched);
    static_cast<std::atomic<bool> *>(user)->store(true);
    return true;
  };
  std::atomic<bool> done{false};
  ASSERT_TRUE(yconfig_watch(config, destroying, &done));
  write_file(path, "value: 2\n");
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  config = nullptr;
  EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before; }));
}

}  // namespace
