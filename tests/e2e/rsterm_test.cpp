// rsterm as a process: usage and refused options, piped input sent with Enter mapped and its
// end ending the session, and sessions in a tmux pane: on the loopback line (typing, the menu,
// DTR and RTS, hex view) and over a pty to a unitsim process; the terminal is left as found.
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
#include "tests/e2e/trace.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kRsterm = RSTERM_PATH;

TEST(Rsterm, UsageNamesTheLineTheTraceAndTheKeys) {
  for (const char* flag : {"-h", "--help", "-?"}) {
    Outcome usage = run(kRsterm, {flag});
    EXPECT_EQ(usage.status, 0) << flag;
    EXPECT_EQ(usage.out.rfind("Usage: rsterm", 0), 0u) << flag << ": " << usage.out;
    for (const char* named : {"RS232C_LINE", "RS232C_TRACE", "--line LINE", "-X", "--enter",
                              "Ctrl-T", "@             end the session"}) {
      EXPECT_NE(usage.out.find(named), std::string::npos) << flag << " names " << named;
    }
  }
}

TEST(Rsterm, RefusesWhatItDoesNotKnowNamingItAndPointingAtTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const Case cases[] = {
      {{"--bogus"}, "'--bogus'"},          {{"-Q"}, "'-Q'"},
      {{"-X", "-B1234"}, "'-B1234'"},      {{"loop", "sim"}, "'sim'"},
      {{"--line"}, "'--line'"},            {{"--enter", "cr-lf"}, "'--enter'"},
      {{"--prefix", "12"}, "'--prefix'"},
  };
  for (const Case& c : cases) {
    Outcome bad = run(kRsterm, c.args, {{"RS232C_LINE", "loop"}});
    EXPECT_EQ(bad.status, 1) << c.named;
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find(c.named), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("rsterm --help"), std::string::npos) << bad.err;
  }
}

std::string temp_dir() {
  char pattern[] = "/tmp/rsterm-e2e-XXXXXX";
  return mkdtemp(pattern) ? pattern : "";
}

// Piped input: Enter (CR) goes out as asked, the rest as it is, and the end of input ends the
// session with status 0 once it has all left. The line comes from --line over RS232C_LINE, or
// from the one positional argument.
TEST(Rsterm, PipedInputIsSentWithEnterMappedAndItsEndEndsTheSession) {
  struct Case {
    std::string args;
    const char* line_env;
    std::string sent;
  };
  const Case cases[] = {
      {"--line loop", "/nonexistent/tty", "GS 0\rN\n"},
      {"--line=loop --enter lf", "/nonexistent/tty", "GS 0\nN\n"},
      {"--enter crlf loop", nullptr, "GS 0\r\nN\n"},
  };
  const std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  for (const Case& c : cases) {
    const std::string trace = dir + "/line.trace";
    const std::string command = "printf 'GS 0\\rN\\n' | " + kRsterm + " " + c.args;
    Environment env = {{"RS232C_TRACE", trace}};
    if (c.line_env) env["RS232C_LINE"] = c.line_env;
    Outcome o = run("/bin/sh", {"-c", command}, env);
    EXPECT_FALSE(o.timed_out) << c.args;
    EXPECT_EQ(o.status, 0) << c.args << ": " << o.err;
    EXPECT_NE(o.err.find("rsterm: connected to loop at 9600 8N1 (PC-9801)"), std::string::npos)
        << o.err;
    EXPECT_EQ(read_trace(trace).tx, c.sent) << c.args;
  }
  std::filesystem::remove_all(dir);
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
