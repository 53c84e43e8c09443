// Interoperability with the openssl command-line tool: its DTLS 1.2 PSK
// client against the server, and the client against its server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "dtls/dtls_test_support.h"
#include "tests/support/log_capture.h"

// Handed to posix_spawnp so that openssl runs with the test process's own environment, PATH
// included.
extern char **environ;

namespace {

using dtls_test::events;

// openssl's -psk option takes the key as hex digits: each byte becomes two lowercase digits, high
// half first, so "Ab" gives "4162". It stops at the first NUL, and an empty text gives an empty
// string.
std::string hex(const char *text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// True only when the shell's command lookup finds openssl, since system returns 0 only for an exit
// status of 0.
bool have_openssl() { return system("command -v openssl >/dev/null 2>&1") == 0; }

// One openssl process with its standard input and output on pipes; killed
// by its pid and reaped when the object goes.
class tool {
 public:
  // The pipes are close-on-exec, but dup2 onto descriptors 0, 1 and 2 clears that flag, so the
  // child keeps only those three. Standard error is merged into standard output so that expect
  // sees the tool's diagnostics as well. If pipe2 fails, pid_ stays -1 and running() is false.
  explicit tool(const std::vector<std::string> &args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so a read on stdout_ returns 0 once the child exits
    // instead of waiting on a writer the parent itself holds.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // The child is killed by its pid and waited for, so no zombie is left. Its output pipe is closed
  // last.
  ~tool() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  tool(const tool &) = delete;
  tool &operator=(const tool &) = delete;

  bool running() const { return pid_ > 0; }
  bool send(const std::string &line) { return write(stdin_, line.data(), line.size()) == static_cast<ssize_t>(line.size()); }

  // Reads output until it contains text, for at most ms milliseconds.
  bool expect(const std::string &text, int ms) {
    // output_ keeps everything read so far across calls: text that an earlier call already read is
    // found again at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      // A poll that times out or fails goes round again. The next pass sees no time left and
      // returns false.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      // End of file (the tool exited) or a read error ends the wait at once, whatever time is
      // left.
      if (n <= 0) return false;
      output_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string &output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

class DtlsInterop : public ::testing::Test {
 protected:
  // A host without openssl skips these tests, except when CI is set to "true", where the missing
  // tool fails them instead.
  void SetUp() override {
    if (have_openssl()) return;
    const char *ci = getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "the openssl tool is missing";
    GTEST_SKIP() << "the openssl tool is missing";
  }
  vz_test::LogCapture log_;
  events events_;
};

TEST_F(DtlsInterop, OpensslClientTalksToServer) {
  dtls_test::server_settings s;
  dtls_server *server = dtls_server_create(&s.config);
  ASSERT_NE(server, nullptr);
  dtls_test::bind_server(server, &events_);
  ASSERT_EQ(dtls_server_start(server), 1);
  {
    tool client({"openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(dtls_test::bound_port(server)),
                 "-psk_identity", DTLS_PSK_IDENTITY, "-psk", hex(dtls_test::kKey), "-quiet"});
    ASSERT_TRUE(client.running());
    ASSERT_TRUE(events_.wait([](events &e) { return e.accepted == 1; }, 10000)) << log_.text();
    // s_client sends each line of its input as one record, and the newline comes with it, as the
    // wait below expects.
    ASSERT_TRUE(client.send("from s_client\n"));
    EXPECT_TRUE(events_.wait([](events &e) { return !e.server_data.empty() && e.server_data[0] == "from s_client\n"; },
                             5000));
    dtls_session *session;
    {
      std::lock_guard<std::mutex> g(events_.m);
      session = events_.session;
    }
    const std::string reply = "from the server\n";
    EXPECT_EQ(dtls_session_write(session, reply.data(), reply.size()), static_cast<int64_t>(reply.size()));
    EXPECT_TRUE(client.expect(reply, 5000)) << client.output();
  }
  dtls_server_destroy(server);
}

TEST_F(DtlsInterop, ClientTalksToOpensslServer) {
  // Port 0 lets the tool choose a free port, which it reports on its ACCEPT line. -nocert leaves
  // PSK as the only way in.
  tool server({"openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:0", "-nocert", "-psk_identity",
               DTLS_PSK_IDENTITY, "-psk", hex(dtls_test::kKey)});
  ASSERT_TRUE(server.running());
  ASSERT_TRUE(server.expect("ACCEPT 127.0.0.1:", 5000)) << server.output();
  // Waiting for the newline makes sure every digit of the port has arrived before it is parsed.
  ASSERT_TRUE(server.expect("\n", 1000));
  const size_t at = server.output().find("ACCEPT 127.0.0.1:") + 17;
  const auto port = static_cast<uint16_t>(std::stoi(server.output().substr(at)));
  dtls_client_config c = dtls_test::client_settings(port);
  dtls_client *client = dtls_client_create(&c);
  ASSERT_NE(client, nullptr);
  dtls_test::bind_client(client, &events_);
  const timespec timeout{5, 0};
  ASSERT_EQ(dtls_client_connect(client, &timeout), 0);
  EXPECT_TRUE(events_.wait([](events &e) { return e.connects_ok == 1; }, 6000)) << server.output();
  const std::string hello = "from the client\n";
  EXPECT_EQ(dtls_client_write(client, hello.data(), hello.size()), static_cast<int64_t>(hello.size()));
  EXPECT_TRUE(server.expect(hello, 5000)) << server.output();
  ASSERT_TRUE(server.send("from s_server\n"));
  EXPECT_TRUE(events_.wait([](events &e) { return !e.client_data.empty() && e.client_data[0] == "from s_server\n"; },
                           5000));
  dtls_client_destroy(client);
}

}  // namespace
