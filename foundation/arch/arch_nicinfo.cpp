// IPv4 interface enumeration by ioctl and the choice of one interface. One
// datagram socket per call carries the queries; the records are values the
// caller owns.
#include "foundation/arch/arch_nicinfo.h"

#include "foundation/arch/arch.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
// net/if.h before the kernel headers, which then leave out their own ifreq.
#include <net/if.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <linux/wireless.h>

namespace {

// SIOCGIFCONF writes one 40-byte ifreq per address; 64 of them are all we
// look at, later entries are not seen.
static_assert(sizeof(struct ifreq) == 40, "interface list entries are 40 bytes");
// The buffer handed to SIOCGIFCONF holds 64 entries, 2560 bytes; the kernel fills it only up to
// that size.
constexpr size_t kConfEntries = 64;
constexpr size_t kConfBytes = kConfEntries * sizeof(struct ifreq);
// 20 bytes of IPv4 header plus 8 bytes of UDP header: an MTU of 1500 leaves 1472 bytes of payload.
constexpr uint32_t kUdpIpOverhead = 28;

// Closes the query socket on every return from arch_nicinfo_enumerate, including the early ones.
struct socket_guard {
  int fd;
  ~socket_guard() {
    if (arch_socket_is_valid(fd)) arch_socket_close(fd);
  }
};

// Copies at most max_chars characters and at most dst_size-1, and always terminates dst; strnlen
// lets src be an unterminated field such as a full 16-byte ifr_name.
void copy_text(char *dst, size_t dst_size, const char *src, size_t max_chars) {
  size_t n = strnlen(src, max_chars);
  if (n >= dst_size) n = dst_size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

bool query(int fd, unsigned long request, const char *name, struct ifreq *req) {
  // Zeroed on every call, so nothing from the previous query's answer is carried into the next
  // request.
  memset(req, 0, sizeof(*req));
  copy_text(req->ifr_name, sizeof(req->ifr_name), name, IFNAMSIZ);
  return ioctl(fd, request, req) >= 0;
}

bool address_text(const struct sockaddr *sa, char *dst, size_t dst_size, size_t max_chars) {
  char text[16];
  const auto *sin = reinterpret_cast<const struct sockaddr_in *>(sa);
  if (!arch_iptostr(sin->sin_addr.s_addr, text, sizeof(text))) return false;
  copy_text(dst, dst_size, text, max_chars);
  return true;
}

// Asks ethtool first and then for the wireless bit rate; the result is 0 when neither request is
// answered.
uint64_t link_speed(int fd, const char *name) {
  struct ifreq req;
  struct ethtool_cmd cmd;
  memset(&cmd, 0, sizeof(cmd));
  cmd.cmd = ETHTOOL_GSET;
  memset(&req, 0, sizeof(req));
  copy_text(req.ifr_name, sizeof(req.ifr_name), name, IFNAMSIZ);
  req.ifr_data = reinterpret_cast<char *>(&cmd);
  if (ioctl(fd, SIOCETHTOOL, &req) >= 0) {
    // The speed in Mbit/s comes in high and low 16-bit halves; 10000 Mbit/s becomes 10,000,000,000
    // bit/s.
    uint32_t mbit = (static_cast<uint32_t>(cmd.speed_hi) << 16) | cmd.speed;
    // Top bit set: SPEED_UNKNOWN (0xFFFFFFFF) or nonsense.
    if (mbit & 0x80000000u) return 0;
    return static_cast<uint64_t>(mbit) * 1000000ULL;
  }
  struct iwreq wrq;
  memset(&wrq, 0, sizeof(wrq));
  copy_text(wrq.ifr_name, sizeof(wrq.ifr_name), name, IFNAMSIZ);
  if (ioctl(fd, SIOCGIWRATE, &wrq) >= 0) {
    // The wireless rate is already in bits per second and is returned as it comes.
    return static_cast<uint64_t>(static_cast<int64_t>(wrq.u.bitrate.value));
  }
  return 0;
}

// Fills rec from the five required queries plus the link speed; false when
// any of the five fails.
bool describe(int fd, const char *name, arch_nicinfo *rec) {
  // Zeroed so that fields no query sets, such as mtu_payload for an MTU of 28 or less, read as 0.
  memset(rec, 0, sizeof(*rec));
  copy_text(rec->name, sizeof(rec->name), name, IFNAMSIZ);
  struct ifreq req;
  if (!query(fd, SIOCGIFADDR, rec->name, &req)) return false;
  // 38 characters plus the terminator fill the 39-byte address field.
  if (!address_text(&req.ifr_addr, rec->address, sizeof(rec->address), 38)) return false;
  if (!query(fd, SIOCGIFHWADDR, rec->name, &req)) return false;
  const auto *hw = reinterpret_cast<const unsigned char *>(req.ifr_hwaddr.sa_data);
  // The first six bytes of the hardware address; for the loopback all six are zero.
  snprintf(rec->mac, sizeof(rec->mac), "%02X:%02X:%02X:%02X:%02X:%02X", hw[0], hw[1], hw[2], hw[3], hw[4],
           hw[5]);
  if (!query(fd, SIOCGIFNETMASK, rec->name, &req)) return false;
  if (!address_text(&req.ifr_netmask, rec->netmask, sizeof(rec->netmask), 15)) return false;
  if (!query(fd, SIOCGIFFLAGS, rec->name, &req)) return false;
  // valid is set before the MTU query; if that query fails, false is returned and the caller drops
  // the whole record.
  rec->valid = 1;
  rec->up = (req.ifr_flags & IFF_UP) ? 1 : 0;
  rec->multicast = (req.ifr_flags & IFF_MULTICAST) ? 1 : 0;
  rec->loopback = (req.ifr_flags & IFF_LOOPBACK) ? 1 : 0;
  if (!query(fd, SIOCGIFMTU, rec->name, &req)) return false;
  if (req.ifr_mtu > static_cast<int>(kUdpIpOverhead)) {
    rec->mtu_payload = static_cast<uint32_t>(req.ifr_mtu) - kUdpIpOverhead;
  }
  rec->link_speed = link_speed(fd, rec->name);
  return true;
}

}  // namespace

int64_t arch_nicinfo_enumerate(arch_nicinfo *records, int64_t capacity) noexcept {
  // Counting mode returns the raw entry count before any entry is described, so a later filling
  // call may return fewer.
  const bool counting = records == nullptr && capacity == 0;
  if (records == nullptr && !counting) return 0;
  socket_guard sock{socket(AF_INET, SOCK_DGRAM, 0)};
  if (!arch_socket_is_valid(sock.fd)) return 0;

  alignas(struct ifreq) char buffer[kConfBytes];
  struct ifconf conf;
  memset(&conf, 0, sizeof(conf));
  // ifc_len goes in as the buffer size and comes back as the number of bytes written.
  conf.ifc_len = static_cast<int>(sizeof(buffer));
  conf.ifc_buf = buffer;
  if (ioctl(sock.fd, SIOCGIFCONF, &conf) < 0) return 0;
  const size_t entries = static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq);
  if (counting) return static_cast<int64_t>(entries);

  const auto *list = reinterpret_cast<const struct ifreq *>(buffer);
  int64_t filled = 0;
  // Entries are described in list order; once capacity records are filled, the rest are still
  // queried but discarded.
  for (size_t i = 0; i < entries; i++) {
    arch_nicinfo rec;
    char name[IFNAMSIZ + 1];
    // The name is first copied into a terminated buffer, because ifr_name may fill all 16 of its
    // bytes.
    copy_text(name, sizeof(name), list[i].ifr_name, IFNAMSIZ);
    if (!describe(sock.fd, name, &rec)) continue;
    if (filled < capacity) records[filled++] = rec;
  }
  return filled;
}

bool arch_nicinfo_get(const char *key, arch_nicinfo *out) noexcept {
  // Two passes: the count sizes the array, then a filling call uses it; a list that grew in
  // between is cut to the count.
  const int64_t count = arch_nicinfo_enumerate(nullptr, 0);
  if (count <= 0) return false;
  // A value-initialised array; nothrow makes a failed allocation return false instead of throwing
  // out of a noexcept function.
  std::unique_ptr<arch_nicinfo[]> list(new (std::nothrow) arch_nicinfo[count]());
  if (!list) return false;
  const int64_t n = arch_nicinfo_enumerate(list.get(), count);
  for (int64_t i = 0; i < n; i++) {
    const arch_nicinfo &rec = list[i];
    bool match;
    if (key != nullptr) {
      // The address is compared under the name field's bound. The first record that matches either
      // way wins, so list order decides between a name match and an address match.
      match = strncmp(rec.name, key, sizeof(rec.name)) == 0 ||
              strncmp(rec.address, key, sizeof(rec.name)) == 0;
    } else {
      // The default rule, tried on each record in list order.
      match = !rec.loopback && rec.up && rec.multicast && rec.valid;
    }
    if (match) {
      *out = rec;
      return true;
    }
  }
  return false;
}
