// The discovery participant on real sockets in a namespace of the test's
// own: its own-participant reports and shutdown disposal, and real DDS
// applications (Cyclone DDS ddsperf) that it greets, reads reliably and
// forgets again when they leave or fall silent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/rsdp_test_util.h"
#include "foundation/arch/arch.h"
#include "rtps/rtps_socket.h"
#include "tests/netns/netns.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/log_capture.h"

extern char **environ;

// The program is linked with recvfrom wrapped: the discovery participant's
// receive thread then waits this long before it handles each datagram, as
// on a loaded machine or across a slow link (this kernel has no netem).
// Datagrams from source port watched_port are counted as they are read.
namespace {
std::atomic<int64_t> handling_delay_ns{0};
std::atomic<uint16_t> watched_port{0};
std::atomic<int> watched_reads{0};
}  // namespace
extern "C" ssize_t __real_recvfrom(int fd, void *buf, size_t n, int flags, sockaddr *from, socklen_t *from_len);
extern "C" ssize_t __wrap_recvfrom(int fd, void *buf, size_t n, int flags, sockaddr *from, socklen_t *from_len) {
  if (const int64_t delay = handling_delay_ns.load(); delay > 0) {
    const timespec pause{0, static_cast<long>(delay)};
    nanosleep(&pause, nullptr);
  }
  const ssize_t r = __real_recvfrom(fd, buf, n, flags, from, from_len);
  if (r > 0 && from != nullptr && watched_port.load() != 0 &&
      ntohs(reinterpret_cast<const sockaddr_in *>(from)->sin_port) == watched_port.load())
    watched_reads++;
  return r;
}

using namespace rsdp_test;
using namespace std::chrono_literals;

namespace {

constexpr char ADDRESS[] = "10.78.0.2";
// Ceiling for what applications and the discovery participant do at their
// own pace on a busy machine.
constexpr auto PATIENCE = 60s;

// A program started inside the test's namespace, ended by its PID.
class Child {
 public:
  Child(const std::vector<std::string> &args, const std::vector<std::string> &env_extra,
        const char *output = "/dev/null") {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text(env_extra);
    for (char **e = environ; *e != nullptr; e++) env_text.emplace_back(*e);
    std::vector<char *> envp;
    for (auto &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(SIGKILL); }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool running() const { return pid_ > 0; }
  // True once the process has ended by itself within the timeout.
  bool wait_exit(std::chrono::milliseconds timeout) {
    for (auto waited = 0ms; pid_ > 0 && waited < timeout; waited += 10ms) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      else std::this_thread::sleep_for(10ms);
    }
    return pid_ <= 0;
  }
  // Sends sig and reaps the process within 5 s (then by SIGKILL).
  void stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    for (int i = 0; i < 500; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A directory of the test's own for files of the applications, removed
// with what is in it.
class TempDir {
 public:
  TempDir() {
    char text[] = "/tmp/rsdp_apps.XXXXXX";
    if (mkdtemp(text) != nullptr) path_ = text;
  }
  ~TempDir() {
    if (!path_.empty()) vz_netns::sh("rm -rf %s", path_.c_str());
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  bool ok() const { return !path_.empty(); }
  std::string file(const char *name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Cyclone DDS pinned to the namespace's eth0; lease in seconds; general
// settings added; its warnings written to trace_file when one is named.
std::string cyclone_uri(int lease_s, const std::string &general = "", const std::string &trace_file = "") {
  const std::string tracing =
      trace_file.empty() ? ""
                         : "<Tracing><Verbosity>warning</Verbosity><OutputFile>" + trace_file + "</OutputFile></Tracing>";
  return "CYCLONEDDS_URI=<CycloneDDS><Domain Id=\"any\"><General><Interfaces>"
         "<NetworkInterface name=\"eth0\" multicast=\"true\"/></Interfaces>"
         "<AllowMulticast>true</AllowMulticast><EnableMulticastLoopback>true</EnableMulticastLoopback>" +
         general + "</General><Discovery><LeaseDuration>" + std::to_string(lease_s) +
         "s</LeaseDuration></Discovery>" + tracing + "</Domain></CycloneDDS>";
}

std::string file_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True once every line is in the log, within the ceiling.
bool logged_all(vz_test::LogCapture &log, const std::vector<std::string> &lines,
                std::chrono::milliseconds timeout = PATIENCE) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string text = log.text();
    if (std::all_of(lines.begin(), lines.end(), [&](const std::string &l) { return text.find(l) != std::string::npos; }))
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The most samples a ddsperf subscriber's output says it received.
uint64_t samples_received(const std::string &output) {
  uint64_t most = 0;
  for (size_t at = output.find(" total "); at != std::string::npos; at = output.find(" total ", at + 1))
    most = std::max<uint64_t>(most, strtoull(output.c_str() + at + 7, nullptr, 10));
  return most;
}

size_t occurrences(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

std::string prefix_text(const uint8_t *prefix) { return rtps_guid_to_str(prefix, 12); }

// An endpoint as reported: topic and whether the GUID's kind is a writer.
using Endpoint = std::pair<std::string, bool>;

bool is_writer(const uint8_t guid[16]) { return (guid[15] & 0x0f) == 0x02 || (guid[15] & 0x0f) == 0x03; }

// A discovery participant running on eth0 for domain 0, with its log and
// its reports.
struct Running {
  vz_test::LogCapture log;
  Owner owner{ADDRESS, {0}};
  Recorder rec;
  rsdp *p = rsdp_create(&owner.service, ADDRESS, ROUTER_PREFIX, Recorder::on_dpinfo, Recorder::on_topicinfo, &rec);
  size_t own_reports = rec.dpinfo_count();
  // Joins its thread and frees it: the log is complete afterwards.
  void stop() {
    rsdp_destroy(p);
    p = nullptr;
  }
  ~Running() { stop(); }
};

struct RsdpNetns : vz_netns::Test {
  void Layout() override {
    ASSERT_TRUE(vz_netns::loopback_up());
    ASSERT_TRUE(vz_netns::veth("eth0", "10.78.0.2/24", "lan0", nullptr));
    ASSERT_TRUE(vz_netns::sh("ip route add 224.0.0.0/4 dev eth0"));
  }

  void cyclone_pair(const std::string &general, bool fragmented);

  // The live endpoints of one participant from the reports so far:
  // announced ones minus disposed ones.
  static std::set<Endpoint> endpoints_of(Recorder &r, const uint8_t *prefix) {
    std::set<Endpoint> out;
    std::set<std::string> disposed;
    for (const rsdp_topicinfo &t : r.topics) {
      if (memcmp(t.endpoint_guid, prefix, 12) != 0) continue;
      if (t.ud) disposed.insert(rtps_guid_to_str(t.endpoint_guid, 16));
    }
    for (const rsdp_topicinfo &t : r.topics) {
      if (memcmp(t.endpoint_guid, prefix, 12) != 0 || t.ud) continue;
      if (disposed.count(rtps_guid_to_str(t.endpoint_guid, 16)) == 0) out.emplace(t.topic_name, is_writer(t.endpoint_guid));
    }
    return out;
  }
};

TEST_F(RsdpNetns, ReportsItsOwnParticipantsAndMulticastsTheirDisposalAtShutdown) {
  vz_test::LogCapture log;
  Owner owner(ADDRESS, {0, 232});
  const uint16_t ports[] = {7400, 65400};
  int listeners[2];
  for (int k = 0; k < 2; k++) {
    listeners[k] = rtps_socket_open(ADDRESS, RS_MULTICAST_GROUP, ports[k], true);
    ASSERT_GE(listeners[k], 0);
  }
  Recorder rec;
  rsdp *p = rsdp_create(&owner.service, ADDRESS, ROUTER_PREFIX, Recorder::on_dpinfo, Recorder::on_topicinfo, &rec);
  ASSERT_NE(p, nullptr);
  {
    std::lock_guard lock(rec.mutex);
    ASSERT_EQ(rec.dpinfos.size(), 2u);  // before rsdp_create returned
    const uint8_t domains[] = {0, 232};
    for (int k = 0; k < 2; k++) {
      SCOPED_TRACE(k);
      const rsdp_dpinfo &d = rec.dpinfos[k];
      EXPECT_EQ(memcmp(d.participant_prefix, ROUTER_PREFIX, 11), 0);
      EXPECT_EQ(d.participant_prefix[11], domains[k]);
      EXPECT_EQ(d.domain_id, domains[k]);
      EXPECT_EQ(d.src_address, ipv4(10, 78, 0, 2));
      EXPECT_EQ(d.src_port, ports[k]);
      EXPECT_EQ(d.mm_locator.port, ports[k]);
      EXPECT_EQ(d.mm_locator.address[12], 239);
      EXPECT_EQ(d.mu_locator.port, p->unicast_port);
      EXPECT_EQ(d.mu_locator.address[15], 2);
      EXPECT_EQ(d.dm_locator.port, 0u);
      EXPECT_EQ(d.participant_lease, 86400000000000ull);
    }
  }
  EXPECT_NE(p->unicast_port, 0);
  rsdp_destroy(p);  // right after creation: joins the thread, announces the disposal

  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    uint8_t buf[512];
    ssize_t n = -1;
    for (int i = 0; i < 100 && n < 0; i++) {
      n = recv(listeners[k], buf, sizeof buf, 0);
      if (n < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(n, static_cast<ssize_t>(RTPS_DATA_P_UD_SIZE));
    rtps_read_context c;
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&c, buf, n), false, n), 0);
    EXPECT_EQ(memcmp(c.src_prefix, ROUTER_PREFIX, 11), 0);
    EXPECT_EQ(c.src_prefix[11], k == 0 ? 0 : 232);
    ASSERT_EQ(c.submessage_count, 1);
    EXPECT_EQ(c.submessages[0].writer_id, RTPS_ENTITYID_SPDP_WRITER);
    EXPECT_EQ(c.submessages[0].status_info, 1);
    close(listeners[k]);
  }
  const std::string text = log.text();
  for (const char *line : {"RSDP is created(GUIDPREFIX[", "RSDP::Thread is started", "RSDP::Thread is stopped",
                           "RSDP is destroyed(GUIDPREFIX["})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// At the descriptor limit the operator learns the domain, the port and the
// reason, not a bare -1.
TEST_F(RsdpNetns, ASocketBeyondTheDescriptorLimitNamesDomainPortAndReason) {
  vz_test::LogCapture log;
  Owner owner(ADDRESS, {3});
  Recorder rec;
  rsdp *p;
  {
    vz_test::DescriptorLimit limit(1);  // room for the unicast socket only
    ASSERT_TRUE(limit.ok());
    p = rsdp_create(&owner.service, ADDRESS, ROUTER_PREFIX, Recorder::on_dpinfo, Recorder::on_topicinfo, &rec);
  }
  EXPECT_EQ(p, nullptr);
  const std::string text = log.text();
  for (const char *line : {"Cannot open local socket: -1, errno=24, errmsg=Too many open files, port=8150",
                           "Cannot open the discovery socket of domain 3"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// Readiness comes from epoll: a socket whose descriptor select could not
// watch is read like any other.
TEST_F(RsdpNetns, ReadsDiscoverySocketsAboveFdSetsize) {
  // Every descriptor below FD_SETSIZE taken from a point on: the sockets of
  // the later domains land above it.
  std::vector<int> fillers;
  const int devnull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  for (int fd = devnull + 8; fd < FD_SETSIZE; fd++)
    if (fcntl(fd, F_GETFD) == -1 && dup2(devnull, fd) == fd) fillers.push_back(fd);
  Owner owner(ADDRESS, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  Recorder rec;
  rsdp *p = rsdp_create(&owner.service, ADDRESS, ROUTER_PREFIX, Recorder::on_dpinfo, Recorder::on_topicinfo, &rec);
  for (int fd : fillers) close(fd);
  close(devnull);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(p->domain_sockets[9], FD_SETSIZE);
  const size_t own = rec.dpinfo_count();

  Spdp announcement;
  announcement.mm_port = 7400 + 250 * 9;
  const bytes datagram = announcement.build();
  const int sender = rtps_socket_open(ADDRESS, RS_MULTICAST_GROUP, 7399, true);
  ASSERT_GE(sender, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7400 + 250 * 9);
  to.sin_addr.s_addr = htonl(ipv4(239, 255, 0, 1));
  bool recorded = false;
  // Multicast may drop a datagram on a busy host: sent again until recorded.
  for (auto waited = 0ms; !recorded && waited < PATIENCE; waited += 200ms) {
    ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
    recorded = rec.wait_for(200ms, [&](Recorder &r) { return r.dpinfos.size() > own; });
  }
  close(sender);
  ASSERT_TRUE(recorded);
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.dpinfos[own].domain_id, 9u);
  }
  rsdp_destroy(p);
}

// The router multicasts every remote participant's discovery onto its
// network from its sending port: the kernel keeps that output off the
// discovery sockets, so that in a burst their one thread reads the local
// participants only, and their announcements do not overflow the buffer.
TEST_F(RsdpNetns, TheRoutersOwnMulticastOutputIsNeverRead) {
  Running run;
  ASSERT_NE(run.p, nullptr);
  struct Case {
    const char *name;
    uint16_t port;  // the sender's
    bool read;
  };
  const Case cases[] = {
      {"the router's own output", RS_LOCAL_TX_PORT, false},
      {"a local participant's announcement", 7398, true},
  };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7400);
  to.sin_addr.s_addr = htonl(ipv4(239, 255, 0, 1));
  const int later = rtps_socket_open(ADDRESS, RS_MULTICAST_GROUP, 7399, true);
  ASSERT_GE(later, 0);
  uint8_t tag = 0x40;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const int sender = rtps_socket_open(ADDRESS, RS_MULTICAST_GROUP, k.port, true);
    ASSERT_GE(sender, 0);
    watched_reads = 0;
    watched_port = k.port;
    uint8_t prefix[12] = {0x01, 0x0f, 0x52, 0x52, 0, 0, 0, 0, 0, 0, 0, tag++};
    Spdp announcement;
    announcement.prefix = prefix;
    const bytes datagram = announcement.build();
    constexpr int kSent = 8;
    for (int i = 0; i < kSent; i++)
      ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                static_cast<ssize_t>(datagram.size()));
    // Another participant's announcement, read after those: sent again
    // until recorded, as multicast may drop one on a busy host.
    uint8_t after[12] = {0x01, 0x0f, 0x52, 0x52, 0, 0, 0, 0, 0, 0, 0, tag++};
    Spdp next;
    next.prefix = after;
    const bytes marker = next.build();
    bool recorded = false;
    for (auto waited = 0ms; !recorded && waited < PATIENCE; waited += 200ms) {
      ASSERT_EQ(sendto(later, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                static_cast<ssize_t>(marker.size()));
      recorded = run.rec.wait_for(200ms, [&](Recorder &r) {
        return std::any_of(r.dpinfos.begin(), r.dpinfos.end(),
                           [&](const rsdp_dpinfo &d) { return memcmp(d.participant_prefix, after, 12) == 0; });
      });
    }
    watched_port = 0;
    close(sender);
    ASSERT_TRUE(recorded);
    if (k.read)
      EXPECT_GT(watched_reads.load(), 0);
    else
      EXPECT_EQ(watched_reads.load(), 0);
  }
  close(later);
}

// Two ddsperf applications with these general settings: read, then one
// leaves in order and the other is killed.
void RsdpNetns::cyclone_pair(const std::string &general, bool fragmented) {
  Running run;
  ASSERT_NE(run.p, nullptr);
  Recorder &rec = run.rec;
  const size_t own_reports = run.own_reports;

  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string sub_out = dir.file("sub.txt");
  Child sub({"ddsperf", "-D", "20", "sub"}, {cyclone_uri(2, general)}, sub_out.c_str());
  Child pub({"ddsperf", "-D", "20", "pub", "10Hz"}, {cyclone_uri(2, general)});
  ASSERT_TRUE(sub.running() && pub.running());

  // Exactly ddsperf's endpoints: both modes write data, pings, pongs and
  // CPU statistics and read pings and pongs; "sub" also reads data.
  const std::set<Endpoint> common = {{"DDSPerfCPUStats", true}, {"DDSPerfRDataKS", true}, {"DDSPerfRPingKS", false},
                                     {"DDSPerfRPingKS", true},  {"DDSPerfRPongKS", false}, {"DDSPerfRPongKS", true}};
  std::set<Endpoint> with_reader = common;
  with_reader.emplace("DDSPerfRDataKS", false);

  // Both participants are recorded and their endpoints come in reliably.
  std::vector<std::vector<uint8_t>> prefixes;
  const bool discovered = rec.wait_for(PATIENCE, [&](Recorder &r) {
    prefixes.clear();
    for (size_t i = own_reports; i < r.dpinfos.size(); i++) {
      std::vector<uint8_t> pre(r.dpinfos[i].participant_prefix, r.dpinfos[i].participant_prefix + 12);
      if (std::find(prefixes.begin(), prefixes.end(), pre) == prefixes.end()) prefixes.push_back(pre);
    }
    if (prefixes.size() != 2) return false;
    // One participant has ddsperf's endpoints, the other those and the
    // data reader of "sub", which may come in last.
    const std::set<Endpoint> first = endpoints_of(r, prefixes[0].data());
    const std::set<Endpoint> second = endpoints_of(r, prefixes[1].data());
    return (first == common && second == with_reader) || (first == with_reader && second == common);
  });
  {
    std::lock_guard lock(rec.mutex);
    std::string seen;
    for (const auto &t : rec.topics)
      seen += std::string(rtps_guid_to_str(t.endpoint_guid, 16)) + " " + t.topic_name + (t.ud ? " UD" : "") + "\n";
    ASSERT_TRUE(discovered) << "participants " << prefixes.size() << ", topics:\n" << seen;
  }

  // Each reported once, one of each kind.
  std::string sub_prefix, pub_prefix;
  {
    std::lock_guard lock(rec.mutex);
    std::set<std::string> guids;
    for (const rsdp_topicinfo &t : rec.topics) {
      EXPECT_TRUE(guids.insert(rtps_guid_to_str(t.endpoint_guid, 16)).second) << "reported twice: " << t.topic_name;
      EXPECT_EQ(t.ud, 0);
      // "DDSPerfR" topics are reliable; the statistics writer states no reliability.
      EXPECT_EQ(t.reliable, strncmp(t.topic_name, "DDSPerfR", 8) == 0 ? 1 : 0) << t.topic_name;
      EXPECT_STRNE(t.type_name, "");
    }
    for (uint32_t domain : rec.topic_domains) EXPECT_EQ(domain, 0u);
    EXPECT_EQ(guids.size(), common.size() * 2 + 1);
    for (const auto &pre : prefixes) {
      const std::set<Endpoint> eps = endpoints_of(rec, pre.data());
      (eps.count({"DDSPerfRDataKS", false}) != 0 ? sub_prefix : pub_prefix) = prefix_text(pre.data());
      EXPECT_TRUE(eps == common || eps == with_reader) << prefix_text(pre.data());
    }
    for (size_t i = own_reports; i < rec.dpinfos.size(); i++) EXPECT_EQ(rec.dpinfos[i].participant_lease, 2000000000ull);
  }
  ASSERT_FALSE(sub_prefix.empty() || pub_prefix.empty());

  // One leaves in order (its disposal removes it), the other is killed and
  // falls silent (its 2 s lease runs out). Stopped while still starting,
  // ddsperf may leave without a word: the subscriber's count shows that the
  // publisher runs.
  bool publishing = false;
  for (auto waited = 0ms; !publishing && waited < PATIENCE; waited += 50ms) {
    publishing = samples_received(file_text(sub_out)) > 0;
    if (!publishing) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(publishing) << file_text(sub_out);
  pub.stop(SIGTERM);
  sub.stop(SIGKILL);
  EXPECT_TRUE(logged_all(run.log, {"dpinfo is destroyed(GUIDPREFIX[" + pub_prefix + "])",
                                   "Removing dead dpinfo(GUIDPREFIX[" + sub_prefix + "])"}));
  run.stop();

  const std::string text = run.log.text();
  {
    // Nothing announced was reported again later on.
    std::lock_guard lock(rec.mutex);
    std::set<std::string> guids;
    for (const rsdp_topicinfo &t : rec.topics)
      if (!t.ud) {
        EXPECT_TRUE(guids.insert(rtps_guid_to_str(t.endpoint_guid, 16)).second) << t.topic_name;
      }
  }
  const size_t stopped = text.find("RSDP::Thread is stopped");
  ASSERT_NE(stopped, std::string::npos);
  for (const std::string &pre : {sub_prefix, pub_prefix})
    EXPECT_LT(text.find("Announcing DATA(p) to (GUIDPREFIX[" + pre + "] DOMAIN[0])"), stopped) << pre;
  EXPECT_LT(text.find("dpinfo is destroyed(GUIDPREFIX[" + pub_prefix + "])"), stopped) << text;
  EXPECT_EQ(text.find("Removing dead dpinfo(GUIDPREFIX[" + pub_prefix + "])"), std::string::npos) << text;
  EXPECT_LT(text.find("Removing dead dpinfo(GUIDPREFIX[" + sub_prefix + "])"), stopped) << text;
  EXPECT_EQ(text.find("Processing EDP DATA_FRAG") < stopped, fragmented);
}

TEST_F(RsdpNetns, ReadsCycloneApplicationsAndForgetsThemWhenTheyLeave) { cyclone_pair("", false); }

// Cyclone's smallest fragments cut every endpoint announcement.
TEST_F(RsdpNetns, ReassemblesFragmentedEndpointAnnouncementsOfCycloneApplications) {
  cyclone_pair("<FragmentSize>128B</FragmentSize>", true);
}

// A second namespace for applications that take the discovery
// participant's address for their own host when they share its namespace
// (Fast DDS then sends to 127.0.0.1): it gets lan0 as 10.78.0.3 and is
// deleted again with the test.
class AppNamespace {
 public:
  AppNamespace() : name_("rsdp-app-" + std::to_string(getpid())) {
    ok_ = vz_netns::sh("ip netns add %s", name_.c_str()) && vz_netns::sh("ip link set lan0 netns %s", name_.c_str()) &&
          in("ip link set lo up") && in("ip addr add 10.78.0.3/24 dev lan0") && in("ip link set lan0 up") &&
          in("ip route add 224.0.0.0/4 dev lan0");
  }
  ~AppNamespace() { vz_netns::sh("ip netns del %s", name_.c_str()); }
  AppNamespace(const AppNamespace &) = delete;
  AppNamespace &operator=(const AppNamespace &) = delete;
  bool ok() const { return ok_; }
  // The command line that runs a program in it.
  std::vector<std::string> wrap(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "netns", "exec", name_});
    return args;
  }

 private:
  bool in(const char *command) { return vz_netns::sh("ip netns exec %s %s", name_.c_str(), command); }
  std::string name_;
  bool ok_ = false;
};

// The environment entry that gives Fast DDS a UDP-only profile written
// into dir: shared memory would pass the network by.
std::string fastdds_udp_only(const TempDir &dir) {
  const std::string profile = dir.file("udp.xml");
  std::ofstream(profile) << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
                            "<profiles xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\">"
                            "<transport_descriptors><transport_descriptor><transport_id>udp4</transport_id>"
                            "<type>UDPv4</type></transport_descriptor></transport_descriptors>"
                            "<participant profile_name=\"udp_only\" is_default_profile=\"true\"><rtps>"
                            "<userTransports><transport_id>udp4</transport_id></userTransports>"
                            "<useBuiltinTransports>false</useBuiltinTransports></rtps></participant></profiles>";
  return "FASTRTPS_DEFAULT_PROFILES_FILE=" + profile;
}

// Fast DDS applications, UDP only, in a namespace of their own; their
// files in a directory of the test's own.
struct FastDdsApps {
  TempDir dir;
  std::string env = dir.ok() ? fastdds_udp_only(dir) : "";
  AppNamespace ns;
  bool ok() const { return dir.ok() && ns.ok(); }
};

TEST_F(RsdpNetns, ReadsFastDdsApplications) {
#ifndef VZ_FASTKS
  GTEST_SKIP() << "built without Fast DDS";
#else
  Running run;
  ASSERT_NE(run.p, nullptr);
  Recorder &rec = run.rec;
  const size_t own_reports = run.own_reports;

  FastDdsApps apps;
  ASSERT_TRUE(apps.ok());
  Child sub(apps.ns.wrap({VZ_FASTKS, "sub", "-D", "6"}), {apps.env});
  Child pub(apps.ns.wrap({VZ_FASTKS, "pub", "-D", "6", "-r", "10"}), {apps.env});
  ASSERT_TRUE(sub.running() && pub.running());

  // Each application's one endpoint on ddsperf's topic.
  const bool read = rec.wait_for(PATIENCE, [&](Recorder &r) {
    std::set<Endpoint> seen;
    for (const rsdp_topicinfo &t : r.topics)
      if (!t.ud) seen.emplace(t.topic_name, is_writer(t.endpoint_guid));
    return r.dpinfos.size() >= own_reports + 2 && seen.size() == 2;
  });
  std::vector<std::string> prefixes;
  {
    std::lock_guard lock(rec.mutex);
    ASSERT_TRUE(read) << rec.dpinfos.size() << " participant reports, " << rec.topics.size() << " endpoints";
    std::set<Endpoint> seen;
    for (const rsdp_topicinfo &t : rec.topics) {
      // On a busy host the discovery may take longer than the applications
      // run: their disposals, which come later, may be in already.
      if (t.ud) continue;
      EXPECT_TRUE(seen.emplace(t.topic_name, is_writer(t.endpoint_guid)).second) << "reported twice";
      EXPECT_STREQ(t.type_name, "KeyedSeq");
      EXPECT_EQ(t.reliable, 1);
    }
    EXPECT_EQ(seen, (std::set<Endpoint>{{"DDSPerfRDataKS", true}, {"DDSPerfRDataKS", false}}));
    for (size_t i = own_reports; i < rec.dpinfos.size(); i++) {
      EXPECT_EQ(rec.dpinfos[i].vendor_id, 0x0f01);  // eProsima
      prefixes.push_back(prefix_text(rec.dpinfos[i].participant_prefix));
    }
  }
  // Both end by themselves after 6 s and announce their disposal.
  EXPECT_TRUE(sub.wait_exit(PATIENCE));
  EXPECT_TRUE(pub.wait_exit(PATIENCE));
  std::vector<std::string> destroyed;
  for (const std::string &pre : prefixes) destroyed.push_back("dpinfo is destroyed(GUIDPREFIX[" + pre + "])");
  EXPECT_TRUE(logged_all(run.log, destroyed));
  run.stop();
  const std::string text = run.log.text();
  const size_t stopped = text.find("RSDP::Thread is stopped");
  for (const std::string &pre : prefixes) {
    EXPECT_LT(text.find("Announcing DATA(p) to (GUIDPREFIX[" + pre + "] DOMAIN[0])"), stopped) << pre;
    EXPECT_LT(text.find("dpinfo is destroyed(GUIDPREFIX[" + pre + "])"), stopped) << pre;
  }
#endif
}

// A Fast DDS writer sends a GAP for the samples it removed from its
// history: with 150 writers made and deleted between a writer that stays
// and the endpoint of a new topic, a run of 300 sequence numbers that no
// reader ever gets lies between the two. The discovery participant, started
// once all that is over, learns the topic.
TEST_F(RsdpNetns, LearnsAFastDdsTopicMadeAfterManyDeletedWriters) {
#ifndef VZ_FASTKS
  GTEST_SKIP() << "built without Fast DDS";
#else
  FastDdsApps apps;
  ASSERT_TRUE(apps.ok());
  const std::string out = apps.dir.file("pub.txt");
  Child pub(apps.ns.wrap({VZ_FASTKS, "pub", "-D", "300", "-r", "10", "-W", "150"}), {apps.env}, out.c_str());
  ASSERT_TRUE(pub.running());
  bool churned = false;
  for (int i = 0; i < 1800 && !churned; i++) {
    churned = file_text(out).find("created and deleted 150 writers") != std::string::npos;
    if (!churned) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(churned) << file_text(out);

  Running run;
  ASSERT_NE(run.p, nullptr);
  const bool learned = run.rec.wait_for(120s, [](Recorder &r) {
    for (const rsdp_topicinfo &t : r.topics)
      if (!t.ud && strcmp(t.topic_name, "DDSPerfRDataKS") == 0 && is_writer(t.endpoint_guid)) return true;
    return false;
  });
  EXPECT_TRUE(learned) << run.rec.topic_count() << " endpoint samples reported";
  pub.stop(SIGTERM);
#endif
}

// A writer that answers every request with a heartbeat and a reader that
// answers every heartbeat with a request keep each other busy for ever once
// a round trip takes longer than the reader's reply throttle. With every
// datagram handled 1.5 ms late, the exchanges with a Cyclone DDS
// participant whose endpoints are all read settle to a few a second, and
// Cyclone finds nothing malformed in what it gets.
TEST_F(RsdpNetns, ExchangesWithACycloneApplicationSettleOverASlowRoundTrip) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string trace = dir.file("cyclone.log");
  handling_delay_ns = 1500000;
  Running run;
  ASSERT_NE(run.p, nullptr);
  Child sub({"ddsperf", "-D", "30", "sub"}, {cyclone_uri(10, "", trace)});
  ASSERT_TRUE(sub.running());
  const size_t own_reports = run.own_reports;
  const bool read = run.rec.wait_for(PATIENCE, [&](Recorder &r) {
    return r.dpinfos.size() > own_reports && endpoints_of(r, r.dpinfos[own_reports].participant_prefix).size() >= 6;
  });
  {
    std::lock_guard lock(run.rec.mutex);
    std::string seen;
    for (const rsdp_topicinfo &t : run.rec.topics) seen += std::string(t.topic_name) + (is_writer(t.endpoint_guid) ? " w\n" : " r\n");
    ASSERT_TRUE(read) << seen;
  }

  // The rate over a few seconds once everything was read.
  std::this_thread::sleep_for(2s);
  const std::string before = run.log.text();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);
  const std::string after = run.log.text();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sub.stop(SIGTERM);
  run.stop();
  handling_delay_ns = 0;
  for (const char *line : {"Processing EDP HEARTBEAT start", "Sending EDP ACKNACK"}) {
    const double rate = static_cast<double>(occurrences(after, line) - occurrences(before, line)) / seconds;
    EXPECT_LT(rate, 10.0) << line;
    RecordProperty(line, std::to_string(rate));
  }
  const std::string cyclone_log = file_text(trace);
  EXPECT_EQ(cyclone_log.find("malformed packet"), std::string::npos) << cyclone_log;
}

}  // namespace
