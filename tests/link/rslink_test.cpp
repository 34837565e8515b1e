// rslink as a process: its usage, the command lines it refuses before touching the line, and
// what one station alone on a loopback plug reports (its own ENQ comes back and crosses it),
// stations printed as given, and a far end that is not there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cli/version.h"
#include "tests/e2e/files.h"
#include "tests/e2e/process.h"

namespace link_test {
namespace {

const std::string kRslink = RSLINK_PATH;
const e2e::Environment kLoop{{"RS232C_LINE", "loop"}};

// A scratch file of `size` bytes, removed with the object.
class ScratchFile {
 public:
  // The file is filled with `size` bytes of 'x', so a test picks only the length that matters to
  // it: 129, 2048 or 2049.
  explicit ScratchFile(size_t size) {
    char name[] = "/tmp/rslink_test_XXXXXX";
    // mkstemp writes the name it chose over the X's in place, so `name` has to be a writable array
    // and is copied to path_ only after the call.
    int fd = mkstemp(name);
    path_ = name;
    std::string bytes(size, 'x');
    if (fd >= 0) {
      (void)!write(fd, bytes.data(), bytes.size());
      close(fd);
    }
  }
  // The file goes with the object, so a ScratchFile has to outlive every run that is given its
  // path.
  ~ScratchFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Rslink, VersionIsThePackages) {
  e2e::Outcome version = e2e::run(kRslink, {"--version"});
  EXPECT_EQ(version.status, 0);
  // The literals are joined by the compiler, so RS232C_VERSION has to be a string literal macro.
  // The comparison is exact: one line, nothing after it.
  EXPECT_EQ(version.out, "rslink " RS232C_VERSION "\n");
}

TEST(Rslink, UsageListsCommandsAndOptions) {
  for (const char* ask : {"--help", "-?"}) {
    e2e::Outcome usage = e2e::run(kRslink, {ask});
    EXPECT_EQ(usage.status, 0) << ask;
    // rfind with position 0 can match only at the very start, so this is a "starts with" test:
    // anything printed ahead of the usage fails it.
    EXPECT_EQ(usage.out.rfind("Usage: rslink", 0), 0u) << usage.out;
    for (const char* word : {"send", "recv", "state", "--station", "-M", "--line"}) {
      EXPECT_NE(usage.out.find(word), std::string::npos) << word;
    }
  }
}

TEST(Rslink, RefusesBadCommandLinesNamingTheInput) {
  ScratchFile long_header(129);
  // One byte over the 2048 that the --text case below expects in its error. A file of exactly 2048
  // gets as far as the line in the loop test further down.
  ScratchFile long_data(2049);
  struct Case {
    std::vector<std::string> args;
    // A piece of stderr, not the whole message. Where it is an argument, the quotes are part of
    // what is searched for.
    std::string named;
  };
  // A row such as station 1 sending 2049 characters to station 2 spoils one thing only, so the
  // text found in the error can be tied to it. For an option given to the wrong command, the text
  // looked for is the command that takes it: "recv" for --count, "send" for --to.
  const std::vector<Case> cases{
      {{"--station", "1"}, "no command"},
      {{"state"}, "--station"},
      {{"--station", "x1", "state"}, "'--station x1': --station takes 0 to 65535, or -32768 to -1"},
      {{"--station", "70000", "state"}, "'--station 70000'"},
      {{"--station", "1", "state", "send"}, "'send'"},
      {{"--station", "1", "state", "--bogus", "1"}, "'--bogus'"},
      {{"--station", "1", "state", "extra"}, "'extra'"},
      {{"--station", "1", "send", "--to"}, "'--to'"},
      {{"--station", "1", "send", "--text", "a"}, "--to"},
      {{"--station", "1", "send", "--to", "2"}, "--data"},
      {{"--station", "1", "send", "--to", "2", "--text", "a", "--data", "f"}, "--data"},
      {{"--station", "1", "send", "--to", "2", "--text", std::string(2049, 'a')}, "2048"},
      {{"--station", "1", "send", "--to", "2", "--data", long_data.path()}, long_data.path()},
      {{"--station", "1", "send", "--to", "2", "--data", "/nonexistent/d"}, "/nonexistent/d"},
      {{"--station", "1", "send", "--to", "2", "--data", "/tmp"}, "rslink: /tmp: Is a directory"},
      {{"--station", "1", "send", "--to", "2", "--header", "/tmp", "--text", "a"},
       "rslink: /tmp: Is a directory"},
      {{"--station", "1", "send", "--to", "2", "--header", long_header.path(), "--text", "a"},
       long_header.path()},
      {{"--station", "1", "recv", "--count", "0"}, "'--count 0': --count takes 1 to 1000000"},
      {{"--station", "1", "recv", "--timeout", "-1"}, "'--timeout -1'"},
      {{"--station", "1", "recv", "--out", "/nonexistent/dir"}, "/nonexistent/dir"},
      {{"--station", "1", "state", "--count", "2"}, "recv"},
      {{"--station", "1", "recv", "--to", "2"}, "send"},
      {{"-B1234", "--station", "1", "state"}, "'-B1234'"},
      {{"--station", "1", "send", "--to", "1", "--text", "a"}, "this station"},
  };
  for (const Case& c : cases) {
    // The environment names a line that works, so a refusal here cannot be put down to a missing
    // one.
    e2e::Outcome outcome = e2e::run(kRslink, c.args, kLoop);
    std::string line;
    // Each argument is cut to 20 characters because one case carries 2049 of them, which would
    // bury the failure message.
    for (const std::string& a : c.args) line += a.substr(0, 20) + " ";
    EXPECT_EQ(outcome.status, 1) << line;
    // Refusals belong on stderr alone; a script that reads stdout must get nothing from a refused
    // command.
    EXPECT_EQ(outcome.out, "") << line;
    EXPECT_NE(outcome.err.find(c.named), std::string::npos) << line << "\n" << outcome.err;
  }
}

// Unknown options and a --line without a line are refused, pointing at the usage.
TEST(Rslink, RefusedOptionsPointAtTheUsage) {
  // Rows 0, 2 and 4 are run again by index below, so a new row belongs at the end.
  const std::vector<std::vector<std::string>> cases{
      {"--station", "1", "state", "--bogus"},
      {"--bogus", "--station", "1", "state"},
      {"--station", "1", "state", "--line"},
      {"--station", "1", "--line=", "state"},
      {"-Q", "--station", "1", "state"},
  };
  for (const std::vector<std::string>& args : cases) {
    e2e::Outcome outcome = e2e::run(kRslink, args, kLoop);
    EXPECT_EQ(outcome.status, 1) << args[0];
    // The newline in the text looked for makes the hint the end of its line.
    EXPECT_NE(outcome.err.find("(rslink --help lists the options)\n"), std::string::npos)
        << outcome.err;
  }
  // Here the whole of stderr is compared, so an extra line or a changed quote fails, which the
  // search in the loop would let through.
  EXPECT_EQ(e2e::run(kRslink, cases[0], kLoop).err,
            "rslink: unknown option '--bogus' (rslink --help lists the options)\n");
  EXPECT_EQ(e2e::run(kRslink, cases[4], kLoop).err,
            "rslink: unknown option '-Q' (rslink --help lists the options)\n");
  EXPECT_NE(e2e::run(kRslink, cases[2], kLoop).err.find("'--line' needs LINE"),
            std::string::npos);
}

// --line, in either form and anywhere, wires the line in place of RS232C_LINE.
TEST(Rslink, LineOptionOverridesTheEnvironment) {
  // This line cannot be opened, so a run that succeeds must have taken its line from --line and
  // not from the environment.
  const e2e::Environment nowhere{{"RS232C_LINE", "/nonexistent/tty"}};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--line", "loop", "--station", "3", "state"},
           {"--station", "3", "state", "--line=loop"}}) {
    e2e::Outcome outcome = e2e::run(kRslink, args, nowhere);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "send state 0 (done), receive state 3 (empty)\n");
  }
  // The reverse case: the environment is good and the option is bad. Failure shows that rslink
  // does not fall back to RS232C_LINE when the line asked for cannot be opened.
  e2e::Outcome wrong =
      e2e::run(kRslink, {"--station", "3", "--line", "/nonexistent/a", "state"}, kLoop);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("line '/nonexistent/a'"), std::string::npos) << wrong.err;
}

TEST(Rslink, StateOfAFreshStation) {
  // Without --line the line comes from the environment alone. The report is the same as in the
  // --line test, which gives no -M option.
  e2e::Outcome outcome = e2e::run(kRslink, {"-M1", "--station", "3", "state"}, kLoop);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "send state 0 (done), receive state 3 (empty)\n");
}

TEST(Rslink, AloneOnALoopItsOwnRequestCrossesItAndTheSendIsRefused) {
  // 2048 bytes pass the size check that refuses 2049, so the failure below comes from the exchange
  // on the line and not from the command line.
  ScratchFile data(2048);
  // Both machine settings have to end in the same state, so the outcome does not hang on which one
  // is chosen.
  for (const char* machine : {"-M0", "-M1"}) {
    e2e::Outcome outcome = e2e::run(
        kRslink, {machine, "--station", "1", "send", "--to", "2", "--data", data.path()}, kLoop);
    EXPECT_EQ(outcome.status, 1) << machine;
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("refused (send state 6)"), std::string::npos) << outcome.err;
  }
}

TEST(Rslink, StationsArePrintedAsTheNumbersGiven) {
  // 65535 is the top of the accepted range and has the same 16 bits as -1, which is accepted too.
  // A number kept as a signed 16-bit value would be printed as "station -1" and fail the exact
  // comparison.
  e2e::Outcome outcome =
      e2e::run(kRslink, {"--station", "65535", "send", "--to", "65535", "--text", "x"}, kLoop);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "rslink: station 65535 is this station\n");
}

// A cable whose other end no process holds reads DSR and CD off: said at once, nothing sent.
TEST(Rslink, AFarEndThatIsNotThereIsSaidAtOnce) {
  const e2e::TempDir dir;
  // With an empty directory name the cable would be named "/cable", outside any scratch folder.
  ASSERT_FALSE(dir.path().empty());
  const std::string cable = dir / "cable";
  for (const char* machine : {"-M0", "-M1"}) {
    // rslink takes end B and nothing opens end A, which is what leaves DSR and CD off. Both rounds
    // share one cable file: the first process has ended before the second takes the same end.
    e2e::Outcome outcome =
        e2e::run(kRslink, {machine, "--station", "2", "send", "--to", "40000", "--text", "x"},
                 {{"RS232C_LINE", "cable:" + cable + ":B"}});
    EXPECT_EQ(outcome.status, 1) << machine;
    // 40000 is above 32767, so the exact text also checks the sign: as a signed 16-bit number it
    // would read -25536.
    EXPECT_EQ(outcome.err,
              "rslink: message not sent: no answer from station 40000 (DSR and CD off: nothing "
              "at the far end)\n")
        << machine;
  }
}

}  // namespace
}  // namespace link_test
