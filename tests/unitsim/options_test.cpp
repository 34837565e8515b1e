// Both option forms of the unit: the line's comma-separated items and the program's
// command line, their shared keys and their errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unitsim/program.h"
#include "unitsim/unit_sim.h"

namespace unitsim {
namespace {

using Results = std::vector<std::string>;

// The values differ from the defaults pinned in the next test: gs-status goes from ! to %,
// n-status from % to ?, and echo from on to off. A key that is accepted but not stored therefore
// fails here.
TEST(UnitSimOptions, LineFormSetsEveryKey) {
  Scenario s;
  std::string error;
  // Commas separate the items, so the results inside one item are separated by semicolons. A value
  // may contain spaces, as in GS 0.
  ASSERT_TRUE(parse_options("results=1 2 3;4 5 6,crlf,gs-status=%,n-status=?,e-status=?,"
                            "silent-after=GS 0,byte-delay=1.5,pad=9000,no-echo,cr",
                            &s, &error))
      << error;
  EXPECT_EQ(s.results, (Results{"1 2 3", "4 5 6"}));
  EXPECT_TRUE(s.crlf_after_data);
  EXPECT_EQ(s.gs_status, '%');
  EXPECT_EQ(s.n_end_status, '?');
  EXPECT_EQ(s.e_status, '?');
  EXPECT_EQ(s.silent_after, "GS 0");
  // The item is in milliseconds and the field in microseconds: 1.5 * 1000 = 1500.
  EXPECT_EQ(s.byte_delay_us, 1500u);
  EXPECT_EQ(s.pad, 9000u);
  EXPECT_FALSE(s.echo);
  EXPECT_TRUE(s.cr_ends_command);
}

TEST(UnitSimOptions, EmptyLineFormKeepsDefaults) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(parse_options("", &s, &error));
  // Only the number of default results is pinned, so their text can change without touching this
  // test.
  EXPECT_EQ(s.results.size(), 3u);
  EXPECT_EQ(s.gs_status, '!');
  EXPECT_EQ(s.n_end_status, '%');
  EXPECT_EQ(s.e_status, '!');
  EXPECT_TRUE(s.echo);
}

TEST(UnitSimOptions, ByteDelayIsFractionalMilliseconds) {
  struct {
    const char* text;
    // 10000 ms is accepted and 10001 is refused in the next test, so the largest stored delay is
    // 10,000,000 us, well within 32 bits.
    uint32_t us;
  } cases[] = {{"0", 0}, {"2", 2000}, {"0.25", 250}, {"10000", 10000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Scenario s;
    std::string error;
    // Key and value are handed over separately, so the splitting at commas and equals signs plays
    // no part here.
    ASSERT_TRUE(apply_option("byte-delay", c.text, true, &s, &error)) << error;
    EXPECT_EQ(s.byte_delay_us, c.us);
  }
}

// Each string begins with a valid crlf. If items were applied as they are read, that flag would
// already be set when the bad item is met, so finding it unset shows that a failed parse leaves
// the scenario alone.
TEST(UnitSimOptions, BadLineItemIsNamedAndNothingIsApplied) {
  struct {
    const char* options;
    // Text that the error must contain, usually the whole bad item. An empty item has nothing to
    // quote, so for two commas in a row the whole option string is expected.
    const char* named;
  } cases[] = {
      {"crlf,colour=red", "colour=red"},
      {"crlf,no-echo=1", "no-echo=1"},
      {"crlf,cr=1", "cr=1"},
      {"crlf,results", "\"results\""},
      {"crlf,results=", "results="},
      {"crlf,results=1 2;;3", "results=1 2;;3"},
      {"crlf,results=1 2 3!", "results=1 2 3!"},
      {"crlf,results=1 > 3", "results=1 > 3"},
      {"crlf,gs-status=x", "gs-status=x"},
      {"crlf,gs-status=!!", "gs-status=!!"},
      {"crlf,n-status=!", "n-status=!"},
      {"crlf,e-status=", "e-status="},
      {"crlf,byte-delay=-1", "byte-delay=-1"},
      {"crlf,byte-delay=fast", "byte-delay=fast"},
      {"crlf,byte-delay=2ms", "byte-delay=2ms"},
      {"crlf,byte-delay=10001", "byte-delay=10001"},
      {"crlf,pad=", "pad="},
      {"crlf,pad=-1", "pad=-1"},
      {"crlf,pad=9k", "pad=9k"},
      {"crlf,pad=65001", "pad=65001"},
      {"crlf,silent-after=", "silent-after="},
      {"crlf,,no-echo", "crlf,,no-echo"},
  };
  // The status characters allowed depend on the key: ! is the default of gs-status, yet n-status
  // refuses it. Numbers must be complete, so 2ms and 9k fail instead of being read as 2 and 9.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Scenario s;
    std::string error;
    EXPECT_FALSE(parse_options(c.options, &s, &error));
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    EXPECT_FALSE(s.crlf_after_data);
  }
}

// Takes the arguments by value so that it can put the program's name in front, where main would
// have it. Unlike main's argv, the array has no null pointer after the last argument, so the
// parser must go by the count.
bool parse(std::vector<const char*> args, ProgramOptions* options, std::string* error) {
  args.insert(args.begin(), "unitsim");
  return parse_program_args(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(UnitSimOptions, ProgramFormTakesKeysWithSeparateOrJoinedValues) {
  ProgramOptions o;
  std::string error;
  // A value may follow as the next argument or be joined by an equals sign, and both ways are
  // mixed here. The pty at the end belongs to no option and so names the line.
  ASSERT_TRUE(parse({"--results", "12 34 56;78 90 12", "--crlf", "--gs-status", "%",
                     "--byte-delay=0.5", "--n-status=?", "--no-echo", "--e-status", "?",
                     "--silent-after", "N", "--pad=12", "--cr", "pty"},
                    &o, &error))
      << error;
  EXPECT_EQ(o.scenario.e_status, '?');
  EXPECT_EQ(o.scenario.silent_after, "N");
  EXPECT_EQ(o.scenario.pad, 12u);
  EXPECT_TRUE(o.scenario.cr_ends_command);
  EXPECT_EQ(o.scenario.results, (Results{"12 34 56", "78 90 12"}));
  EXPECT_TRUE(o.scenario.crlf_after_data);
  EXPECT_EQ(o.scenario.gs_status, '%');
  EXPECT_EQ(o.scenario.n_end_status, '?');
  EXPECT_EQ(o.scenario.byte_delay_us, 500u);
  EXPECT_FALSE(o.scenario.echo);
  EXPECT_EQ(o.line.kind, LineSpec::Kind::kPty);
  EXPECT_FALSE(o.help);
}

TEST(UnitSimOptions, ProgramFormReadsEachKindOfLine) {
  struct {
    // The line comes first in one case and after an option in another, because its position among
    // the options must not matter.
    std::vector<const char*> args;
    LineSpec::Kind kind;
    const char* field;  // path, host or port, whichever the kind has
  } cases[] = {
      {{"/dev/ttyUSB0", "--baud", "19200"}, LineSpec::Kind::kDevice, "/dev/ttyUSB0"},
      {{"tcp:localhost:5000"}, LineSpec::Kind::kTcp, "localhost"},
      {{"tcp:[::1]:5000"}, LineSpec::Kind::kTcp, "::1"},
      {{"--bind=0.0.0.0", "listen:0"}, LineSpec::Kind::kListen, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    ProgramOptions o;
    std::string error;
    ASSERT_TRUE(parse(c.args, &o, &error)) << error;
    EXPECT_EQ(o.line.kind, c.kind);
    // Each kind fills a different field. The port is kept as text, hence "0" for listen. The
    // brackets around ::1 only keep its colons apart from the one before the port, and do not
    // reach the host.
    const std::string& field = c.kind == LineSpec::Kind::kDevice ? o.line.path
                               : c.kind == LineSpec::Kind::kTcp  ? o.line.host
                                                                 : o.line.port;
    EXPECT_EQ(field, c.field);
  }
  ProgramOptions o;
  std::string error;
  ASSERT_TRUE(parse({"/dev/ttyS0", "--baud=19200"}, &o, &error));
  EXPECT_EQ(o.baud, 19200);
  EXPECT_FALSE(o.rfc2217);
  ProgramOptions served;
  ASSERT_TRUE(parse({"listen:0", "--rfc2217"}, &served, &error)) << error;
  EXPECT_TRUE(served.rfc2217);
  // Pacing has to be asked for: serving RFC 2217 alone does not turn it on.
  EXPECT_FALSE(served.pace);
  ProgramOptions paced;
  ASSERT_TRUE(parse({"listen:0", "--rfc2217", "--pace"}, &paced, &error)) << error;
  EXPECT_TRUE(paced.pace);
}

TEST(UnitSimOptions, HelpStopsParsing) {
  ProgramOptions version;
  std::string error;
  // Reading stops at --version, so neither the unknown option behind it nor the missing line is an
  // error.
  EXPECT_TRUE(parse({"--version", "--colour"}, &version, &error));
  EXPECT_TRUE(version.version);
  for (const char* flag : {"-h", "--help"}) {
    ProgramOptions o;
    std::string error;
    // Arguments are read from left to right, so an unknown option ahead of the help flag still
    // fails.
    EXPECT_FALSE(parse({"--colour", flag}, &o, &error));
    // Starts from fresh options, so that nothing left by the failed call can satisfy the check of
    // help below.
    o = ProgramOptions();
    EXPECT_TRUE(parse({flag, "--colour"}, &o, &error));
    EXPECT_TRUE(o.help);
  }
}

TEST(UnitSimOptions, BadProgramArgumentIsNamed) {
  struct {
    std::vector<const char*> args;
    // The message quotes an argument as it was typed, with a space or an equals sign. Some cases
    // are valid options that do not suit the line, such as --baud with pty or --pace without
    // --rfc2217. Port 0 is refused for tcp, though listen accepts it.
    const char* named;
  } cases[] = {
      {{"pty", "--results"}, "--results"},
      {{"--gs-status", "x", "pty"}, "'--gs-status x': --gs-status takes ! % ?"},
      {{"--gs-status=x", "pty"}, "'--gs-status=x'"},
      {{"--results=1 2;;3", "pty"}, "'--results=1 2;;3': --results takes results"},
      {{"--crlf=yes", "pty"}, "'--crlf=yes': --crlf takes no value"},
      {{"--colour", "pty"}, "unknown option '--colour'"},
      {{"-x", "pty"}, "unknown option '-x'"},
      {{"pty", "/dev/ttyS0"}, "/dev/ttyS0"},
      {{}, "LINE"},
      {{"--baud", "1234", "/dev/ttyS0"}, "'--baud 1234': --baud takes a standard speed"},
      {{"--bind=", "listen:0"}, "'--bind' needs ADDR"},
      {{"--baud", "9600", "pty"}, "--baud"},
      {{"--bind", "0.0.0.0", "pty"}, "--bind"},
      {{"--rfc2217", "tcp:localhost:5000"}, "--rfc2217"},
      {{"--rfc2217=yes", "listen:0"}, "rfc2217=yes"},
      {{"--pace", "listen:0"}, "--pace"},
      {{"tcp:localhost"}, "tcp:localhost"},
      {{"tcp::5000"}, "tcp::5000"},
      {{"tcp:localhost:0"}, "tcp:localhost:0"},
      {{"listen:65536"}, "listen:65536"},
      {{"listen:"}, "listen:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    ProgramOptions o;
    std::string error;
    EXPECT_FALSE(parse(c.args, &o, &error));
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace unitsim
