// Output the programs exist to deliver: a standard output that cannot be written (/dev/full,
// closed) or an rsterm log that cannot be written ends the run with one message naming the
// program and what failed, status 1, once the run's own work is done (a partner on a cable
// still completes its side).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/files.h"
#include "tests/e2e/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

struct OutputCase {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  const char* line;      // RS232C_LINE; "cable" for a cable shared with `partner`
  const char* redirect;  // the shell's redirection of the program's descriptors
  std::vector<std::string> partner;  // the other end's command, run once the program is up
  const char* up_line;   // the program's line on standard error that says it is up
  std::string message;   // what standard error must hold
};

const std::string kSource = "source";  // a file of the test's directory
const std::string kFull = ": standard output: No space left on device";
const std::string kClosed = ": standard output: Bad file descriptor";

class UnwritableOutput : public ::testing::TestWithParam<OutputCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    std::ofstream source(dir_ + "/" + kSource, std::ios::binary);
    for (int i = 0; i < 3000; ++i) source.put(static_cast<char>(i * 31 % 251));
  }
  e2e::TempDir temp_;
  std::string dir_ = temp_.path();
};

TEST_P(UnwritableOutput, EndsWithOneMessageAndStatusOne) {
  const OutputCase& c = GetParam();
  const std::string line = std::string(c.line) == "cable" ? "cable:" + dir_ + "/cable:B" : c.line;
  // The shell sets the descriptors up and gives way to the program (exec keeps them).
  std::vector<std::string> args = {"-c", std::string("cd \"$1\" && shift && ") + c.redirect,
                                   c.program, dir_};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Child program("/bin/sh", args, {{"RS232C_LINE", line}});
  Outcome partner;
  if (!c.partner.empty()) {
    if (*c.up_line != '\0') {
      ASSERT_TRUE(program.await_err_line(c.up_line, kChildLimit).has_value()) << "not up";
    }
    std::vector<std::string> rest;
    for (auto arg = c.partner.begin() + 1; arg != c.partner.end(); ++arg) {
      rest.push_back(*arg == kSource ? dir_ + "/" + kSource : *arg);
    }
    rest.push_back("--line=cable:" + dir_ + "/cable:A");
    partner = run(c.partner[0], rest);
    EXPECT_EQ(partner.status, 0) << "the program's own work was not done: " << partner.err;
  }
  const Outcome o = program.finish();
  const std::string name = std::filesystem::path(c.program).filename();
  EXPECT_EQ(o.status, 1) << o.err;
  const std::string expected = (c.message[0] == ':' ? name : "") + c.message;
  const size_t at = o.err.find(expected);
  EXPECT_NE(at, std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(expected, at + 1), std::string::npos) << "said more than once: " << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, UnwritableOutput,
    ::testing::Values(
        OutputCase{"qsample1_full", QSAMPLE1_PATH, {}, "sim", "exec \"$0\" \"$@\" >/dev/full",
                   {}, "", kFull},
        OutputCase{"qsample1_closed", QSAMPLE1_PATH, {}, "sim", "exec \"$0\" \"$@\" >&-", {},
                   "", kClosed},
        OutputCase{"qsample1_usage", QSAMPLE1_PATH, {"-?"}, "sim",
                   "exec \"$0\" \"$@\" >/dev/full", {}, "", kFull},
        OutputCase{"rsterm_help", RSTERM_PATH, {"--help"}, "loop",
                   "exec \"$0\" \"$@\" >/dev/full", {}, "", kFull},
        OutputCase{"rsterm_session_full", RSTERM_PATH, {}, "loop",
                   "printf 'shown\\n' | exec \"$0\" \"$@\" >/dev/full", {}, "", kFull},
        OutputCase{"rsterm_session_closed", RSTERM_PATH, {}, "loop",
                   "printf 'shown\\n' | exec \"$0\" \"$@\" >&-", {}, "", kClosed},
        OutputCase{"rsterm_log", RSTERM_PATH, {"--log", "/dev/full"}, "loop",
                   "printf 'logged\\n' | exec \"$0\" \"$@\" >/dev/null", {}, "",
                   "rsterm: cannot write the log /dev/full: No space left on device"},
        OutputCase{"rsxfer_help", RSXFER_PATH, {"--help"}, "loop",
                   "exec \"$0\" \"$@\" >/dev/full", {}, "", kFull},
        OutputCase{"rsxfer_result_line", RSXFER_PATH, {"recv", "-T10", "target"}, "cable",
                   "exec \"$0\" \"$@\" >/dev/full",
                   {RSXFER_PATH, "send", "-T10", "source"}, "", kFull},
        OutputCase{"rslink_help", RSLINK_PATH, {"--help"}, "loop",
                   "exec \"$0\" \"$@\" >/dev/full", {}, "", kFull},
        OutputCase{"rslink_state", RSLINK_PATH, {"--station", "1", "state"}, "loop",
                   "exec \"$0\" \"$@\" >&-", {}, "", kClosed},
        OutputCase{"rslink_recv", RSLINK_PATH, {"--station", "2", "recv", "--timeout", "10"},
                   "cable", "exec \"$0\" \"$@\" >/dev/full",
                   {RSLINK_PATH, "--station", "1", "send", "--to", "2", "--text", "hello"},
                   "rslink: station 2 waiting", kFull},
        OutputCase{"unitsim_help", UNITSIM_PATH, {"--help"}, "loop",
                   "exec \"$0\" \"$@\" >/dev/full", {}, "", kFull}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
