/*
 * Checks arch_shm against the POSIX shared-memory fallback, which runs on any machine: the fixture
 * gives each test a fresh segment name, points the huge-page directory at a path that does not
 * exist, and removes whatever a test leaves. Record checks and the life of a segment through open,
 * connect, disconnect and close come first, then a huge-page directory where mapping fails. A
 * forked child then trades a value with the parent through a mutex and a condition placed in the
 * segment. ShmLocks opens one mutex per test for the lock and wait cases.
 */
#include "foundation/arch/arch_shm.h"

#include "foundation/arch/arch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
// Timeouts are in nanoseconds, so 100 * kMs is 100 ms; kSize is one 4096-byte segment.
constexpr uint64_t kMs = 1000000ULL;
constexpr uint64_t kSize = 4096;

bool posix_object_exists(const char *name) {
  const int fd = shm_open(name, O_RDWR, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A unique segment name per test and process; whatever a test leaves is
// removed. The huge-page directory is one that does not exist unless a test
// says otherwise, so the POSIX fallback is what runs on any machine.
class ShmFixture : public testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    // The pid keeps concurrent test processes apart and the serial keeps tests of one process
    // apart, e.g. "/vz_shm_test_4242_3", well inside the 64-byte name.
    snprintf(name, sizeof name, "/vz_shm_test_%d_%d", getpid(), ++serial);
    saved_dir = arch_shm_hugepage_dir;
    arch_shm_hugepage_dir = "/nonexistent/vz_hugepages";
  }
  void TearDown() override {
    // Unlinks even when a test failed before closing; a missing object only makes this call fail.
    shm_unlink(name);
    if (!huge_dir.empty()) std::filesystem::remove_all(huge_dir);
    arch_shm_hugepage_dir = saved_dir;
  }
  arch_shm record(uint64_t size = kSize) {
    arch_shm s{};
    snprintf(s.name, sizeof s.name, "%s", name);
    s.size = size;
    return s;
  }
  // A plain directory as the huge-page mount point: files can be made there,
  // but huge-page mappings of them fail.
  void fake_hugepage_dir() {
    char templ[] = "/tmp/vz_hugepages_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    huge_dir = templ;
    arch_shm_hugepage_dir = huge_dir.c_str();
  }

  char name[64];
  const char *saved_dir = nullptr;
  std::string huge_dir;
};

TEST_F(ShmFixture, RefusesBadRecords) {
  const struct {
    const char *name;
    uint64_t size;
  } cases[] = {
      {"", kSize},          {"noslash", kSize},     {"/", kSize},          {"/a/b", kSize},
      {"/../etc", kSize},   {"/..", kSize},         {"/vz_ok", 0},         {"/vz_ok", UINT64_MAX},
  };
  // Each case breaks one rule: no leading slash, nothing after it, a second component, a dot name,
  // size 0, or a size above INT64_MAX.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    arch_shm s{};
    snprintf(s.name, sizeof s.name, "%s", c.name);
    s.size = c.size;
    EXPECT_FALSE(arch_shm_open(&s));
    EXPECT_EQ(s.mapping, nullptr);
    EXPECT_FALSE(arch_shm_connect(&s));
    EXPECT_EQ(s.mapping, nullptr);
    if (c.size != 0) {
      EXPECT_FALSE(arch_shm_is_connectable(c.name));
    }
  }
  EXPECT_FALSE(arch_shm_open(nullptr));
  EXPECT_FALSE(arch_shm_connect(nullptr));
  EXPECT_FALSE(arch_shm_is_connectable(nullptr));
  arch_shm_close(nullptr);
  arch_shm_disconnect(nullptr);
}

TEST_F(ShmFixture, FallbackObjectLifecycle) {
  arch_shm owner = record();
  EXPECT_FALSE(arch_shm_is_connectable(name));
  ASSERT_TRUE(arch_shm_open(&owner));
  EXPECT_EQ(owner.hugepage, 0);
  EXPECT_GT(owner.descriptor, 0);
  ASSERT_NE(owner.mapping, nullptr);
  struct stat st;
  ASSERT_EQ(fstat(static_cast<int>(owner.descriptor), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner only";
  // "/run/shm" exists on only some systems, so connectability through it is checked only where the
  // object shows up there.
  if (std::filesystem::exists(std::string("/run/shm") + name)) {
    EXPECT_TRUE(arch_shm_is_connectable(name));
  }

  // The last byte is written through the owner and read back through the user, showing both map
  // the same memory over the full size.
  static_cast<char *>(owner.mapping)[kSize - 1] = 'x';
  arch_shm user = record();
  ASSERT_TRUE(arch_shm_connect(&user));
  EXPECT_EQ(user.hugepage, 0);
  EXPECT_EQ(static_cast<char *>(user.mapping)[kSize - 1], 'x');
  arch_shm_disconnect(&user);
  EXPECT_EQ(user.mapping, nullptr);
  EXPECT_EQ(user.descriptor, 0);
  EXPECT_TRUE(posix_object_exists(name)) << "a user leaves the name";

  arch_shm_close(&owner);
  EXPECT_EQ(owner.mapping, nullptr);
  EXPECT_EQ(owner.name[0], '\0');
  EXPECT_FALSE(posix_object_exists(name)) << "the creator removes it";
  EXPECT_FALSE(arch_shm_is_connectable(name));
}

TEST_F(ShmFixture, ConnectCreatesMissingObject) {
  arch_shm user = record(3 * kSize);
  // No object of this name exists yet, so connect creates it and sizes it to 3 * 4096 = 12288
  // bytes.
  ASSERT_TRUE(arch_shm_connect(&user));
  struct stat st;
  ASSERT_EQ(fstat(static_cast<int>(user.descriptor), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 3 * kSize);
  arch_shm_disconnect(&user);
  EXPECT_TRUE(posix_object_exists(name));
}

// A huge-page directory where mapping fails: open falls back to a POSIX
// object and leaves no file there; connect, finding a file there, fails.
TEST_F(ShmFixture, FailedHugepageAttempt) {
  fake_hugepage_dir();
  const std::string file = huge_dir + name;
  arch_shm owner = record();
  // The file is made and sized in the plain directory, its huge-page mapping fails, and the file
  // is removed before the fallback runs.
  ASSERT_TRUE(arch_shm_open(&owner));
  EXPECT_EQ(owner.hugepage, 0);
  EXPECT_TRUE(posix_object_exists(name));
  EXPECT_FALSE(std::filesystem::exists(file));

  // One byte, so the size test in arch_shm_is_connectable passes.
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  fclose(f);
  EXPECT_TRUE(arch_shm_is_connectable(name));  // found in the huge-page directory
  arch_shm user = record();
  EXPECT_FALSE(arch_shm_connect(&user));
  EXPECT_EQ(user.descriptor, 0);
  EXPECT_EQ(user.name[0], '\0');
  arch_shm_close(&owner);
}

// What the two processes share.
struct handoff {
  arch_shm_mutex mutex;
  arch_shm_cond cond;
  // A new object reads as zeros, so value and reply start at 0, which the waits below treat as not
  // yet written.
  uint32_t value;
  uint32_t reply;
};

// Child side: wait for the value, answer value + 1. Exit status 0 on success.
int child_answer(const char *name) {
  arch_shm s{};
  snprintf(s.name, sizeof s.name, "%s", name);
  s.size = kSize;
  // Exit codes 2, 3 and 4 tell the parent which step failed.
  if (!arch_shm_connect(&s)) return 2;
  auto *h = static_cast<handoff *>(s.mapping);
  arch_shm_mutex *m = arch_shm_mutex_connect(&s, &h->mutex);
  arch_shm_cond *c = arch_shm_cond_connect(&s, &h->cond);
  const uint64_t deadline = arch_time() + 5000 * kMs;
  if (arch_shm_mutex_lock(m) != 0) return 3;
  while (h->value == 0 && arch_time() < deadline) arch_shm_cond_wait(c, m, 100 * kMs);
  // Value 42 from the parent gives reply 43; if the deadline passed first, value is still 0, reply
  // becomes 1 and the exit code is 4.
  const uint32_t reply = h->reply = h->value + 1;
  // Wakes the parent waiting for the reply; without broadcast only one waiter is woken, and the
  // parent is the only other one.
  arch_shm_cond_notify(c);
  arch_shm_mutex_unlock(m);
  arch_shm_disconnect(&s);
  return reply == 43 ? 0 : 4;
}

TEST_F(ShmFixture, TwoProcessesHandOverAValue) {
  arch_shm owner = record();
  ASSERT_TRUE(arch_shm_open(&owner));
  auto *h = static_cast<handoff *>(owner.mapping);
  arch_shm_mutex *m = arch_shm_mutex_open(&owner, &h->mutex);
  arch_shm_cond *c = arch_shm_cond_open(&owner, &h->cond, false);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(c, nullptr);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips the atexit handlers and stdio flushing the child shares with the parent's test
  // runner.
  if (child == 0) _exit(child_answer(name));

  const uint64_t deadline = arch_time() + 5000 * kMs;
  ASSERT_EQ(arch_shm_mutex_lock(m), 0);
  h->value = 42;
  // Notifying before the child waits loses nothing: the child checks value under the mutex before
  // each wait.
  arch_shm_cond_notify(c);
  while (h->reply == 0 && arch_time() < deadline) arch_shm_cond_wait(c, m, 100 * kMs);
  const uint32_t reply = h->reply;
  arch_shm_mutex_unlock(m);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(reply, 43u);
  // Condition and mutex are destroyed before close unmaps the memory they live in.
  arch_shm_cond_close(c);
  arch_shm_mutex_close(m);
  arch_shm_close(&owner);
}

class ShmLocks : public ShmFixture {
 protected:
  void SetUp() override {
    ShmFixture::SetUp();
    segment = record();
    ASSERT_TRUE(arch_shm_open(&segment));
    h = static_cast<handoff *>(segment.mapping);
    ASSERT_NE(arch_shm_mutex_open(&segment, &h->mutex), nullptr);
  }
  void TearDown() override {
    arch_shm_mutex_close(&h->mutex);
    arch_shm_close(&segment);
    ShmFixture::TearDown();
  }
  arch_shm segment{};
  handoff *h = nullptr;
};

TEST_F(ShmLocks, MutexIsRecursiveAndExclusive) {
  arch_shm_mutex *m = &h->mutex;
  ASSERT_EQ(arch_shm_mutex_lock(m), 0);
  // Same thread: the recursive mutex counts up to three holds instead of deadlocking.
  EXPECT_EQ(arch_shm_mutex_lock(m), 0);
  EXPECT_EQ(arch_shm_mutex_trylock(m), 0);
  int other = -2;
  // Another thread gets EBUSY while the count is above 0.
  std::thread([&] { other = arch_shm_mutex_trylock(m); }).join();
  EXPECT_EQ(other, EBUSY);
  for (int i = 0; i < 3; ++i) arch_shm_mutex_unlock(m);
  std::thread([&] {
    other = arch_shm_mutex_trylock(m);
    if (other == 0) arch_shm_mutex_unlock(m);
  }).join();
  EXPECT_EQ(other, 0) << "released after as many unlocks as locks";

  EXPECT_EQ(arch_shm_mutex_lock(nullptr), -1);
  EXPECT_EQ(arch_shm_mutex_trylock(nullptr), -1);
  arch_shm_mutex_unlock(nullptr);
  EXPECT_EQ(arch_shm_mutex_open(&segment, nullptr), nullptr);
  EXPECT_EQ(arch_shm_mutex_open(nullptr, m), nullptr);
  EXPECT_EQ(arch_shm_mutex_connect(nullptr, m), nullptr);
}

// A process that dies holding the mutex does not block the others, and the
// mutex stays usable after the next owner releases it.
TEST_F(ShmLocks, OwnerDeathIsRecovered) {
  const struct {
    const char *what;
    int (*take)(arch_shm_mutex *);
  } cases[] = {{"lock", arch_shm_mutex_lock}, {"trylock", arch_shm_mutex_trylock}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child takes the mutex and exits holding it, leaving a dead owner; in the second round
    // the parent had released it, so the child can take it again.
    if (child == 0) _exit(arch_shm_mutex_lock(&h->mutex) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Inside the call the robust mutex reports EOWNERDEAD, which is marked consistent and turned
    // into 0.
    EXPECT_EQ(c.take(&h->mutex), 0);
    arch_shm_mutex_unlock(&h->mutex);
    EXPECT_EQ(arch_shm_mutex_lock(&h->mutex), 0);
    arch_shm_mutex_unlock(&h->mutex);
  }
}

TEST_F(ShmLocks, WaitReturnsOnTimeoutOrNull) {
  ASSERT_NE(arch_shm_cond_open(&segment, &h->cond, false), nullptr);
  ASSERT_EQ(arch_shm_mutex_lock(&h->mutex), 0);
  const auto start = std::chrono::steady_clock::now();
  // Timeout 0 returns at once, as do a NULL condition or mutex even with 10 s asked, so all three
  // stay well under one second.
  arch_shm_cond_wait(&h->cond, &h->mutex, 0);
  arch_shm_cond_wait(nullptr, &h->mutex, 10000 * kMs);
  arch_shm_cond_wait(&h->cond, nullptr, 10000 * kMs);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  arch_shm_cond_wait(&h->cond, &h->mutex, 50 * kMs);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  arch_shm_mutex_unlock(&h->mutex);
  EXPECT_EQ(arch_shm_cond_open(&segment, nullptr, false), nullptr);
  EXPECT_EQ(arch_shm_cond_open(nullptr, &h->cond, false), nullptr);
  EXPECT_EQ(arch_shm_cond_connect(nullptr, &h->cond), nullptr);
  arch_shm_cond_notify(nullptr);
  arch_shm_cond_close(&h->cond);
}

// One notify wakes both waiters with the broadcast flag, one without it.
TEST_F(ShmLocks, NotifyWakesByBroadcastFlag) {
  const struct {
    bool broadcast;
    int woken;
  } cases[] = {{true, 2}, {false, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.broadcast);
    ASSERT_NE(arch_shm_cond_open(&segment, &h->cond, c.broadcast), nullptr);
    std::atomic<int> waiting{0}, woken{0};
    auto waiter = [&] {
      arch_shm_mutex_lock(&h->mutex);
      ++waiting;
      // The 20 s timeout outlasts the 5 s window below, so a timeout cannot be counted as a wake
      // there.
      arch_shm_cond_wait(&h->cond, &h->mutex, 20000 * kMs);
      ++woken;
      arch_shm_mutex_unlock(&h->mutex);
    };
    std::thread a(waiter), b(waiter);
    while (waiting < 2) std::this_thread::sleep_for(1ms);
    // Both hold the mutex until their wait releases it: taking it here
    // means both are waiting.
    ASSERT_EQ(arch_shm_mutex_lock(&h->mutex), 0);
    arch_shm_cond_notify(&h->cond);
    arch_shm_mutex_unlock(&h->mutex);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (woken < c.woken && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    // A further 200 ms lets a second, unexpected wake show up before the count is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(woken.load(), c.woken);
    // Without broadcast one waiter is still blocked; notifying until both finish keeps the joins
    // from waiting out its 20 s.
    while (woken < 2) {  // release the other waiter
      arch_shm_mutex_lock(&h->mutex);
      arch_shm_cond_notify(&h->cond);
      arch_shm_mutex_unlock(&h->mutex);
      std::this_thread::sleep_for(1ms);
    }
    a.join();
    b.join();
    // Destroyed so the next case can initialise the condition again with its own flag.
    arch_shm_cond_close(&h->cond);
  }
}

}  // namespace
