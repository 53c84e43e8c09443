// Test fixture that runs each test in a fresh network namespace of its own,
// so a test can lay out exactly the interfaces it needs (loopback, veth
// pairs with chosen addresses, netmasks and MTUs, interfaces down or without
// multicast) and send traffic without touching the machine's real ones.
//
// SetUp unshares the calling thread's network namespace and calls the
// fixture's Layout(); TearDown switches back, and the namespace with its
// interfaces goes away with its last socket. Threads a test starts inherit the namespace; join them before the
// test ends. Without the privilege to unshare, the test is skipped, except
// under CI=true, where it fails. Label such tests `netns`.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vz_netns {

// True only while the calling thread sits in a namespace SetUp made; the
// shell helpers refuse to run otherwise, so a failed unshare can never
// reach the host's interfaces.
inline bool &entered() {
  static bool flag = false;
  return flag;
}

inline ino_t current_ns_inode() {
  struct stat st;
  if (stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// Runs one shell command line (printf-style) inside the test's namespace;
// true when it exits with status 0. Output goes to the test's stderr.
inline bool sh(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline bool sh(const char *format, ...) {
  if (!entered()) {
    ADD_FAILURE() << "vz_netns::sh outside a test namespace";
    return false;
  }
  char cmd[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(cmd, sizeof(cmd), format, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(cmd)) {
    ADD_FAILURE() << "command too long";
    return false;
  }
  int status = system(cmd);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "command failed (" << status << "): " << cmd;
    return false;
  }
  return true;
}

// Common layouts. cidr is "a.b.c.d/len".
inline bool loopback_up() { return sh("ip link set dev lo up"); }

// A veth pair; each end gets its address when one is given (nullptr: none)
// and comes up unless told otherwise.
inline bool veth(const char *a, const char *a_cidr, const char *b, const char *b_cidr, bool up = true) {
  if (!sh("ip link add name %s type veth peer name %s", a, b)) return false;
  if (a_cidr != nullptr && !sh("ip addr add %s dev %s", a_cidr, a)) return false;
  if (b_cidr != nullptr && !sh("ip addr add %s dev %s", b_cidr, b)) return false;
  if (up && !(sh("ip link set dev %s up", a) && sh("ip link set dev %s up", b))) return false;
  return true;
}

inline bool set_link(const char *dev, const char *settings) { return sh("ip link set dev %s %s", dev, settings); }

// Writes a sysctl of this namespace (e.g. "net/ipv4/conf/all/accept_local").
inline bool sysctl(const char *key, const char *value) {
  if (!entered()) return false;
  std::string path = std::string("/proc/sys/") + key;
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = fputs(value, f) >= 0;
  return fclose(f) == 0 && ok;
}

class Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *ci = getenv("CI");
    const bool in_ci = ci != nullptr && strcmp(ci, "true") == 0;
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ino_t before = current_ns_inode();
    int err = 0;
    if (original_ < 0 || before == 0) {
      err = errno;
    } else if (unshare(CLONE_NEWNET) != 0) {
      err = errno;
    } else if (current_ns_inode() == before) {
      err = EPERM;
    }
    if (err != 0) {
      if (in_ci) FAIL() << "cannot make a network namespace: " << strerror(err);
      GTEST_SKIP() << "cannot make a network namespace (needs root): " << strerror(err);
    }
    entered() = true;
    Layout();
  }

  // Runs in the new namespace after SetUp entered it: lay out the
  // interfaces every test of the fixture shares.
  virtual void Layout() {}

  void TearDown() override {
    if (entered()) {
      entered() = false;
      if (setns(original_, CLONE_NEWNET) != 0) ADD_FAILURE() << "setns back failed: " << strerror(errno);
    }
    if (original_ >= 0) close(original_);
    original_ = -1;
  }

 private:
  int original_ = -1;
};

}  // namespace vz_netns
