// The option walk: accepted values and their codes, ignored arguments, later options winning,
// where -? and invalid values stop the walk, and a tool's extra letters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace {

// Each test hands a list of arguments to options_walk behind a program name and compares the
// outcome, the argument index where the walk stopped, or the stored codes. walk() starts from the
// settings options_defaults fills in and bundles the results, so no table row depends on another.
// codes() flattens the settings into a vector, which lets a row compare them all at once or pick
// one by index.
struct Walk {
  int16_t outcome;
  int stop;
  AppSettings settings;
};

// argv points into the characters of args and program, so neither may change once the pointers are
// taken. Taking args by value gives the walk writable text without touching the caller's table.
Walk walk(std::vector<std::string> args, OptionHook hook = nullptr) {
  std::vector<char*> argv;
  std::string program = "qsample1";
  argv.push_back(program.data());
  for (std::string& a : args) argv.push_back(a.data());
  Walk w{};
  options_defaults(&w.settings);
  w.outcome = options_walk(static_cast<int>(argv.size()), argv.data(), &w.settings, hook, &w.stop);
  return w;
}

// machine, baud, data bits, parity, stop bits, flow, port index
std::vector<int16_t> codes(const AppSettings& s) {
  return {s.machine, s.baud, s.data_bits, s.parity, s.stop_bits, s.flow, s.port_index};
}

TEST(OptionsWalk, DefaultsAreThoseOfTheSample) {
  Walk w = walk({});
  EXPECT_EQ(w.outcome, OPT_OK);
  EXPECT_EQ(w.stop, 1);
  // The same codes read as "9600 8N1" in the frame text test.
  EXPECT_EQ(codes(w.settings), (std::vector<int16_t>{1, 7, 3, 0, 1, 0, 0}));
}

TEST(OptionsWalk, AcceptedValuesStoreTheirCodes) {
  // The codes follow no common rule: -M stores the digit plus one, -L the digit less five, -P the
  // digit itself, while -S3 gives 3 and 1800 shares code 5 with 2400.
  const struct {
    const char* arg;
    int index;  // into codes()
    int16_t code;
  } cases[] = {
      {"-M0", 0, 1},    {"-M1", 0, 2},    {"-M2", 0, 3},    {"-M3", 0, 4},
      {"-B1200", 1, 4}, {"-B1800", 1, 5}, {"-B2400", 1, 5}, {"-B4800", 1, 6},
      {"-B9600", 1, 7}, {"-B19200", 1, 8}, {"-L5", 2, 0},   {"-L6", 2, 1},
      {"-L7", 2, 2},    {"-L8", 2, 3},    {"-P0", 3, 0},    {"-P1", 3, 1},
      {"-P3", 3, 3},    {"-S0", 4, 1},    {"-S1", 4, 2},    {"-S3", 4, 3},
  };
  for (const auto& c : cases) {
    // The row's argument comes last and has to replace an earlier value. -S0 must bring the stop
    // bits from 2 back to 1; as 1 is also the default, an ignored -S0 would go unnoticed without
    // the -S1 before it.
    Walk w = walk({"-M1", "-B1200", "-L5", "-P1", "-S1", c.arg});
    EXPECT_EQ(w.outcome, OPT_OK) << c.arg;
    EXPECT_EQ(codes(w.settings)[c.index], c.code) << c.arg;
  }
}

TEST(OptionsWalk, LowercaseLaterWinsAndIgnoredArguments) {
  const struct {
    std::vector<std::string> args;
    std::vector<int16_t> codes;
  } cases[] = {
      {{"-b2400", "-M2", "-l7", "-p1", "-s3"}, {3, 5, 2, 1, 3, 0, 0}},
      {{"-M1", "-M2"}, {3, 7, 3, 0, 1, 0, 0}},
      {{"foo", "-", "-X3", "-Q", "M1", "-m1"}, {2, 7, 3, 0, 1, 0, 0}},
      {{"-x", "-?"}, {1, 7, 3, 0, 1, 0, 0}},  // stops at -? with the settings so far
  };
  for (const auto& c : cases) {
    Walk w = walk(c.args);
    EXPECT_EQ(codes(w.settings), c.codes) << c.args[0];
  }
}

TEST(OptionsWalk, StopsAtTheFirstInvalidValueOrUsage) {
  const struct {
    std::vector<std::string> args;
    int16_t outcome;
    // Index into argv, where the program name is 0. In the row -M1, -B1234, -? the bad rate stops
    // the walk at 2, before the usage option is seen.
    int stop;
  } cases[] = {
      {{"-M"}, OPT_INVALID, 1},
      {{"-M", "1"}, OPT_INVALID, 1},
      {{"-M00"}, OPT_INVALID, 1},
      {{"-M4"}, OPT_INVALID, 1},
      {{"-B09600"}, OPT_INVALID, 1},
      {{"-B1234"}, OPT_INVALID, 1},
      {{"-B"}, OPT_INVALID, 1},
      {{"-L4"}, OPT_INVALID, 1},
      {{"-L9"}, OPT_INVALID, 1},
      {{"-P2"}, OPT_INVALID, 1},
      {{"-S2"}, OPT_INVALID, 1},
      {{"-M1", "-s 3"}, OPT_INVALID, 2},
      {{"-?"}, OPT_USAGE, 1},
      {{"-?anything"}, OPT_USAGE, 1},
      {{"-M1", "-B1234", "-?"}, OPT_INVALID, 2},
      {{"-?", "-B1234"}, OPT_USAGE, 1},
      {{"foo", "-X", "-?", "-M9"}, OPT_USAGE, 3},
  };
  for (const auto& c : cases) {
    Walk w = walk(c.args);
    EXPECT_EQ(w.outcome, c.outcome) << c.args.back();
    EXPECT_EQ(w.stop, c.stop) << c.args.back();
  }
}

TEST(OptionsWalk, LeavesTheArgumentsAsTyped) {
  std::string program = "qsample1", arg = "-m1";
  char* argv[] = {program.data(), arg.data()};
  AppSettings s;
  options_defaults(&s);
  EXPECT_EQ(options_walk(2, argv, &s, nullptr, nullptr), OPT_OK);
  EXPECT_EQ(arg, "-m1");
  // Code 2 shows that the lowercase letter was understood although its text stayed unchanged.
  EXPECT_EQ(s.machine, 2);
}

// A tool's letter X without a value sets flow control.
int16_t flow_hook(char letter, const char* value, AppSettings* settings) {
  // The walk passes the letter in upper case, so this one comparison also serves -x.
  if (letter != 'X') return OPT_HOOK_IGNORED;
  // For -X3 the value is "3", and returning before the assignment leaves flow at 0.
  if (value[0] != '\0') return OPT_HOOK_INVALID;
  settings->flow = 1;
  return OPT_HOOK_TAKEN;
}

TEST(OptionsWalk, HookTakesTheToolsLettersOnly) {
  // In the last row -M1 is already stored as 2 when -M9 ends the walk, so -X never reaches the
  // hook and flow stays 0.
  const struct {
    std::vector<std::string> args;
    int16_t outcome;
    int16_t flow;
    int16_t machine;
  } cases[] = {
      {{"-X"}, OPT_OK, 1, 1},
      {{"-x", "-M3"}, OPT_OK, 1, 4},
      {{"-Q", "-"}, OPT_OK, 0, 1},
      {{"-X3"}, OPT_INVALID, 0, 1},
      {{"-M1", "-M9", "-X"}, OPT_INVALID, 0, 2},
  };
  for (const auto& c : cases) {
    Walk w = walk(c.args, flow_hook);
    EXPECT_EQ(w.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(w.settings.flow, c.flow) << c.args[0];
    EXPECT_EQ(w.settings.machine, c.machine) << c.args[0];
  }
}

}  // namespace
