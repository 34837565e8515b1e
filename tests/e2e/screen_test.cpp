// The screen as processes. Every way out (the end of input, SIGTERM, SIGINT, SIGHUP, a lost
// line) delivers all that rsterm showed, even what its display still held behind a full
// 4096-byte pipe. On a UTF-8 terminal the display shows Shift-JIS as UTF-8 (qsample1's banner;
// rsterm only with --charset sjis); a pipe, the C locale and RS232C_CONSOLE=bytes get the
// exact bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/expected.h"
#include "tests/e2e/files.h"
#include "tests/e2e/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The program's standard output redirected by the shell to $OUT, which it then becomes.
const std::string kToOut = "exec \"$0\" \"$@\" >\"$OUT\"";

// Reads `fd` (non-blocking) until its end, for at most `limit`.
std::string read_to_end(int fd, std::chrono::milliseconds limit) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      break;  // the end (a pty master without a slave reads EIO)
    } else {
      pollfd ready{fd, POLLIN, 0};
      poll(&ready, 1, 50);
    }
  }
  return bytes;
}

// Waits at most `limit` for `pid` to have ended (a zombie not yet reaped).
void wait_for_zombie(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(stat);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t state = text.rfind(") ");
    if (state == std::string::npos || text[state + 2] == 'Z') return;
    poll(nullptr, 0, 5);
  }
}

enum class Way { kEndOfInput, kSignal, kLostLine };

struct ExitCase {
  const char* name;
  Way way;
  int signal;
  int status;
};

class EveryWayOut : public ::testing::TestWithParam<ExitCase> {};

TEST_P(EveryWayOut, DeliversAllThatWasShown) {
  const ExitCase& c = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The screen's reader: a 4096-byte pipe that is not read until the program is ending.
  const std::string fifo = dir.path() + "/out";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int out = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(out, 0);
  ASSERT_GE(fcntl(out, F_SETPIPE_SZ, 4096), 4096);
  std::optional<PtyMaster> master;
  master.emplace();
  ASSERT_GE(master->fd(), 0);
  // Keys typed at a terminal, so that Ctrl-T opens the menu; a lost line then ends the session
  // rather than waiting for the line to come back.
  Child rsterm("/bin/sh", {"-c", kToOut, RSTERM_PATH, "--no-reconnect", master->slave_path()},
               {{"OUT", fifo}}, Input::kTerminal);
  ASSERT_TRUE(rsterm.await_err_line("rsterm: connected to ", kChildLimit)) << "not up";

  // Fits the receive ring and the display, and is three times the pipe.
  std::string stream(12000, '\0');
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>('!' + i % 90);
  ASSERT_EQ(write(master->fd(), stream.data(), stream.size()),
            static_cast<ssize_t>(stream.size()));
  // Shown, all of it: the menu's settings line counts what was received.
  const std::string counted = "received " + std::to_string(stream.size()) + " bytes";
  for (int i = 0; i < 200 && rsterm.err_so_far().find(counted) == std::string::npos; ++i) {
    rsterm.write_input("\x14i");
    rsterm.pump(50ms);
  }
  ASSERT_NE(rsterm.err_so_far().find(counted), std::string::npos) << rsterm.err_so_far();

  switch (c.way) {
    case Way::kEndOfInput: rsterm.close_input(); break;
    case Way::kSignal: rsterm.signal(c.signal); break;
    case Way::kLostLine: master.reset(); break;
  }
  // A program that dropped its display on the way out would be gone by now; one that
  // delivers it waits for the reader.
  wait_for_zombie(rsterm.pid(), 300ms);
  const std::string shown = read_to_end(out, std::chrono::milliseconds(kChildLimit));
  close(out);
  const Outcome o = rsterm.finish();
  EXPECT_EQ(shown, stream) << o.err;
  EXPECT_EQ(o.signal, c.signal) << o.err;
  EXPECT_EQ(o.status, c.status) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EveryWayOut,
    ::testing::Values(ExitCase{"end_of_input", Way::kEndOfInput, 0, 0},
                      ExitCase{"sigterm", Way::kSignal, SIGTERM, 128 + SIGTERM},
                      ExitCase{"sigint", Way::kSignal, SIGINT, 128 + SIGINT},
                      ExitCase{"sighup", Way::kSignal, SIGHUP, 128 + SIGHUP},
                      ExitCase{"lost_line", Way::kLostLine, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct CharsetCase {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  bool on_terminal;     // standard output a pty, else a pipe
  const char* lang;
  const char* console;  // RS232C_CONSOLE; nullptr: unset
  const char* line;
  std::string typed;    // standard input (rsterm sends it on the loop line, which returns it)
  std::string shown;    // must be in what the program wrote
};

class ScreenCharset : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(ScreenCharset, ConvertsOnlyOnAUtf8TerminalWhenAsked) {
  const CharsetCase& c = GetParam();
  PtyMaster terminal(true);
  ASSERT_GE(terminal.fd(), 0);
  Environment env = {{"LANG", c.lang}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt},
                     {"RS232C_LINE", c.line}, {"OUT", terminal.slave_path()}};
  if (c.console != nullptr) env["RS232C_CONSOLE"] = c.console;
  std::vector<std::string> args = {"-c", c.on_terminal ? kToOut : "exec \"$0\" \"$@\"",
                                   c.program};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Child program("/bin/sh", args, env, Input::kHeldOpen);
  program.write_input(c.typed);
  program.close_input();
  const Outcome o = program.finish();
  const std::string shown = c.on_terminal ? read_to_end(terminal.fd(), 2000ms) : o.out;
  EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
  if (!c.on_terminal && std::string(c.program) == QSAMPLE1_PATH) {
    EXPECT_EQ(shown.substr(0, kBanner.size()), kBanner) << "a pipe gets the exact bytes";
  }
  EXPECT_FALSE(o.timed_out);
}

const std::string kSjisBanner = "\x81\x79QSAMPLE1.EXE\x81\x7A";
const std::string kUtf8Banner = "\xE3\x80\x90QSAMPLE1.EXE\xE3\x80\x91";
const std::string kSjisNihon = "\x93\xFA\x96\x7B";              // 日本 in Shift-JIS
const std::string kUtf8Nihon = "\xE6\x97\xA5\xE6\x9C\xAC";  // and in UTF-8

INSTANTIATE_TEST_SUITE_P(
    Outputs, ScreenCharset,
    ::testing::Values(
        CharsetCase{"banner_on_utf8_terminal", QSAMPLE1_PATH, {}, true, "C.UTF-8", nullptr, "sim",
                    "", kUtf8Banner},
        CharsetCase{"banner_into_pipe", QSAMPLE1_PATH, {}, false, "C.UTF-8", nullptr, "sim",
                    "", kSjisBanner},
        CharsetCase{"banner_on_c_locale_terminal", QSAMPLE1_PATH, {}, true, "C", nullptr, "sim",
                    "", kSjisBanner},
        CharsetCase{"banner_as_bytes", QSAMPLE1_PATH, {}, true, "C.UTF-8", "bytes", "sim",
                    "", kSjisBanner},
        CharsetCase{"rsterm_charset_sjis", RSTERM_PATH, {"--charset", "sjis"}, true, "C.UTF-8",
                    nullptr, "loop", kSjisNihon, kUtf8Nihon},
        CharsetCase{"rsterm_bytes_by_default", RSTERM_PATH, {}, true, "C.UTF-8", nullptr,
                    "loop", kSjisNihon, kSjisNihon}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
