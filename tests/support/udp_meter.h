// A UDP receiver for transmit-rate measurements, shared by the tests and
// the benchmarks: datagrams on several ports, counted as the transmit limit
// counts them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

namespace vz_test {

// Receives on several ports of one address at once and measures the rate
// the transmit limit counts: each datagram's bytes plus 44, from the first
// datagram's arrival to the last's. Arrival times are the kernel's, so a
// reader that a busy host runs late does not shorten the span.
class UdpMeter {
 public:
  UdpMeter(uint32_t addr, const std::vector<uint16_t> &ports) {
    for (uint16_t port : ports) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      int size = 8 << 20, one = 1;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(addr);
      bound_ = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && bound_;
      fds_.push_back(pollfd{fd, POLLIN, 0});
    }
  }
  ~UdpMeter() {
    for (const pollfd &p : fds_) close(p.fd);
  }
  UdpMeter(const UdpMeter &) = delete;
  UdpMeter &operator=(const UdpMeter &) = delete;
  bool ok() const { return bound_; }

  // Reads until `expect` datagrams have come, or none for 30 s: a busy
  // host can hold a sender off the processor for seconds.
  void run(uint64_t expect) {
    constexpr unsigned kBatch = 64;
    constexpr size_t kSlot = 2048, kControl = CMSG_SPACE(sizeof(timespec));
    std::vector<uint8_t> buf(kBatch * kSlot);
    std::vector<uint8_t> control(kBatch * kControl);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    while (datagrams < expect && poll(fds_.data(), fds_.size(), 30000) > 0) {
      for (const pollfd &p : fds_) {
        for (;;) {
          for (unsigned i = 0; i < kBatch; i++) {
            iov[i] = iovec{buf.data() + i * kSlot, kSlot};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = control.data() + i * kControl;
            msgs[i].msg_hdr.msg_controllen = kControl;
          }
          int n = recvmmsg(p.fd, msgs, kBatch, 0, nullptr);
          if (n <= 0) break;
          for (int i = 0; i < n; i++) {
            counted += msgs[i].msg_len + 44;
            datagrams++;
            const cmsghdr *c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
            if (c == nullptr || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            const uint64_t at = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
            if (first == 0 || at < first) first = at;
            if (at > last) last = at;
          }
        }
      }
    }
  }
  double bits_per_second() const {
    return last > first ? static_cast<double>(counted) * 8e9 / static_cast<double>(last - first) : 0.0;
  }

  uint64_t datagrams = 0, counted = 0, first = 0, last = 0;

 private:
  std::vector<pollfd> fds_;
  bool bound_ = true;
};

}  // namespace vz_test
