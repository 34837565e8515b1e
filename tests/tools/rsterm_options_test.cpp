// rsterm's command line: each option in both of its forms lands in the options, the line of
// --line or LINE reaches RS232C_LINE, and a refusal names the argument.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "tools/line_option.h"
#include "tools/rsterm_options.h"

namespace {

rsterm::Parsed parse(std::vector<std::string> args, rsterm::Options* options,
                     std::string* message) {
  args.insert(args.begin(), "rsterm");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return rsterm::parse_options(static_cast<int>(argv.size()), argv.data(), options, message);
}

class RstermOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("RS232C_LINE"); }
  void TearDown() override { unsetenv("RS232C_LINE"); }
};

TEST_F(RstermOptionsTest, EveryOptionInEachFormLandsInTheOptions) {
  rsterm::Options o;
  std::string message;
  ASSERT_EQ(parse({"-m1", "-B19200", "-L7", "-P3", "-S3", "-x", "--enter=crlf", "--lf-crlf",
                   "-e", "--hex", "--timestamps", "--log", "s.log", "--prefix", "^a",
                   "--line=tcp:localhost:9"},
                  &o, &message),
            rsterm::Parsed::kRun)
      << message;
  EXPECT_EQ(o.settings.machine, 2);
  EXPECT_EQ(o.settings.baud, 8);
  EXPECT_EQ(o.settings.data_bits, 2);
  EXPECT_EQ(o.settings.parity, 3);
  EXPECT_EQ(o.settings.stop_bits, 3);
  EXPECT_EQ(o.settings.flow, 1);
  EXPECT_EQ(o.enter, rsterm::Enter::kCrLf);
  EXPECT_TRUE(o.lf_as_crlf && o.echo && o.hex && o.timestamps && o.log_from_start);
  EXPECT_EQ(o.log_path, "s.log");
  EXPECT_EQ(o.prefix, 0x01);
  EXPECT_STREQ(tool_line_name(), "tcp:localhost:9");
}

TEST_F(RstermOptionsTest, DefaultsAreQsample1sWithCrAndCtrlT) {
  rsterm::Options o;
  std::string message;
  ASSERT_EQ(parse({}, &o, &message), rsterm::Parsed::kRun);
  EXPECT_EQ(o.settings.machine, 1);
  EXPECT_EQ(o.settings.baud, 7);
  EXPECT_EQ(o.enter, rsterm::Enter::kCr);
  EXPECT_EQ(o.prefix, 0x14);
  EXPECT_STREQ(tool_line_name(), "sim");
}

TEST_F(RstermOptionsTest, LineFromTheOneArgumentOrFromLineOverridesTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"/dev/ttyUSB0"}, "/dev/ttyUSB0"},
      {{"--line", "loop"}, "loop"},
      {{"-B2400", "--line", "cable:/tmp/c:A", "-X"}, "cable:/tmp/c:A"},
  };
  for (const Case& c : cases) {
    setenv("RS232C_LINE", "/nonexistent/tty", 1);
    rsterm::Options o;
    std::string message;
    ASSERT_EQ(parse(c.args, &o, &message), rsterm::Parsed::kRun) << message;
    EXPECT_STREQ(tool_line_name(), c.line);
  }
}

TEST_F(RstermOptionsTest, LineOptionHelperTakesBothFormsAndRefusesAnEmptyLine) {
  struct Case {
    std::vector<std::string> args;
    int16_t result;
    int index_after;
  };
  const Case cases[] = {
      {{"--line", "loop", "x"}, TOOL_LINE_TAKEN, 1},
      {{"--line=loop"}, TOOL_LINE_TAKEN, 0},
      {{"--line"}, TOOL_LINE_MISSING, 0},
      {{"--line="}, TOOL_LINE_MISSING, 0},
      {{"--line", ""}, TOOL_LINE_MISSING, 0},
      {{"--lines", "loop"}, TOOL_LINE_NOT_MINE, 0},
      {{"-L8"}, TOOL_LINE_NOT_MINE, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    int index = 0;
    EXPECT_EQ(tool_line_option(static_cast<int>(argv.size()), argv.data(), &index), c.result)
        << c.args.front();
    EXPECT_EQ(index, c.index_after) << c.args.front();
  }
}

TEST_F(RstermOptionsTest, CharsetSetsWhatTheConsoleShowsAndBytesIsTheDefault) {
  struct Case {
    std::vector<std::string> args;
    const char* console;  // RS232C_CONSOLE after the parse; nullptr: refused
  };
  const Case cases[] = {
      {{}, "bytes"},
      {{"--charset", "sjis"}, "sjis"},
      {{"--charset=bytes"}, "bytes"},
      {{"--charset", "utf8"}, nullptr},
      {{"--charset"}, nullptr},
  };
  for (const Case& c : cases) {
    setenv("RS232C_CONSOLE", "sjis", 1);
    rsterm::Options o;
    std::string message;
    const rsterm::Parsed parsed = parse(c.args, &o, &message);
    if (c.console == nullptr) {
      EXPECT_EQ(parsed, rsterm::Parsed::kRefused);
      EXPECT_NE(message.find("'--charset' takes sjis or bytes"), std::string::npos) << message;
      continue;
    }
    ASSERT_EQ(parsed, rsterm::Parsed::kRun) << message;
    EXPECT_STREQ(getenv("RS232C_CONSOLE"), c.console);
  }
  unsetenv("RS232C_CONSOLE");
}

}  // namespace
