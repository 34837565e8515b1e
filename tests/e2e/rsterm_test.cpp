// rsterm as a process: usage and refused options, piped input sent with Enter mapped and its
// end ending the session, and sessions in a tmux pane: on the loopback line (typing, the menu,
// DTR and RTS, hex view) and over a pty to a unitsim process, also one that dies; the terminal
// is left as found.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/files.h"
#include "tests/e2e/process.h"
#include "tests/e2e/trace.h"
#include "tests/e2e/peers.h"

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
                              "Ctrl-T", "@             end the session", "--map LIST",
                              "--char-delay MS", "--line-delay MS", "--gap MS", "--script FILE",
                              "75, 150, 300, 600", "its bytes are data", "cannot be stopped"}) {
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
      {{"--prefix", "12"}, "'--prefix'"},  {{"--map", "ICRNL,ICRLF"}, "'--map'"},
      {{"--map", "ICRNL,"}, "'--map'"},    {{"--char-delay", "-5"}, "'--char-delay'"},
      {{"--line-delay", "60001"}, "'--line-delay'"}, {{"--gap", "0"}, "'--gap'"},
      {{"--script"}, "'--script'"},        {{"-M1", "-B230400"}, "'-B230400'"},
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
// from the one positional argument. On the loop the bytes come back and are shown (LF as CR LF
// on request) before the session ends.
TEST(Rsterm, PipedInputIsSentWithEnterMappedAndItsEndEndsTheSession) {
  struct Case {
    std::string args;
    const char* line_env;
    std::string sent;
    std::string shown;  // what came back on the loop, as shown
  };
  const Case cases[] = {
      {"--line loop", "/nonexistent/tty", "GS 0\rN\n", "GS 0\rN\n"},
      {"--line=loop --enter lf", "/nonexistent/tty", "GS 0\nN\n", "GS 0\nN\n"},
      {"--enter crlf --lf-crlf loop", nullptr, "GS 0\r\nN\n", "GS 0\r\r\nN\r\n"},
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
    EXPECT_EQ(o.out, c.shown) << c.args;
  }
  std::filesystem::remove_all(dir);
}

// rsterm in a pane of a private tmux server, with the pane's terminal settings recorded
// before and after the run and the exit status kept; the server is killed at the end.
class Pane {
 public:
  static constexpr const char* kTmux = "/usr/bin/tmux";

  Pane() : dir_(temp_dir()) {}
  ~Pane() {
    tmux({"kill-server"});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts `command` (a shell command line) in the pane.
  bool start(const std::string& command) {
    if (dir_.empty()) return false;
    {
      std::ofstream script(dir_ + "/session.sh");
      script << "stty -a > " << dir_ << "/before\n"
             << command << "\n"
             << "echo $? > " << dir_ << "/status.tmp && mv " << dir_ << "/status.tmp " << dir_
             << "/status\n"
             << "stty -a > " << dir_ << "/after.tmp && mv " << dir_ << "/after.tmp " << dir_
             << "/after\n"
             << "sleep 60\n";
    }
    return tmux({"new-session", "-d", "-s", "rsterm", "-x", "160", "-y", "40",
                 "sh " + dir_ + "/session.sh"})
               .status == 0;
  }
  Outcome tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-S", dir_ + "/tmux.sock"});
    return run(kTmux, args);
  }
  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "rsterm"}).out; }
  // Polls the pane until its text holds `wanted` (`times` times over), for at most kChildLimit.
  bool await_screen(const std::string& wanted, size_t times = 1) const {
    auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = screen();
      size_t found = 0;
      for (size_t at = text.find(wanted); at != std::string::npos;
           at = text.find(wanted, at + 1)) {
        ++found;
      }
      if (found >= times) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  // Text typed as it is, and keys by tmux name ("Enter", "C-t").
  void type(const std::string& text) { tmux({"send-keys", "-t", "rsterm", "-l", text}); }
  void key(const std::string& name) { tmux({"send-keys", "-t", "rsterm", name}); }
  // Waits for the run's end; its exit status ("0\n"), or "" when it did not end.
  std::string await_status() const {
    auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    while (!std::filesystem::exists(dir_ + "/after") &&
           std::chrono::steady_clock::now() < deadline) {
      usleep(50 * 1000);
    }
    return std::filesystem::exists(dir_ + "/after") ? read_file(dir_ + "/status") : "";
  }
  bool terminal_as_found() const {
    return read_file(dir_ + "/after") == read_file(dir_ + "/before");
  }
  const std::string& dir() const { return dir_; }
  // The pane terminal's settings now, as `stty -a` shows them.
  std::string settings() const {
    std::string tty = tmux({"display-message", "-p", "-t", "rsterm", "#{pane_tty}"}).out;
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    return run("/bin/stty", {"-F", tty, "-a"}).out;
  }
  std::string settings_found() const { return read_file(dir_ + "/before"); }
  // Polls until `done` holds, for at most kChildLimit.
  template <typename Done>
  static bool await(Done done) {
    auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      usleep(20 * 1000);
    }
    return true;
  }

 private:
  std::string dir_;
};

TEST(Rsterm, SessionOnLoopEchoesTypingAndRestoresTheTerminal) {
  RS_REQUIRE_PEER(peers::have_program(Pane::kTmux), "tmux");
  Pane pane;
  ASSERT_TRUE(pane.start("env -u RS232C_TRACE RS232C_LINE=loop " + kRsterm));
  ASSERT_TRUE(pane.await_screen("rsterm: connected to loop at 9600 8N1")) << pane.screen();

  pane.type("hello loop");
  EXPECT_TRUE(pane.await_screen("hello loop")) << pane.screen();

  pane.type("@");
  ASSERT_EQ(pane.await_status(), "0\n") << "rsterm did not end on @";
  EXPECT_TRUE(pane.terminal_as_found());
}

// The menu on the loopback plug, where RTS comes back as CTS and DTR as DSR and CD: the
// switches show in the modem lines, output waits while CTS is off without holding the keys
// up, and timestamps, hex view, a literal "@", break and the log work as listed.
TEST(Rsterm, MenuSwitchesLinesShowsThemAndKeepsTheSessionLive) {
  RS_REQUIRE_PEER(peers::have_program(Pane::kTmux), "tmux");
  Pane pane;
  const std::string log = pane.dir() + "/session.log";
  ASSERT_TRUE(pane.start("env -u RS232C_TRACE " + kRsterm + " -M1 --line loop --log " + log));
  ASSERT_TRUE(pane.await_screen("connected to loop at 9600 8N1 (IBM PC)")) << pane.screen();

  pane.key("C-t");
  pane.type("?");
  EXPECT_TRUE(pane.await_screen("q quit, @ send @, b break")) << pane.screen();
  pane.key("C-t");
  pane.type("m");
  EXPECT_TRUE(pane.await_screen("CTS on, DSR on, CD on")) << pane.screen();
  pane.key("C-t");
  pane.type("d");
  pane.key("C-t");
  pane.type("m");
  EXPECT_TRUE(pane.await_screen("CTS on, DSR off, CD off, RI off; DTR off, RTS on"))
      << pane.screen();

  pane.key("C-t");
  pane.type("r");
  EXPECT_TRUE(pane.await_screen("RTS off")) << pane.screen();
  pane.type("held");
  pane.key("C-t");
  pane.type("i");
  EXPECT_TRUE(pane.await_screen("4 waiting to be sent")) << pane.screen();
  EXPECT_EQ(pane.screen().find("held"), std::string::npos) << "sent while CTS was off";
  pane.key("C-t");
  pane.type("r");
  EXPECT_TRUE(pane.await_screen("held")) << pane.screen();

  pane.key("C-t");
  pane.type("t");
  EXPECT_TRUE(pane.await_screen("timestamps on")) << pane.screen();
  pane.type("z");
  EXPECT_TRUE(pane.await_screen("] z")) << pane.screen();
  pane.key("C-t");
  pane.type("t");
  pane.key("C-t");
  pane.type("h");
  EXPECT_TRUE(pane.await_screen("hex view on")) << pane.screen();
  pane.type("A");
  pane.key("C-t");
  pane.type("@");
  EXPECT_TRUE(pane.await_screen("41 40")) << pane.screen();
  pane.key("C-t");
  pane.type("b");
  EXPECT_TRUE(pane.await_screen("break sent")) << pane.screen();

  pane.type("@");
  ASSERT_EQ(pane.await_status(), "0\n") << pane.screen();
  EXPECT_TRUE(pane.terminal_as_found());
  EXPECT_EQ(read_file(log), "heldzA@");
}

// A person at a unit: unitsim --cr on a pty, rsterm given the pty as its one argument. Enter
// sends CR, the unit answers; Ctrl-T q ends the session.
TEST(Rsterm, TypedCommandReachesAUnitOnAPtyAndTheMenuQuits) {
  RS_REQUIRE_PEER(peers::have_program(Pane::kTmux), "tmux");
  Child unit(UNITSIM_PATH, {"pty", "--cr"}, {});
  std::optional<std::string> path = unit.await_err_line("unitsim: serving ", kChildLimit);
  ASSERT_TRUE(path.has_value()) << "unitsim printed no pty path";

  Pane pane;
  ASSERT_TRUE(pane.start("env -u RS232C_TRACE -u RS232C_LINE " + kRsterm + " " + *path));
  ASSERT_TRUE(pane.await_screen("connected to " + *path)) << pane.screen();
  pane.type("GS 0");
  pane.key("Enter");
  EXPECT_TRUE(pane.await_screen("120 340 87!>")) << pane.screen();
  pane.type("N");
  pane.key("Enter");
  EXPECT_TRUE(pane.await_screen("95 210 64!>")) << pane.screen();

  pane.key("C-t");
  pane.type("q");
  ASSERT_EQ(pane.await_status(), "0\n") << pane.screen();
  EXPECT_TRUE(pane.terminal_as_found());
  unit.signal(SIGTERM);
  EXPECT_EQ(unit.finish().status, 0);
}

// The state letter of a process (R, S, T for stopped...), or 0 when it is gone.
char process_state(std::string pid) {
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  const std::string stat = read_file("/proc/" + pid + "/stat");
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// Stopped by SIGTSTP, rsterm leaves the terminal as it found it; continued (fg), it is raw
// again and the session goes on; ended by SIGQUIT, the terminal is put back and the status
// names the signal. The shell runs it as a job of its own: the kernel stops no process of a
// group without a parent in the session (the pane's shell alone).
TEST(Rsterm, TerminalIsPutBackAroundAStopAndOnSigquit) {
  RS_REQUIRE_PEER(peers::have_program(Pane::kTmux), "tmux");
  Pane pane;
  const std::string pid_file = pane.dir() + "/pid";
  const std::string go_file = pane.dir() + "/go";
  ASSERT_TRUE(pane.start("set -m\nenv -u RS232C_TRACE sh -c 'echo $$ > " + pid_file +
                         ".tmp && mv " + pid_file + ".tmp " + pid_file + " && exec " + kRsterm +
                         " --line loop'\nwhile [ ! -e " + go_file +
                         " ]; do sleep 0.05; done\nfg > /dev/null"));
  ASSERT_TRUE(pane.await_screen("rsterm: connected to loop")) << pane.screen();
  const std::string pid_text = read_file(pid_file);
  const pid_t pid = std::stoi(pid_text);
  const std::string raw = pane.settings();
  ASSERT_NE(raw, pane.settings_found()) << "rsterm did not make the terminal raw";
  EXPECT_NE(raw.find("-echo "), std::string::npos) << raw;

  kill(pid, SIGTSTP);
  EXPECT_TRUE(Pane::await([&] { return process_state(pid_text) == 'T'; })) << "not stopped";
  EXPECT_EQ(pane.settings(), pane.settings_found());

  std::ofstream(go_file).close();
  EXPECT_TRUE(Pane::await([&] { return pane.settings() == raw; })) << pane.settings();
  pane.type("still here");
  EXPECT_TRUE(pane.await_screen("still here")) << pane.screen();

  kill(pid, SIGQUIT);
  ASSERT_EQ(pane.await_status(), std::to_string(128 + SIGQUIT) + "\n") << pane.screen();
  EXPECT_TRUE(pane.terminal_as_found());
}

// The unit's process dies under a session with --no-reconnect: rsterm ends with one line
// naming the line, status 1, and the terminal it made raw is put back. Piped input ends so
// without the option.
TEST(Rsterm, LostLineEndsTheSessionAndRestoresTheTerminal) {
  RS_REQUIRE_PEER(peers::have_program(Pane::kTmux), "tmux");
  Child unit(UNITSIM_PATH, {"pty"}, {});
  std::optional<std::string> path = unit.await_err_line("unitsim: serving ", kChildLimit);
  ASSERT_TRUE(path.has_value()) << "unitsim printed no pty path";

  Pane pane;
  ASSERT_TRUE(pane.start("env -u RS232C_TRACE -u RS232C_LINE " + kRsterm + " --no-reconnect " +
                         *path));
  ASSERT_TRUE(pane.await_screen("connected to " + *path)) << pane.screen();
  unit.signal(SIGKILL);
  ASSERT_EQ(pane.await_status(), "1\n") << pane.screen();
  EXPECT_TRUE(pane.await_screen("rsterm: line '" + *path + "': hung up")) << pane.screen();
  EXPECT_TRUE(pane.terminal_as_found());

  Child other_unit(UNITSIM_PATH, {"pty"}, {});
  path = other_unit.await_err_line("unitsim: serving ", kChildLimit);
  ASSERT_TRUE(path.has_value()) << "unitsim printed no pty path";
  Child piped(kRsterm, {*path}, {}, Input::kHeldOpen);
  ASSERT_TRUE(piped.await_err_line("rsterm: connected", kChildLimit).has_value());
  other_unit.signal(SIGKILL);
  Outcome o = piped.finish();
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("rsterm: line '" + *path + "': hung up"), std::string::npos) << o.err;
}

// The far end goes away under a session at a terminal and comes back on the same path (socat
// with link=): rsterm says so, waits, takes the line again at its settings, and bytes pass
// both ways after; a second loss waits again until Ctrl-T q ends the wait with status 1.
TEST(Rsterm, LostLineAtATerminalIsWaitedForAndTakenAgain) {
  RS_REQUIRE_PEER(peers::have_program(Pane::kTmux), "tmux");
  constexpr const char* kSocat = "/usr/bin/socat";
  RS_REQUIRE_PEER(peers::have_program(kSocat), "socat");
  Pane pane;
  const std::string a = pane.dir() + "/a";
  const std::string b = pane.dir() + "/b";
  auto start_far_end = [&] {
    auto socat = std::make_unique<Child>(
        kSocat, std::vector<std::string>{"pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b},
        Environment{});
    EXPECT_TRUE(Pane::await([&] {
      return std::filesystem::exists(a) && std::filesystem::exists(b);
    })) << "socat made no pty pair";
    return socat;
  };
  auto say_from_far_end = [&](const std::string& text) {
    const int fd = open(b.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  };
  auto stop_far_end = [&](std::unique_ptr<Child>& socat) {
    socat->signal(SIGTERM);
    socat->finish();
    socat.reset();
    EXPECT_TRUE(Pane::await([&] { return !std::filesystem::exists(a); }));
  };

  std::unique_ptr<Child> socat = start_far_end();
  ASSERT_TRUE(pane.start("env -u RS232C_TRACE " + kRsterm + " -B19200 --line " + a));
  ASSERT_TRUE(pane.await_screen("connected to " + a)) << pane.screen();
  say_from_far_end("before\r\n");
  EXPECT_TRUE(pane.await_screen("before")) << pane.screen();

  stop_far_end(socat);
  EXPECT_TRUE(pane.await_screen("; waiting for it to come back (Ctrl-T q ends the wait)"))
      << pane.screen();
  socat = start_far_end();
  EXPECT_TRUE(pane.await_screen("[rsterm] line '" + a + "' is back at 19200 8N1")) << pane.screen();
  say_from_far_end("after\r\n");
  EXPECT_TRUE(pane.await_screen("after")) << pane.screen();
  EXPECT_NE(run("/bin/stty", {"-F", a, "-a"}).out.find("speed 19200 baud"), std::string::npos);

  stop_far_end(socat);
  EXPECT_TRUE(pane.await_screen("waiting for it to come back", 2)) << pane.screen();
  pane.key("C-t");
  pane.type("q");
  ASSERT_EQ(pane.await_status(), "1\n") << pane.screen();
  EXPECT_TRUE(pane.terminal_as_found());
}

// Ctrl-T s on a line: a text that is no setting and Escape keep what there is; Enter opens
// the port again at the new settings, which Ctrl-T i then shows; `changed` runs then. Returns
// when the session has ended.
template <typename Changed>
void change_settings_in_session(const std::string& line, Changed changed) {
  Pane pane;
  ASSERT_TRUE(pane.start("env -u RS232C_TRACE " + kRsterm + " --line " + line));
  ASSERT_TRUE(pane.await_screen("connected to " + line + " at 9600 8N1")) << pane.screen();
  pane.key("C-t");
  pane.type("s");
  EXPECT_TRUE(pane.await_screen("[rsterm] new settings, as 19200 8E1")) << pane.screen();
  pane.type("19200 7X2");
  pane.key("Enter");
  EXPECT_TRUE(pane.await_screen("'19200 7X2': give any of a rate")) << pane.screen();
  pane.key("C-t");
  pane.type("s");
  pane.type("300");
  pane.key("Escape");
  EXPECT_TRUE(pane.await_screen("settings kept at 9600 8N1")) << pane.screen();
  pane.key("C-t");
  pane.type("s");
  pane.type("19200 7E2");
  pane.key("Enter");
  ASSERT_TRUE(pane.await_screen("[rsterm] settings now 19200 7E2")) << pane.screen();
  changed();
  pane.key("C-t");
  pane.type("i");
  EXPECT_TRUE(pane.await_screen(line + " at 19200 7E2, PC-9801")) << pane.screen();
  pane.type("@");
  ASSERT_EQ(pane.await_status(), "0\n") << pane.screen();
  EXPECT_TRUE(pane.terminal_as_found());
}

// On a pty the new rate and stop bits reach its termios (a Linux pty keeps 8 bits without
// parity whatever it is given); pySerial's RFC 2217 server records the whole frame.
TEST(Rsterm, SettingsChangedInTheSessionReachTheLine) {
  RS_REQUIRE_PEER(peers::have_program(Pane::kTmux), "tmux");
  PtyMaster far_end;
  ASSERT_GE(far_end.fd(), 0);
  const std::string slave = far_end.slave_path();
  change_settings_in_session(slave, [&] {
    const std::string termios = run("/bin/stty", {"-F", slave, "-a"}).out;
    for (const char* flag : {"speed 19200 baud", " cstopb"}) {
      EXPECT_NE(termios.find(flag), std::string::npos) << flag << " in " << termios;
    }
  });

  RS_REQUIRE_PEER(peers::have_python_module("serial.rfc2217"), "python3-serial");
  char pattern[] = "/tmp/rsterm-rfc2217-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  Child server("/usr/bin/python3", {PYSERIAL_PEER_PATH, "serve", "--record", dir + "/settings"},
               {});
  const auto port = server.await_err_line("pyserial: listening on ", kChildLimit);
  ASSERT_TRUE(port.has_value()) << "the server did not start";
  change_settings_in_session("rfc2217:127.0.0.1:" + *port, [] {});
  EXPECT_TRUE(Pane::await([&] { return !read_file(dir + "/settings").empty(); }));
  EXPECT_EQ(read_file(dir + "/settings").rfind("baudrate=19200 bytesize=7 parity=E stopbits=2", 0),
            0u)
      << read_file(dir + "/settings");
  std::filesystem::remove_all(dir);
}

// Ctrl-T f and g over a pty pair to rsxfer on the other end: the file sent and the file
// received equal their sources, and the session goes on; flow control refuses a transfer.
TEST(Rsterm, FilesSentAndReceivedFromInsideTheSessionArriveWhole) {
  RS_REQUIRE_PEER(peers::have_program(Pane::kTmux), "tmux");
  constexpr const char* kSocat = "/usr/bin/socat";
  RS_REQUIRE_PEER(peers::have_program(kSocat), "socat");
  Pane pane;
  const std::string a = pane.dir() + "/a";
  const std::string b = pane.dir() + "/b";
  Child socat(kSocat, {"pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, {});
  ASSERT_TRUE(Pane::await([&] {
    return std::filesystem::exists(a) && std::filesystem::exists(b);
  })) << "socat made no pty pair";
  std::string source;
  for (int i = 0; i < 3000; ++i) source += static_cast<char>((i * 7 + i / 256) & 0xFF);
  const std::string sent = pane.dir() + "/sent.bin";
  std::ofstream(sent, std::ios::binary) << source;

  ASSERT_TRUE(pane.start("cd " + pane.dir() + " && env -u RS232C_TRACE " + kRsterm +
                         " --line " + a));
  ASSERT_TRUE(pane.await_screen("connected to " + a)) << pane.screen();

  const std::string arrived = pane.dir() + "/arrived.bin";
  Child receiver(RSXFER_PATH, {"recv", arrived}, {{"RS232C_LINE", b}});
  usleep(200 * 1000);
  pane.key("C-t");
  pane.type("f");
  EXPECT_TRUE(pane.await_screen("file to send")) << pane.screen();
  pane.type("sent.bin");
  pane.key("Enter");
  EXPECT_TRUE(pane.await_screen("[rsterm] sent sent.bin")) << pane.screen();
  EXPECT_EQ(receiver.finish().status, 0);
  EXPECT_EQ(read_file(arrived), source);

  pane.key("C-t");
  pane.type("g");
  pane.type("back.bin");
  pane.key("Enter");
  Child sender(RSXFER_PATH, {"send", sent}, {{"RS232C_LINE", b}});
  EXPECT_TRUE(pane.await_screen("[rsterm] received back.bin")) << pane.screen();
  EXPECT_EQ(sender.finish().status, 0);
  EXPECT_EQ(read_file(pane.dir() + "/back.bin"), source);
  for (const auto& entry : std::filesystem::directory_iterator(pane.dir())) {
    EXPECT_EQ(entry.path().filename().string().find(".rsterm-"), std::string::npos)
        << "left behind: " << entry.path();
  }

  pane.type("@");
  ASSERT_EQ(pane.await_status(), "0\n") << pane.screen();
}

// A receive from inside the session that an ending signal stops leaves no temporary file.
TEST(Rsterm, AReceiveEndedBySigtermLeavesNoTemporaryFile) {
  RS_REQUIRE_PEER(peers::have_program(Pane::kTmux), "tmux");
  Pane pane;
  const std::string pid_file = pane.dir() + "/rsterm.pid";
  // A shell of its own that becomes rsterm, so that the pane's script still reports the end.
  ASSERT_TRUE(pane.start("cd " + pane.dir() + " && sh -c 'echo $$ > " + pid_file +
                         " && exec env -u RS232C_TRACE " + kRsterm + " --line loop'"));
  ASSERT_TRUE(pane.await_screen("connected to loop")) << pane.screen();
  pane.key("C-t");
  pane.type("g");
  pane.type("back.bin");
  pane.key("Enter");
  auto pending = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(pane.dir())) {
      if (entry.path().filename().string().find(".rsterm-") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(Pane::await(pending)) << pane.screen();
  const pid_t rsterm = static_cast<pid_t>(std::stol(read_file(pid_file)));
  ASSERT_EQ(kill(rsterm, SIGTERM), 0);
  EXPECT_NE(pane.await_status(), "") << pane.screen();
  EXPECT_FALSE(pending()) << "the temporary file was left behind";
  EXPECT_FALSE(std::filesystem::exists(pane.dir() + "/back.bin"));
}

TEST(Rsterm, FileTransferIsRefusedWithFlowControlOrFewerDataBits) {
  RS_REQUIRE_PEER(peers::have_program(Pane::kTmux), "tmux");
  struct Refusal {
    const char* option;
    const char* key;
    const char* reason;
  };
  for (const Refusal& r : {Refusal{"-X", "f", "no file transfer with XON/XOFF flow control on"},
                           Refusal{"-L7", "g", "no file transfer with 7 data bits"}}) {
    SCOPED_TRACE(r.option);
    Pane pane;
    ASSERT_TRUE(pane.start("env -u RS232C_TRACE " + kRsterm + " --line loop " + r.option));
    ASSERT_TRUE(pane.await_screen("connected to loop")) << pane.screen();
    pane.key("C-t");
    pane.type(r.key);
    EXPECT_TRUE(pane.await_screen(r.reason)) << pane.screen();
    pane.type("@");
    ASSERT_EQ(pane.await_status(), "0\n") << pane.screen();
  }
}

}  // namespace
}  // namespace e2e
