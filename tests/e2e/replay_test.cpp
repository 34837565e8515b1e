// A unit recorded once and replayed by `unitsim --replay` and the `sim:replay=` line: recorded
// with the real umockdev (from a client on one thread) and with RS232C_TRACE, replayed to
// qsample1 over a pty, over RFC 2217 and in-process, with the output of the live run; a
// program that sends something else, the recorded gaps, umockdev-run of a recording, and
// malformed files.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/files.h"
#include "tests/e2e/expected.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kResults = kBanner + result_line("120", "340", "87") +
                             result_line("95", "210", "64") + result_line("300", "45", "92") +
                             "\r\n";

class Replay : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
  }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
    return file(name);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // qsample1 with `args` against `unitsim UNITSIM_ARGS pty`: its outcome and unitsim's.
  static Outcome qsample1_on_pty(const std::vector<std::string>& unitsim_args,
                                 const std::vector<std::string>& args, Outcome* unit_end,
                                 const Environment& env = {}) {
    std::vector<std::string> all = unitsim_args;
    all.push_back("pty");
    Child unit(UNITSIM_PATH, all, {});
    const std::optional<std::string> path = unit.await_err_line("unitsim: serving ", kChildLimit);
    if (!path) {
      *unit_end = unit.finish(1s);
      return {};
    }
    Environment with_line = env;
    with_line["RS232C_LINE"] = *path;
    Outcome o = run(QSAMPLE1_PATH, args, with_line);
    unit.signal(SIGTERM);
    *unit_end = unit.finish();
    return o;
  }

  // qsample1 against `unitsim --replay FILE listen:0 --rfc2217` (or plain TCP).
  static Outcome qsample1_over_rfc2217(const std::string& recording, const Environment& env = {},
                                       bool rfc2217 = true) {
    std::vector<std::string> args = {"--replay", recording, "listen:0"};
    if (rfc2217) args.push_back("--rfc2217");
    Child unit(UNITSIM_PATH, args, {});
    const auto port = unit.await_err_line("unitsim: listening on 127.0.0.1:", kChildLimit);
    if (!port) return {};
    Environment with_line = env;
    with_line["RS232C_LINE"] = (rfc2217 ? "rfc2217:127.0.0.1:" : "tcp:127.0.0.1:") + *port;
    Outcome o = run(QSAMPLE1_PATH, {}, with_line);
    unit.signal(SIGTERM);
    unit.finish();
    return o;
  }

  e2e::TempDir temp_;
  std::string dir_ = temp_.path();
};

// "HH:MM:SS.uuuuuu " of a time of day.
std::string stamp(std::chrono::microseconds at) {
  char time[32];
  const long long us = at.count();
  std::snprintf(time, sizeof time, "%02lld:%02lld:%02lld.%06lld ", us / 3600000000,
                us / 60000000 % 60, us / 1000000 % 60, us % 1000000);
  return time;
}

// A trace of the given events, one after another `step` apart: "TX text" and "RX text" for
// bytes (10 us apart within one event), anything else as an event's text as it stands.
std::string trace_of(const std::vector<std::string>& events, std::chrono::microseconds step) {
  std::string text;
  std::chrono::microseconds at = 10h;
  for (const std::string& event : events) {
    const bool bytes = (event.starts_with("TX ") || event.starts_with("RX ")) &&
                       event.find('=') == std::string::npos && !event.starts_with("TX format");
    if (!bytes) {
      text += stamp(at) + event + "\n";
    } else {
      std::chrono::microseconds byte_at = at;
      for (char c : event.substr(3)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(c));
        text += stamp(byte_at) + event.substr(0, 2) + " " + hex + "\n";
        byte_at += std::chrono::microseconds(10);
      }
    }
    at += step;
  }
  return text;
}

// The time of a trace event in seconds of the day, and whether it is a byte of `direction`.
bool byte_event(const std::string& line, const char* direction, double* seconds) {
  if (line.size() < 21 || line.compare(16, 3, std::string(direction) + " ") != 0 ||
      !std::isxdigit(static_cast<unsigned char>(line[19])) ||
      !std::isxdigit(static_cast<unsigned char>(line[20])) ||
      (line.size() > 21 && line[21] != ' ')) {
    return false;
  }
  *seconds = std::stoi(line.substr(0, 2)) * 3600.0 + std::stoi(line.substr(3, 2)) * 60.0 +
             std::stod(line.substr(6, 9));
  return true;
}

// The standard dialogue, as qsample1 runs it against the simulated unit.
std::vector<std::string> dialogue(const std::string& first_command = "GS 0") {
  return {"TX format 9600 8N1",
          "TX RTS=1 DTR=1",
          "TX " + first_command + "\r\n",
          "RX GS 0\r\n120 340 87!>",
          "TX N\r\n",
          "RX N\r\n95 210 64!>",
          "TX N\r\n",
          "RX N\r\n300 45 92!>",
          "TX N\r\n",
          "RX N\r\n%>",
          "TX E\r\n",
          "RX E\r\n!>"};
}

// The environment of a program under umockdev's preload library, which a sanitizer's runtime
// would otherwise refuse to follow.
Environment preload_env(Environment env) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  return env;
}

// The standard dialogue from a client that reads and writes its line on one thread, for
// umockdev-record: its preload library records each read and write after the call returns,
// with no guard between threads, so a program whose line reads on a thread of its own while
// its CPU thread writes (qsample1) can have an answer recorded ahead of its command, or two
// records run into one line, on a loaded host.
constexpr const char* kOneThreadClient =
    "import os, sys, tty\n"
    "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
    "tty.setraw(fd)\n"
    "for command in (b'GS 0\\r\\n', b'N\\r\\n', b'N\\r\\n', b'N\\r\\n', b'E\\r\\n'):\n"
    "    os.write(fd, command)\n"
    "    answer = b''\n"
    "    while not answer.endswith(b'>'):\n"
    "        answer += os.read(fd, 256)\n";

// ThreadSanitizer reports umockdev's unguarded state as a race between qsample1's line reader
// and its CPU thread, so under that sanitizer umockdev-run does not serve qsample1.
TEST_F(Replay, UmockdevRecordingReplaysAsTheLiveRunOnEveryTransport) {
  RS_REQUIRE_PEER(peers::have_program("/usr/bin/umockdev-record"), "umockdev");
  RS_REQUIRE_PEER(peers::have_program("/usr/bin/python3"), "python3");
#ifdef RS_THREAD_SANITIZED
  constexpr bool kUmockdevRuns = false;
#else
  constexpr bool kUmockdevRuns = true;
#endif
  const std::string script = file("s.script");
  Outcome unit_end;
  const Outcome live = qsample1_on_pty({}, {}, &unit_end);
  ASSERT_EQ(live.status, 0) << live.err;
  ASSERT_EQ(live.out, kResults);
  {
    Child unit(UNITSIM_PATH, {"pty"}, {});
    const std::optional<std::string> pty = unit.await_err_line("unitsim: serving ", kChildLimit);
    ASSERT_TRUE(pty.has_value());
    const Outcome recorded =
        run("/usr/bin/umockdev-record", {"--script", *pty + "=" + script, "--",
                                         "/usr/bin/python3", "-c", kOneThreadClient, *pty});
    unit.signal(SIGTERM);
    unit.finish();
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    ASSERT_NE(read(script).find("w "), std::string::npos) << read(script);
  }

  for (const char* machine : {"-M0", "-M1"}) {
    SCOPED_TRACE(machine);
    const Outcome o = qsample1_on_pty({"--replay", script}, {machine}, &unit_end);
    EXPECT_EQ(o.out, live.out);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(unit_end.status, 128 + SIGTERM) << unit_end.err;
    EXPECT_NE(unit_end.err.find("end of the recording; the unit is silent from now on"),
              std::string::npos)
        << unit_end.err;
  }
  for (const bool rfc2217 : {true, false}) {
    const Outcome over_network = qsample1_over_rfc2217(script, {}, rfc2217);
    EXPECT_EQ(over_network.out, live.out) << rfc2217;
    EXPECT_EQ(over_network.status, 0) << over_network.err;
  }
  const Outcome in_process = run(QSAMPLE1_PATH, {}, {{"RS232C_LINE", "sim:replay=" + script}});
  EXPECT_EQ(in_process.out, live.out);
  EXPECT_EQ(in_process.status, 0) << in_process.err;

  // umockdev's own replay serves our recording to qsample1, whose line reads on a thread.
  if (!kUmockdevRuns) return;
  const std::string device = write("ttyS9.umockdev",
                                   "P: /devices/platform/serial8250/tty/ttyS9\n"
                                   "N: ttyS9\nE: DEVNAME=/dev/ttyS9\nE: SUBSYSTEM=tty\n"
                                   "A: dev=4:73\n");
  const Outcome under_umockdev =
      run("/usr/bin/umockdev-run",
          {"-d", device, "--script", "/dev/ttyS9=" + script, "--", "/usr/bin/env",
           "RS232C_LINE=/dev/ttyS9", QSAMPLE1_PATH},
          preload_env({}));
  EXPECT_EQ(under_umockdev.out, live.out);
  EXPECT_EQ(under_umockdev.status, 0) << under_umockdev.err;
}

// A unit that answers GS 0 with an error: qsample1 clears it with C and reports it, live and
// replayed from the trace of the live run.
TEST_F(Replay, TraceOfARunReplaysAsTheLiveRunIncludingAnError) {
  const std::string trace = file("error.trace");
  const Outcome live =
      run(QSAMPLE1_PATH, {}, {{"RS232C_LINE", "sim:gs-status=%"}, {"RS232C_TRACE", trace}});
  ASSERT_EQ(live.status, 1) << live.err;
  ASSERT_NE(live.out.find("RS232C Error [GS]"), std::string::npos) << live.out;
  ASSERT_NE(read(trace).find("TX 43  'C'"), std::string::npos);

  Outcome unit_end;
  const Outcome on_pty = qsample1_on_pty({"--replay", trace}, {}, &unit_end);
  EXPECT_EQ(on_pty.out, live.out);
  EXPECT_EQ(on_pty.status, 1);
  EXPECT_EQ(unit_end.status, 128 + SIGTERM) << unit_end.err;
  const Outcome over_network = qsample1_over_rfc2217(trace);
  EXPECT_EQ(over_network.out, live.out);
  const Outcome in_process = run(QSAMPLE1_PATH, {}, {{"RS232C_LINE", "sim:replay=" + trace}});
  EXPECT_EQ(in_process.out, live.out);
}

// The unit drops CTS after its first answer and raises it again 200 ms later: the program's
// next command waits for it, and the trace of the replayed run shows both changes.
TEST_F(Replay, UnitModemLinesChangeAsRecorded) {
  std::vector<std::string> events = dialogue();
  events.insert(events.begin(), "RX CTS=1 DSR=1 CD=1 RI=0");
  events.insert(events.begin() + 5, "RX CTS=0 DSR=1 CD=1 RI=0");
  events.insert(events.begin() + 6, "RX CTS=1 DSR=1 CD=1 RI=0");
  const std::string recording = write("lines.trace", trace_of(events, 100ms));
  const std::string seen = file("seen.trace");
  for (const bool network : {false, true}) {
    SCOPED_TRACE(network ? "over RFC 2217" : "in process");
    const Environment trace = {{"RS232C_TRACE", seen}};
    const Outcome o = network ? qsample1_over_rfc2217(recording, trace)
                              : run(QSAMPLE1_PATH, {}, {{"RS232C_LINE", "sim:replay=" + recording},
                                                       {"RS232C_TRACE", seen}});
    EXPECT_EQ(o.out, kResults);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string text = read(seen);
    const std::size_t off = text.find("RX CTS=0 DSR=1 CD=1 RI=0");
    ASSERT_NE(off, std::string::npos) << text;
    EXPECT_NE(text.find("RX CTS=1 DSR=1 CD=1 RI=0", off), std::string::npos) << text;
  }
}

TEST_F(Replay, ProgramSendingSomethingElseIsReportedAndStrictEndsWithOne) {
  const std::string recording = write("gs1.trace", trace_of(dialogue("GS 1"), 1ms));
  const std::string message = "unitsim: replay '" + recording +
                              "' line 3: expected 47 53 20 31 0D 0A, received 47 53 20 30";
  {
    Child unit(UNITSIM_PATH, {"--replay", recording, "pty"}, {});
    const auto pty = unit.await_err_line("unitsim: serving ", kChildLimit);
    ASSERT_TRUE(pty.has_value());
    Child program(QSAMPLE1_PATH, {}, {{"RS232C_LINE", *pty}});
    EXPECT_TRUE(unit.await_err_line(message, kChildLimit).has_value());
    program.signal(SIGTERM);
    unit.signal(SIGTERM);
    EXPECT_EQ(unit.finish().status, 128 + SIGTERM);
  }
  Outcome strict_end;
  qsample1_on_pty({"--replay", recording, "--strict"}, {}, &strict_end);
  EXPECT_EQ(strict_end.status, 1);
  EXPECT_NE(strict_end.err.find(message), std::string::npos) << strict_end.err;

  Outcome fuzzy_end;
  const Outcome fuzzy = qsample1_on_pty({"--replay", recording, "--fuzz", "50", "--strict"}, {},
                                        &fuzzy_end);
  EXPECT_EQ(fuzzy.out, kResults);
  EXPECT_EQ(fuzzy.status, 0) << fuzzy.err;
  EXPECT_EQ(fuzzy_end.status, 128 + SIGTERM) << fuzzy_end.err;
}

// Each answer recorded 1 s after its command: at --speed 0 the whole run takes a fraction of
// the five seconds; at --speed 1 every answer comes no earlier than recorded, and (a loaded
// host allowing) not much later.
TEST_F(Replay, SpeedScalesTheRecordedGaps) {
  const std::string recording = write("slow.trace", trace_of(dialogue(), 1s));
  Outcome unit_end;
  const Clock::time_point start = Clock::now();
  const Outcome fast = qsample1_on_pty({"--replay", recording, "--speed", "0"}, {}, &unit_end);
  EXPECT_EQ(fast.out, kResults);
  EXPECT_LT(Clock::now() - start, 2500ms);

  const std::string timed = write("timed.trace", trace_of(dialogue(), 200ms));
  const std::string seen = file("seen.trace");
  const Outcome real = qsample1_on_pty({"--replay", timed}, {}, &unit_end,
                                       {{"RS232C_TRACE", seen}});
  EXPECT_EQ(real.out, kResults);
  // The gap between each command's last byte and its answer's first, in the program's trace.
  std::istringstream lines(read(seen));
  std::string line;
  double last_tx = -1;
  int gaps = 0;
  while (std::getline(lines, line)) {
    double seconds = 0;
    if (byte_event(line, "TX", &seconds)) {
      last_tx = seconds;
    } else if (byte_event(line, "RX", &seconds) && last_tx >= 0) {
      const double gap = seconds - last_tx;
      EXPECT_GE(gap, 0.195) << line;
      EXPECT_LT(gap, 0.400) << line;
      last_tx = -1;
      ++gaps;
    }
  }
  EXPECT_EQ(gaps, 5);
}

TEST_F(Replay, MalformedFileIsRefusedBeforeAnythingIsServed) {
  struct {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"op.script", "w 0 GS 0^M^J\nz 0 x\n", ":2: unknown operation 'z'"},
      {"event.trace", "10:00:00.000000 TX 47  'G'\nnot an event\n", ":2: not an event of a trace"},
      {"escape.script", "w 0 GS 0^M^J\nr 5 GS 0^\n", ":2: escape '^' cut short"},
      {"empty.script", "", ":1: nothing recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.text);
    const Outcome o = run(UNITSIM_PATH, {"--replay", path, "pty"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("unitsim: replay " + path + c.message, 0), 0u) << o.err;
    EXPECT_EQ(o.err.find("serving"), std::string::npos);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    const Outcome in_process = run(QSAMPLE1_PATH, {}, {{"RS232C_LINE", "sim:replay=" + path}});
    EXPECT_EQ(in_process.status, 1);
    EXPECT_NE(in_process.err.find(path + c.message), std::string::npos) << in_process.err;
  }
}

}  // namespace
}  // namespace e2e
