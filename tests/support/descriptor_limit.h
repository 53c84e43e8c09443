// Test support: a descriptor limit just above the descriptors in use.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace vz_test {

// While it lives, the process may open `room` more descriptors and the
// next one fails with EMFILE, as at an operator's too-low limit.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int room = 0) {
    const int lowest = dup(0);
    if (lowest < 0) return;
    close(lowest);
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest + room);
    set_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~DescriptorLimit() {
    if (set_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorLimit(const DescriptorLimit &) = delete;
  DescriptorLimit &operator=(const DescriptorLimit &) = delete;
  bool ok() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

}  // namespace vz_test
