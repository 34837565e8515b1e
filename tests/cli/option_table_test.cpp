// The option table: how arguments are parsed over it, the one wording of its errors, and the
// --help list, man options and bash completion written from it.
#include "cli/option_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/setting_options.h"
#include "cli/version.h"

namespace {

// Drives the command-line parser and the text generators over one small option table, so that
// parsing, error wording, help, man text and completion are all checked against the same rows.
// Cases pass through parse(), which adds the program name, and given() flattens the result into
// strings that a table can compare. The ids here open those strings: "0 --station 3 [3]" is
// kStation with the value 3. Line settings have a table of their own, since they go on into
// AppSettings.
enum { kStation, kEcho, kLog, kFlow, kTime };

// The rows differ in shape: one has only a long name, one takes no value, one refuses an empty
// value, one matches either case, and -T takes a value only when it is glued on. The range text
// ends up in bad_value's message.
constexpr cli::Option kRows[] = {
    {kStation, "station", 0, "N", "this station's number", "0 to 65535"},
    {kEcho, "echo", 'e', nullptr, "show what is typed"},
    {kLog, "log", 'l', "FILE", "write a log\nto FILE", nullptr, "<file>", cli::kNonEmpty},
    {kFlow, nullptr, 'X', nullptr, "flow control", nullptr, nullptr, cli::kAnyCase},
    {kTime, nullptr, 'T', "n", "time-out", "0 to 9", "0 1 2", cli::kGlued},
    cli::kBaudOption,
    {cli::kHelp, nullptr, '?', nullptr, "this text"},
};
const cli::Program kProgram{
    "prog", "Usage: prog [option...] WORD\n", kRows, "after\n", "does things", "one two"};

// The pointer array dies on return, but the literals it points to live on, so a result that views
// their text stays valid.
cli::CommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "prog");
  return cli::parse(kProgram, static_cast<int>(args.size()), args.data());
}

// id, typed and value of each option given, then the operands.
std::vector<std::string> given(const cli::CommandLine& line) {
  std::vector<std::string> out;
  for (const cli::Given& g : line.options) {
    out.push_back(std::to_string(g.option->id) + " " + g.typed + " [" + std::string(g.value) + "]");
  }
  // Operands sit in a list of their own, so "one" typed between two --station options comes out
  // last.
  for (std::string_view o : line.operands) out.push_back(std::string(o));
  return out;
}

// An option given twice is kept twice, in order. A value is taken even when it looks like an
// option, as in --station --echo, and after -- everything is an operand. -B1234 passes because
// parsing does not judge values.
TEST(OptionTable, ParsesEveryFormInOrder) {
  const struct {
    std::vector<const char*> args;
    std::vector<std::string> given;
  } cases[] = {
      {{"--station", "3", "one", "--station=4"}, {"0 --station 3 [3]", "0 --station=4 [4]", "one"}},
      {{"-e", "--echo", "-lx", "-l", "y", "--log=z"},
       {"1 -e []", "1 --echo []", "2 -lx [x]", "2 -l y [y]", "2 --log=z [z]"}},
      {{"-x", "-X", "-T", "-T5"}, {"3 -x []", "3 -X []", "4 -T []", "4 -T5 [5]"}},
      {{"-b9600", "-B1234"}, {"1001 -b9600 [9600]", "1001 -B1234 [1234]"}},
      {{"-", "--", "--echo", "-e"}, {"-", "--echo", "-e"}},
      {{"--station", "--echo"}, {"0 --station --echo [--echo]"}},
  };
  for (const auto& c : cases) {
    const cli::CommandLine line = parse(c.args);
    EXPECT_EQ(line.outcome, cli::CommandLine::Outcome::kRun) << line.message;
    EXPECT_EQ(given(line), c.given) << c.args[0];
  }
}

// A missing value is reported under the long name if the row has one, so -l is named '--log'. Long
// names must match in full: --stat does not stand for --station.
TEST(OptionTable, RefusesInOneWording) {
  const struct {
    std::vector<const char*> args;
    const char* message;
  } cases[] = {
      {{"--x"}, "prog: unknown option '--x' (prog --help lists the options)"},
      {{"--x=1"}, "prog: unknown option '--x' (prog --help lists the options)"},
      {{"one", "-Q"}, "prog: unknown option '-Q' (prog --help lists the options)"},
      {{"-E"}, "prog: unknown option '-E' (prog --help lists the options)"},
      {{"--stat", "1"}, "prog: unknown option '--stat' (prog --help lists the options)"},
      {{"--station"}, "prog: '--station' needs N (prog --help lists the options)"},
      {{"-l"}, "prog: '--log' needs FILE (prog --help lists the options)"},
      {{"--log="}, "prog: '--log' needs FILE (prog --help lists the options)"},
      {{"--echo=yes"},
       "prog: invalid option '--echo=yes': --echo takes no value (prog --help lists the options)"},
      {{"-X3"}, "prog: invalid option '-X3': -X takes no value (prog --help lists the options)"},
  };
  for (const auto& c : cases) {
    const cli::CommandLine line = parse(c.args);
    EXPECT_EQ(line.outcome, cli::CommandLine::Outcome::kRefused) << c.args[0];
    EXPECT_EQ(line.message, c.message);
    // A refusal also drops what was parsed before it: "one" ahead of -Q leaves no operand.
    EXPECT_TRUE(line.options.empty() && line.operands.empty());
  }
}

// The first argument that decides wins: --help before --bogus gives help, and after it the parse
// has already been refused.
TEST(OptionTable, HelpAndVersionAreBuiltInAndStopTheParse) {
  using Outcome = cli::CommandLine::Outcome;
  EXPECT_EQ(parse({"--help", "--bogus"}).outcome, Outcome::kHelp);
  EXPECT_EQ(parse({"one", "-?"}).outcome, Outcome::kHelp);
  EXPECT_EQ(parse({"--version"}).outcome, Outcome::kVersion);
  EXPECT_EQ(parse({"--bogus", "--help"}).outcome, Outcome::kRefused);
  EXPECT_EQ(parse({"--help=x"}).outcome, Outcome::kRefused);
  EXPECT_EQ(cli::version_text(kProgram), std::string("prog ") + RS232C_VERSION + "\n");
}

TEST(OptionTable, BadValueNamesTheValuesAllowed) {
  const cli::CommandLine line = parse({"-B115200", "--station", "x", "-e"});
  // An ASSERT, because the lines below index the list and must not run on a shorter one.
  ASSERT_EQ(line.options.size(), 3u);
  EXPECT_EQ(cli::bad_value(kProgram, line.options[0]),
            "prog: invalid option '-B115200': -B takes 1200, 1800, 2400, 4800, 9600, 19200 "
            "(prog --help lists the options)");
  EXPECT_EQ(cli::bad_value(kProgram, line.options[1]),
            "prog: invalid option '--station x': --station takes 0 to 65535 "
            "(prog --help lists the options)");
  // A reason passed as the third argument replaces the "takes ..." wording built from the row.
  EXPECT_EQ(cli::bad_value(kProgram, line.options[1], "too big"),
            "prog: invalid option '--station x': too big (prog --help lists the options)");
}

TEST(OptionTable, LineSettingsGoThroughTheWalk) {
  constexpr cli::Option rows[] = {cli::kMachineOption, cli::kBaudOption, cli::kDataBitsOption,
                                  cli::kParityOption, cli::kStopBitsOption, cli::kFlowOption};
  const cli::Program program{"p", "", rows};
  const char* args[] = {"p", "-m3", "-B2400", "-l7", "-P3", "-s1", "-x", "-M9", "-B"};
  // The 9 counts the program name too, which leaves eight options.
  const cli::CommandLine line = cli::parse(program, 9, args);
  ASSERT_EQ(line.options.size(), 8u);
  AppSettings s;
  options_defaults(&s);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(cli::is_line_setting(line.options[i]));
    EXPECT_TRUE(cli::apply_line_setting(line.options[i], &s)) << line.options[i].typed;
  }
  // The record holds codes, not the figures typed: -m3 is stored as 4 and -B2400 as 5.
  EXPECT_EQ(std::vector<int16_t>({s.machine, s.baud, s.data_bits, s.parity, s.stop_bits, s.flow}),
            std::vector<int16_t>({4, 5, 2, 3, 2, 1}));
  // -M9 and the bare -B get through the parser and are refused only here; the machine code stays 4
  // from -m3.
  EXPECT_FALSE(cli::apply_line_setting(line.options[6], &s));
  EXPECT_FALSE(cli::apply_line_setting(line.options[7], &s));
  EXPECT_EQ(s.machine, 4);
}

// The widest entry sets the column: "-l, --log FILE" has 14 characters, so with two spaces on
// either side the texts start after 18. A newline inside a row's text continues at that same
// column.
TEST(OptionTable, HelpListAlignsEveryOption) {
  EXPECT_EQ(cli::help_text(kProgram),
            "Usage: prog [option...] WORD\n"
            "Options:\n"
            "  --station N     this station's number\n"
            "  -e, --echo      show what is typed\n"
            "  -l, --log FILE  write a log\n"
            "                  to FILE\n"
            "  -X              flow control\n"
            "  -Tn             time-out\n"
            "  -Bn             Baudrate  n : 1200, 1800, 2400, 4800, 9600, 19200 "
            "(default : 9600)\n"
            "  -?              this text\n"
            "  --help          this text\n"
            "  --version       the program's name and version\n"
            "after\n");
}

TEST(OptionTable, ManOptionsAndCompletionComeFromTheSameRows) {
  const std::string man = cli::man_options(kProgram);
  // Only fragments are looked for, so other man text may change freely. Hyphens are escaped in
  // descriptions as well as in names, and a glued value follows its letter without a space.
  for (const char* item :
       {".TP\n\\fB\\-\\-station\\fR \\fIN\\fR\nthis station's number\n",
        ".TP\n\\fB\\-l\\fR, \\fB\\-\\-log\\fR \\fIFILE\\fR\nwrite a log\nto FILE\n",
        ".TP\n\\fB\\-T\\fR\\fIn\\fR\ntime\\-out\n", ".TP\n\\fB\\-\\-version\\fR\n"}) {
    EXPECT_NE(man.find(item), std::string::npos) << item << "\n" << man;
  }
  const std::string bash = cli::bash_completion(kProgram);
  for (const char* item :
       {"_prog() {", "complete -F _prog prog\n", "-T0 -T1 -T2", "-B19200",
        "-B19200 --help --version", "    -l|--log)\n      COMPREPLY=($(compgen -f",
        "COMPREPLY=($(compgen -W 'one two' -- \"$cur\"))\n}"}) {
    EXPECT_NE(bash.find(item), std::string::npos) << item << "\n" << bash;
  }
}

}  // namespace
