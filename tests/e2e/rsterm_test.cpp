// rsterm as a process: its usage and option errors, and a session in a tmux pane on the
// loopback line where typed text comes back, "@" ends it and the terminal is left as found.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kRsterm = RSTERM_PATH;

TEST(Rsterm, UsageAndInvalidOptions) {
  Outcome usage = run(kRsterm, {"-?"});
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out.rfind("Usage: rsterm", 0), 0u) << usage.out;
  EXPECT_NE(usage.out.find("-X"), std::string::npos);

  Outcome bad = run(kRsterm, {"-X", "-B1234"}, {{"RS232C_LINE", "loop"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("'-B1234'"), std::string::npos) << bad.err;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A private tmux server for one test, killed at the end.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { tmux({"kill-server"}); }
  Outcome tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-S", socket_});
    return run(kTmux, args);
  }
  // Polls the pane until its text holds `wanted`, for at most `limit`.
  bool await_screen(const std::string& wanted, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (tmux({"capture-pane", "-p", "-t", "rsterm"}).out.find(wanted) != std::string::npos) {
        return true;
      }
      usleep(50 * 1000);
    }
    return false;
  }
  static constexpr const char* kTmux = "/usr/bin/tmux";

 private:
  std::string socket_;
};

TEST(Rsterm, SessionOnLoopEchoesTypingAndRestoresTheTerminal) {
  if (access(Tmux::kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  char pattern[] = "/tmp/rsterm-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  {
    std::ofstream script(dir + "/session.sh");
    script << "stty -a > " << dir << "/before\n"
           << "env -u RS232C_TRACE RS232C_LINE=loop " << kRsterm << "\n"
           << "echo $? > " << dir << "/status.tmp && mv " << dir << "/status.tmp " << dir
           << "/status\n"
           << "stty -a > " << dir << "/after.tmp && mv " << dir << "/after.tmp " << dir
           << "/after\n"
           << "sleep 60\n";
  }
  Tmux tmux(dir + "/tmux.sock");
  ASSERT_EQ(tmux.tmux({"new-session", "-d", "-s", "rsterm", "-x", "100", "-y", "30",
                       "sh " + dir + "/session.sh"})
                .status,
            0);
  ASSERT_TRUE(tmux.await_screen("rsterm: connected", kChildLimit))
      << tmux.tmux({"capture-pane", "-p", "-t", "rsterm"}).out;

  tmux.tmux({"send-keys", "-t", "rsterm", "-l", "hello loop"});
  EXPECT_TRUE(tmux.await_screen("hello loop", kChildLimit))
      << tmux.tmux({"capture-pane", "-p", "-t", "rsterm"}).out;

  tmux.tmux({"send-keys", "-t", "rsterm", "-l", "@"});
  auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  while (!std::filesystem::exists(dir + "/after") && std::chrono::steady_clock::now() < deadline) {
    usleep(50 * 1000);
  }
  ASSERT_TRUE(std::filesystem::exists(dir + "/after")) << "rsterm did not end on @";
  EXPECT_EQ(read_file(dir + "/status"), "0\n");
  EXPECT_EQ(read_file(dir + "/after"), read_file(dir + "/before"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace e2e
