// rsterm as a test rig drives it, with input piped or from /dev/null: piped bytes are data, the
// line-end mappings, the pacing of what is sent as the far end times it on a pty master, the
// silence that starts a new hex line, and scripts against a unitsim process on a pty.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/files.h"
#include "tests/e2e/process.h"
#include "tests/e2e/trace.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRsterm = RSTERM_PATH;

// Single quotes for sh, around bytes given to printf as octal escapes.
std::string printf_arg(const std::string& bytes) {
  std::string arg = "'";
  for (char c : bytes) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned char>(c));
    arg += escape;
  }
  return arg + "'";
}

// Piped input on the loopback plug: every byte is data, @ and Ctrl-T too, through --enter and
// the sending mappings (seen in the trace); the receiving mappings change only what is shown.
TEST(RstermRig, PipedBytesGoOutMappedAndComeBackShownAsMapped) {
  struct Case {
    std::string args;
    std::string typed;
    std::string sent;
    std::string shown;
  };
  const Case cases[] = {
      {"", "ab@cd\x14q\r", "ab@cd\x14q\r", "ab@cd\x14q\r"},
      {"--enter crlf", "a@\r", "a@\r\n", "a@\r\n"},
      {"--map ICRNL", "a\rb\r\n", "a\rb\r\n", "a\nb\n\n"},
      {"--map IGNCR", "a\rb\r\n", "a\rb\r\n", "ab\n"},
      {"--map INLCRNL", "a\nb\r", "a\nb\r", "a\r\nb\r"},
      {"--lf-crlf", "a\nb", "a\nb", "a\r\nb"},
      {"--map ONLCRNL", "a\nb\r", "a\r\nb\r", "a\r\nb\r"},
      {"--map OCRNL", "a\rb\n", "a\nb\n", "a\nb\n"},
      {"--map OCRNL,IGNCR,ONLCRNL", "a\rb\n", "a\nb\r\n", "a\nb\n"},
  };
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const Case& c : cases) {
    const std::string trace = dir.path() + "/line.trace";
    std::filesystem::remove(trace);
    Outcome o = run("/bin/sh",
                    {"-c", "printf " + printf_arg(c.typed) + " | " + kRsterm + " --line loop " +
                               c.args},
                    {{"RS232C_TRACE", trace}});
    EXPECT_EQ(o.status, 0) << c.args << ": " << o.err;
    EXPECT_EQ(read_trace(trace).tx, c.sent) << c.args;
    EXPECT_EQ(o.out, c.shown) << c.args;
  }
}

// With -t the log takes the screen's timestamps, in each --timestamp-format; without, the log
// holds the bytes alone.
TEST(RstermRig, LogTakesTheTimestampsInEachFormat) {
  struct Case {
    std::string args;
    std::string line;  // a pattern for each logged line
  };
  const Case cases[] = {
      {"-t", R"(\[\d\d:\d\d:\d\d\.\d{3}\] )"},
      {"--timestamps --timestamp-format hms", R"(\[\d\d:\d\d:\d\d\.\d{3}\] )"},
      {"-t --timestamp-format=iso",
       R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\] )"},
      {"-t --timestamp-format delta", R"(\[\+\d+\.\d{3}\] )"},
      {"-t --timestamp-format epoch", R"(\[\d{10,}\.\d{3}\] )"},
      {"", ""},
  };
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string log = dir.path() + "/session.log";
    Outcome o = run("/bin/sh", {"-c", "printf 'ab\\ncd\\n' | " + kRsterm + " --line loop --log " +
                                          log + " " + c.args},
                    {});
    EXPECT_EQ(o.status, 0) << o.err;
    const std::regex whole(c.line + "ab\n" + c.line + "cd\n");
    EXPECT_TRUE(std::regex_match(read_file(log), whole)) << read_file(log);
    EXPECT_TRUE(std::regex_match(o.out, whole)) << o.out;
  }
  Outcome bad = run(kRsterm, {"--timestamp-format", "unix"}, {});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("--timestamp-format takes hms, iso, delta or epoch"), std::string::npos)
      << bad.err;
}

// A client of --socket: connected to unix:PATH or 127.0.0.1:PORT, within kChildLimit.
int connect_client(const std::string& address) {
  const auto deadline = Clock::now() + kChildLimit;
  while (Clock::now() < deadline) {
    int fd = -1;
    if (address.rfind("unix:", 0) == 0) {
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un where{};
      where.sun_family = AF_UNIX;
      std::snprintf(where.sun_path, sizeof where.sun_path, "%s", address.substr(5).c_str());
      if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) return fd;
    } else {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in where{};
      where.sin_family = AF_INET;
      where.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(4))));
      where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) return fd;
    }
    close(fd);
    usleep(20 * 1000);
  }
  return -1;
}

// What `fd` gives until `wanted` has come or kChildLimit has passed.
std::string read_until(int fd, const std::string& wanted) {
  std::string got;
  const auto deadline = Clock::now() + kChildLimit;
  while (got.find(wanted) == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char block[256];
    const ssize_t n = read(fd, block, sizeof block);
    if (n <= 0) break;
    got.append(block, static_cast<size_t>(n));
  }
  return got;
}

// --socket on the loopback plug: what each of two clients writes goes out and comes back, and
// both clients and the screen see the same bytes; the session (--read-only) ends on its quiet
// line with status 0.
TEST(RstermRig, TwoSocketClientsAndTheScreenSeeTheSameBytes) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // A port the host gives and takes back at once, for tcp:PORT.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof any;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length);
  const std::string port = std::to_string(ntohs(any.sin_port));
  close(probe);
  for (const std::string& address : {"unix:" + dir.path() + "/line.sock", "tcp:" + port}) {
    SCOPED_TRACE(address);
    Child rsterm(kRsterm, {"--line", "loop", "--read-only", "--exit-after", "1500", "--socket",
                           address},
                 {});
    const int one = connect_client(address);
    const int two = connect_client(address);
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    usleep(200 * 1000);  // both taken in before the first byte
    ASSERT_EQ(write(one, "from one;", 9), 9);
    EXPECT_EQ(read_until(two, "from one;"), "from one;");
    ASSERT_EQ(write(two, "from two.", 9), 9);
    EXPECT_EQ(read_until(one, "from one;from two."), "from one;from two.");
    EXPECT_EQ(read_until(two, "from two."), "from two.");
    close(one);
    close(two);
    Outcome o = rsterm.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "from one;from two.");
    EXPECT_NE(o.err.find("joined the line"), std::string::npos) << o.err;
  }
  Outcome bad = run(kRsterm, {"--line", "loop", "--socket", "udp:9"}, {});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("'udp:9': give unix:PATH or tcp:PORT"), std::string::npos) << bad.err;
}

// The far end's view of a pty whose slave rsterm uses: each byte as it arrives, with the time.
struct Arrival {
  char byte;
  Clock::time_point at;
};

std::vector<Arrival> read_arrivals(int fd, size_t count, std::chrono::milliseconds limit) {
  std::vector<Arrival> arrivals;
  const auto deadline = Clock::now() + limit;
  while (arrivals.size() < count && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    const Clock::time_point now = Clock::now();
    for (ssize_t i = 0; i < n; ++i) arrivals.push_back({buffer[i], now});
  }
  return arrivals;
}

// The pauses between bytes sent, measured at the far end: the character delay after every
// byte, the line delay after a line end as well (LF, or CR alone), each within 20 %.
TEST(RstermRig, DelaysSpaceTheBytesAtTheFarEnd) {
  struct Case {
    std::string args;
    std::string typed;
    std::vector<int> pauses_ms;  // before each byte after the first
  };
  const Case cases[] = {
      {"--char-delay 250", "abcd", {250, 250, 250}},
      {"--line-delay 300", "ab\ncd\r", {0, 0, 300, 0, 0}},
      {"--char-delay 150 --line-delay 200 --enter crlf", "a\rb", {150, 150, 350}},
  };
  for (const Case& c : cases) {
    PtyMaster far_end;
    ASSERT_GE(far_end.fd(), 0);
    Child rsterm("/bin/sh",
                 {"-c", "printf " + printf_arg(c.typed) + " | " + kRsterm + " --line " +
                            far_end.slave_path() + " " + c.args},
                 {});
    const std::vector<Arrival> got =
        read_arrivals(far_end.fd(), c.pauses_ms.size() + 1, kChildLimit);
    ASSERT_EQ(got.size(), c.pauses_ms.size() + 1) << c.args;
    for (size_t i = 1; i < got.size(); ++i) {
      const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
                             got[i].at - got[i - 1].at)
                             .count();
      const int wanted = c.pauses_ms[i - 1];
      // A byte without a pause before it follows at once (a byte's time at 9600 baud is 1 ms).
      const int slack = wanted == 0 ? 40 : wanted / 5;
      EXPECT_GE(pause, wanted - slack) << c.args << ", byte " << i;
      EXPECT_LE(pause, wanted + slack) << c.args << ", byte " << i;
    }
    EXPECT_EQ(rsterm.finish().status, 0) << c.args;
  }
}

// In hex view, a silence of the gap starts a new line, with the time at its start when
// timestamps are on; shorter silences do not.
TEST(RstermRig, GapInHexViewStartsANewLineAfterASilence) {
  struct Case {
    std::string args;
    int lines;
  };
  const Case cases[] = {
      {"--hex --gap 150", 2}, {"--hex --timestamps --gap 150", 2}, {"--hex --gap 1500", 1}};
  for (const Case& c : cases) {
    PtyMaster far_end;
    ASSERT_GE(far_end.fd(), 0);
    std::vector<std::string> args = {"--line", far_end.slave_path()};
    for (size_t at = 0, next; at < c.args.size(); at = next + 1) {
      next = c.args.find(' ', at);
      if (next == std::string::npos) next = c.args.size();
      args.push_back(c.args.substr(at, next - at));
    }
    Child rsterm(kRsterm, args, {}, Input::kHeldOpen);
    ASSERT_TRUE(rsterm.await_err_line("rsterm: connected", kChildLimit).has_value());
    ASSERT_EQ(write(far_end.fd(), "AB", 2), 2);
    usleep(600 * 1000);
    ASSERT_EQ(write(far_end.fd(), "CD", 2), 2);
    usleep(300 * 1000);
    rsterm.close_input();
    Outcome o = rsterm.finish();
    EXPECT_EQ(o.status, 0) << c.args << ": " << o.err;
    const bool stamped = c.args.find("--timestamps") != std::string::npos;
    const std::string first = stamped ? "] 41 42 " : "41 42 ";
    const std::string second = stamped ? "] 43 44 " : "43 44 ";
    if (c.lines == 2) {
      EXPECT_NE(o.out.find(first + "\r\n" + (stamped ? "[" : "")), std::string::npos)
          << c.args << ": " << o.out;
      EXPECT_NE(o.out.find(second), std::string::npos) << c.args << ": " << o.out;
    } else {
      EXPECT_EQ(o.out, "41 42 43 44 ") << c.args;
    }
  }
}

// On the loopback plug a script hears what it sends: each expect looks only at what came
// after the one before was met, so "12", which came before the second "ab", is not met.
TEST(RstermRig, ExpectLooksOnlyAtWhatCameAfterTheLastOneMet) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string script =
      dir.write("loop.rst", "send \"ab12ab\"\nexpect \"ab\"\nexpect \"ab\" 2\nexpect \"12\" 2\n");
  Outcome o = run(kRsterm, {"--line", "loop", "--script", script}, {{"RS232C_CLOCK_SCALE", "20"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find(script + ":4: expected \"12\", not received within 2 s"), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("the last 6 bytes received: 61 62 31 32 61 62 \"ab12ab\""),
            std::string::npos)
      << o.err;
}

// unitsim --cr on a pty for the scripts.
class RstermScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    unit_ = std::make_unique<Child>(UNITSIM_PATH, std::vector<std::string>{"pty", "--cr"},
                                    Environment{});
    std::optional<std::string> path = unit_->await_err_line("unitsim: serving ", kChildLimit);
    ASSERT_TRUE(path.has_value()) << "unitsim printed no pty path";
    path_ = *path;
  }
  void TearDown() override {
    if (unit_) unit_->signal(SIGTERM);
  }
  Outcome run_script(const std::string& text, const Environment& env = {}) {
    const std::string script = dir_.write("check.rst", text);
    return run(kRsterm, {"--line", path_, "--script", script}, env);
  }

  TempDir dir_;
  std::unique_ptr<Child> unit_;
  std::string path_;
};

TEST_F(RstermScript, DialogueWhoseEveryExpectIsMetEndsWithStatusZero) {
  Outcome o = run_script(
      "# a unit dialogue\n"
      "log \"checking the unit\"\n"
      "send \"GS 0\\r\"\n"
      "  expect \"87!>\" 5\n"
      "sleep 50\n"
      "dtr off\n"
      "dtr on\n"
      "rts on\n"
      "break\n"
      "send \"\\x4E\\r\"\n"
      "expect \"64!>\"\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("checking the unit\n"), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("120 340 87!>"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("95 210 64!>"), std::string::npos) << o.out;
}

// The bound runs on the machine's clock: ten seconds pass in about half a second at 20 times.
TEST_F(RstermScript, ExpectThatRunsOutEndsAtOnceWithTheMessageAndWhatCame) {
  const auto start = Clock::now();
  Outcome o = run_script("send \"GS 0\\r\"\nexpect \"87!>\"\nexpect \"never\"\nsend \"N\\r\"\n",
                         {{"RS232C_CLOCK_SCALE", "20"}});
  const auto took = Clock::now() - start;
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("rsterm: " + dir_.path() +
                       "/check.rst:3: expected \"never\", not received within 10 s\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("received: 47 53 20 30 0D 31 32 30 20 33 34 30 20 38 37 21 3E "
                       "\"GS 0.120 340 87!>\""),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.out.find("95 210"), std::string::npos) << "the script went on";
  EXPECT_LT(took, 5s);
}

TEST_F(RstermScript, BadLineIsRefusedBeforeTheLineIsOpenedNamingFileAndLine) {
  struct Case {
    std::string script;
    std::string message;
  };
  const Case cases[] = {
      {"send \"a\"\nsned \"b\"\n", "check.rst:2: no command 'sned'"},
      {"\n\nsend \"a\n", "check.rst:3: send takes a closing double quote"},
      {"send \"\\q\"\n", "check.rst:1: send takes an escape of"},
      {"expect \"a\" 0\n", "check.rst:1: expect takes its bound in whole seconds"},
      {"sleep soon\n", "check.rst:1: sleep takes milliseconds"},
      {"dtr maybe\n", "check.rst:1: dtr takes on or off"},
      {"break now\n", "check.rst:1: 'now' after the break command"},
  };
  for (const Case& c : cases) {
    const std::string script = dir_.write("check.rst", c.script);
    const std::string trace = dir_.path() + "/line.trace";
    Outcome o = run(kRsterm, {"--line", path_, "--script", script}, {{"RS232C_TRACE", trace}});
    EXPECT_EQ(o.status, 1) << c.message;
    EXPECT_NE(o.err.find("rsterm: " + dir_.path() + "/" + c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("connected"), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(trace)) << "the line was opened: " << c.message;
  }
  Outcome missing = run(kRsterm, {"--line", path_, "--script", dir_.path() + "/none.rst"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot read the script " + dir_.path() + "/none.rst"),
            std::string::npos)
      << missing.err;
}

}  // namespace
}  // namespace e2e
