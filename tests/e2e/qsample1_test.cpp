// qsample1 run as a process against the built-in unit: standard output byte for byte, the
// exit status, and the bytes the unit received as the line trace shows them.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/files.h"
#include "tests/e2e/expected.h"
#include "tests/e2e/process.h"
#include "tests/e2e/trace.h"

namespace e2e {
namespace {

const std::string kQsample1 = QSAMPLE1_PATH;

class Qsample1 : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
  }

  // Runs qsample1 on the built-in unit with `options` and traces the line.
  Outcome run_on(const std::string& options, const std::vector<std::string>& args = {}) {
    // The options become part of the line's name: "results=12 34 56" gives "sim:results=12 34 56",
    // and an empty string gives plain "sim:".
    return run(kQsample1, args,
               {{"RS232C_LINE", "sim:" + options}, {"RS232C_TRACE", trace_path()}});
  }
  std::string trace_path() const { return dir_ + "/line.trace"; }
  // TX is seen from qsample1's side, so what it sent is what the unit received. Tests that loop
  // over cases compare the whole of it, so they rely on the trace holding the latest run alone.
  std::string unit_received() const { return read_trace(trace_path()).tx; }

  e2e::TempDir temp_;
  std::string dir_ = temp_.path();
};

TEST(TraceParser, ReadsBytesOfEitherGrouping) {
  // Covers a single byte with its character or name, and a group with or without an offset. The
  // readable column must not be taken for data, and the RTS/DTR event adds no bytes: 47 and then
  // 53 20 30 0D 0A make "GS 0" with CR LF.
  TracedBytes bytes = parse_trace(
      "12:00:00.000001 TX 47 'G'\n"
      "12:00:00.000002 RX 06 ACK\n"
      "12:00:00.000003 TX 0000: 53 20 30 0D 0A  S 0..\n"
      "12:00:00.000004 TX RTS on DTR on\n"
      "12:00:00.000005 RX 31 32 20 33 34    12 34\n");
  EXPECT_EQ(bytes.tx, "GS 0\r\n");
  // The literal is split because a hex escape takes in every hex digit that follows; joined up,
  // the 12 would become part of the escape.
  EXPECT_EQ(bytes.rx, "\x06" "12 34");
}

TEST_F(Qsample1, DefaultsTalkToTheBuiltInUnit) {
  Outcome o = run(kQsample1, {});
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.out, kBanner + result_line("120", "340", "87") + result_line("95", "210", "64") +
                       result_line("300", "45", "92") + "\r\n");
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(Qsample1, UnwritableTraceIsSaidOnceAndTheDialogueRuns) {
  // Every write to /dev/full fails with ENOSPC. Comparing the whole of standard error shows that
  // the message comes once, not once per traced byte.
  Outcome o = run(kQsample1, {}, {{"RS232C_LINE", "sim"}, {"RS232C_TRACE", "/dev/full"}});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kBanner + result_line("120", "340", "87") + result_line("95", "210", "64") +
                       result_line("300", "45", "92") + "\r\n");
  EXPECT_EQ(o.err,
            "qsample1: trace '/dev/full': cannot write: No space left on device (the trace "
            "stops here)\n");
}

// The unit echoes the first command and then says nothing more: qsample1 waits for its answer.
constexpr const char* kSilentUnit = "sim:silent-after=GS 0";

// Waits until qsample1 has sent its first command, so it is waiting on the silent unit.
bool await_first_command(const std::string& trace) {
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  // The search includes CR LF, so a command traced only in part does not count as sent.
  while (read_trace(trace).tx.find("GS 0\r\n") == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10 * 1000);
  }
  return true;
}

// A file that cannot be opened gives an empty string, not an error.
std::string file_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A time-out wrapper: what was printed (the banner) is in the file, and timeout reports that
// it ended the program.
TEST_F(Qsample1, TimeOutWrapperLeavesWhatWasPrinted) {
  const std::string out = dir_ + "/out";
  // The silent unit keeps qsample1 waiting, so the 2 seconds run out; timeout then exits with 124.
  // The shell is there for the redirection to a file.
  Outcome o = run("/bin/sh", {"-c", "timeout -s TERM 2 " + kQsample1 + " > " + out},
                  {{"RS232C_LINE", kSilentUnit}});
  EXPECT_EQ(o.status, 124) << o.err;
  EXPECT_EQ(file_text(out), kBanner);
}

// SIGINT, SIGTERM and SIGHUP flush what was printed and end the program by that signal; the
// other fatal signals end it by theirs.
TEST_F(Qsample1, EndingSignalsFlushAndEndByTheSignal) {
  struct Case {
    int signo;
    bool flushed;
  };
  // Where `flushed` is false only the ending signal is checked; whether the banner came out is
  // left open.
  const Case cases[] = {{SIGINT, true},   {SIGTERM, true},  {SIGHUP, true}, {SIGQUIT, false},
                        {SIGUSR1, false}, {SIGALRM, false}, {SIGPIPE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signo));
    // The trace of the previous case already holds "GS 0", so await_first_command would return at
    // once and the signal could arrive before the new program is ready for it.
    std::filesystem::remove(trace_path());
    Child program(kQsample1, {}, {{"RS232C_LINE", kSilentUnit}, {"RS232C_TRACE", trace_path()}});
    ASSERT_TRUE(await_first_command(trace_path()));
    program.signal(c.signo);
    Outcome o = program.finish();
    // Checks the signal and not the status, because a program that caught SIGINT and called
    // exit(130) would show the same status as one ended by SIGINT, but signal 0.
    EXPECT_EQ(o.signal, c.signo) << "status " << o.status;
    if (c.flushed) {
      EXPECT_EQ(o.out, kBanner);
    }
  }
}

// The signal set of a process from /proc: "SigIgn" or "SigCgt", as a mask with bit n-1 for
// signal n.
unsigned long long signal_mask(pid_t pid, const std::string& field) {
  std::istringstream status(file_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The rest of the line behind the colon is a tab and a hex number; stoull skips the tab. A
    // mask of 4001 has bits 0 and 14 set, signals 1 and 15. A field that is not found gives 0, the
    // same as an empty set.
    if (line.rfind(field + ":", 0) == 0) {
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
  }
  return 0;
}

// Under nohup SIGHUP is ignored from the start, and stays so; the other signals are caught.
TEST_F(Qsample1, SignalIgnoredAtStartStaysIgnored) {
  // An ignored signal stays ignored across exec, while a handler would not. exec also keeps the
  // process number, so pid() and signal() reach qsample1 and not a shell in between.
  Child program("/bin/sh", {"-c", "trap '' HUP; exec " + kQsample1},
                {{"RS232C_LINE", kSilentUnit}, {"RS232C_TRACE", trace_path()}});
  // By the first command the program has set up its signals; reading /proc sooner could show the
  // masks from before that.
  ASSERT_TRUE(await_first_command(trace_path()));
  const auto bit = [](int signo) { return 1ull << (signo - 1); };
  EXPECT_NE(signal_mask(program.pid(), "SigIgn") & bit(SIGHUP), 0u);
  const unsigned long long caught = signal_mask(program.pid(), "SigCgt");
  for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGTSTP, SIGSEGV, SIGUSR1}) {
    EXPECT_NE(caught & bit(signo), 0u) << strsignal(signo);
  }
  EXPECT_EQ(caught & bit(SIGHUP), 0u);
  program.signal(SIGTERM);
  Outcome o = program.finish();
  EXPECT_EQ(o.signal, SIGTERM);
  EXPECT_EQ(o.out, kBanner);
}

TEST_F(Qsample1, AcceptedOptionsRunTheDialogue) {
  // Among these are lower-case letters, -M given twice, and arguments such as "foo" and "-Q" that
  // must not stop the run. None of them may change the output or the bytes sent.
  const std::vector<std::vector<std::string>> cases = {
      {"-M1", "-B19200"},
      {"-m2", "-b2400", "-l7", "-p1", "-s3"},
      {"-M3", "-B1800", "-L8", "-P3", "-S1"},
      {"-M0", "-B1200", "-M1"},
      {"foo", "-", "-X3", "-Q"},
  };
  for (const auto& args : cases) {
    Outcome o = run_on("results=12 34 56", args);
    EXPECT_EQ(o.out, kBanner + result_line("12", "34", "56") + "\r\n") << args[0];
    EXPECT_EQ(o.status, 0) << args[0] << ": " << o.err;
    EXPECT_EQ(unit_received(), "GS 0\r\nN\r\nE\r\n") << args[0];
  }
}

TEST_F(Qsample1, UsageAndInvalidOptionsEndBeforeTheLine) {
  // The order of arguments decides: "-?" ahead of "-B1234" prints the usage with status 0, the
  // reverse is invalid with status 1. A value must be joined to its letter, so "-M" "1" fails, and
  // "-B09600" is refused although its number is 9600.
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"-?"}, kBanner + kUsage, 0},
      {{"-?anything", "-B1234"}, kBanner + kUsage, 0},
      {{"-M1", "-?"}, kBanner + kUsage, 0},
      {{"-B1234", "-?"}, kBanner + kInvalid, 1},
      {{"-M", "1"}, kBanner + kInvalid, 1},
      {{"-P2"}, kBanner + kInvalid, 1},
      {{"-S2"}, kBanner + kInvalid, 1},
      {{"-L9"}, kBanner + kInvalid, 1},
      {{"-B09600"}, kBanner + kInvalid, 1},
  };
  for (const auto& c : cases) {
    Outcome o = run_on("", c.args);
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.status, c.status) << c.args[0];
    // An empty trace shows that the program ended without sending a byte.
    EXPECT_EQ(unit_received(), "") << c.args[0];
  }
}

TEST_F(Qsample1, PrintsResultsAndErrors) {
  // Longer than a printed field: of the 150 digits nine are kept, and with no space in the reply
  // the other two fields stay empty.
  const std::string long_reply(150, '7');
  // GS 0 brings the first result and each N the next, so four results take four N, the last of
  // which learns that there are no more; E then closes. Fields are split at single spaces: "12
  // 56" has an empty middle field, and the fourth of "1 2 3 4" is dropped. With crlf the CR stays
  // in the last field.
  const struct {
    std::string options;
    std::string out;  // behind the banner
    int status;
    // Tells the error paths apart: after "%" to GS 0 the program still sends C, ended by LF alone,
    // while after "?" it sends nothing more.
    std::string received;
  } cases[] = {
      {"results=1 2 3;4 5 6;7 8 9;10 11 12,byte-delay=0.05",
       result_line("1", "2", "3") + result_line("4", "5", "6") + result_line("7", "8", "9") +
           result_line("10", "11", "12") + "\r\n",
       0, "GS 0\r\nN\r\nN\r\nN\r\nN\r\nE\r\n"},
      {"results=12 34 56,crlf", result_line("12", "34", "56\r") + "\r\n", 0,
       "GS 0\r\nN\r\nE\r\n"},
      {"results=12  56;1 2 3 4", result_line("12", "", "56") + result_line("1", "2", "3") + "\r\n",
       0, "GS 0\r\nN\r\nN\r\nE\r\n"},
      {"results=1 2 3,n-status=?", result_line("1", "2", "3") + "\r\n", 0, "GS 0\r\nN\r\nE\r\n"},
      {"results=" + long_reply, result_line("777777777", "", "") + "\r\n", 0,
       "GS 0\r\nN\r\nE\r\n"},
      {"results=1234567890123 abcdefghijkl 9", result_line("123456789", "abcdefghi", "9") + "\r\n",
       0, "GS 0\r\nN\r\nE\r\n"},
      {"gs-status=%", "\r\nRS232C Error [GS]\r\n", 1, "GS 0\r\nC\n"},
      {"gs-status=?", "\r\nRS232C Error [COMMAND]\r\n", 1, "GS 0\r\n"},
      {"results=1 2 3,e-status=%", result_line("1", "2", "3") + "\r\nRS232C Error [??????????]\r\n",
       1, "GS 0\r\nN\r\nE\r\n"},
  };
  for (const auto& c : cases) {
    Outcome o = run_on(c.options);
    EXPECT_FALSE(o.timed_out) << c.options;
    EXPECT_EQ(o.out, kBanner + c.out) << c.options;
    EXPECT_EQ(o.status, c.status) << c.options << ": " << o.err;
    EXPECT_EQ(unit_received(), c.received) << c.options;
  }
}

TEST_F(Qsample1, LineThatCannotBeOpenedEndsWithStatusOne) {
  // The path lies in the test's new, empty directory, so it cannot exist. The banner is still
  // expected, as it is printed before the line is opened; of the message only the name is checked.
  Outcome o = run(kQsample1, {}, {{"RS232C_LINE", dir_ + "/no-such-tty"}});
  EXPECT_EQ(o.out, kBanner);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("no-such-tty"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace e2e
