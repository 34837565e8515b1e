// rsterm's command line: each option in both of its forms lands in the options, the line of
// --line or LINE reaches the machine's line setting, and a refusal names the argument.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cli/line_option.h"
#include "platform/settings.h"
#include "tests/e2e/files.h"
#include "tools/rsterm_options.h"
#include "tools/rsterm_profile.h"

namespace {

// Runs the parser as main would, with the program's name put in front. The strings are a copy that
// dies when this returns, so what the tests read afterwards, cli_line_name() included, must not
// point into them.
rsterm::Parsed parse(std::vector<std::string> args, rsterm::Options* options,
                     std::string* message) {
  // Goes in before any pointer is taken: inserting moves the strings, and a short string's
  // characters can move with it.
  args.insert(args.begin(), "rsterm");
  // No null pointer closes this argv, so the parser has to go by the count alone.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return rsterm::parse_options(static_cast<int>(argv.size()), argv.data(), options, message);
}

class RstermOptionsTest : public ::testing::Test {
 protected:
  // The variable and the platform settings belong to the whole process, so a --line parsed in one
  // test would otherwise still be set in the next.
  void SetUp() override {
    unsetenv("RS232C_LINE");
    *platform_settings() = PlatformSettings{};
  }
  void TearDown() override { SetUp(); }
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
  // The machine code is one above the option's digit: -m1 gives 2, the IBM type, and the default 1
  // is the PC-9801.
  EXPECT_EQ(o.settings.machine, 2);
  // A rate is stored as its place in the driver's table, counted from 0 at 75 baud, which puts
  // 19200 at 8.
  EXPECT_EQ(o.settings.baud, 8);
  // Data bits are stored less five, so 7 becomes 2.
  EXPECT_EQ(o.settings.data_bits, 2);
  // Parity and stop bits go through as the codes given: parity 3 is even, stop bits 3 means two.
  EXPECT_EQ(o.settings.parity, 3);
  EXPECT_EQ(o.settings.stop_bits, 3);
  EXPECT_EQ(o.settings.flow, 1);
  EXPECT_EQ(o.enter, rsterm::Enter::kCrLf);
  EXPECT_TRUE(o.maps.inlcrnl && o.echo && o.hex && o.timestamps && o.log_from_start);
  EXPECT_EQ(o.log_path, "s.log");
  // A caret and a letter give the control character: 'a' is 0x61, and its low five bits are 0x01.
  EXPECT_EQ(o.prefix, 0x01);
  EXPECT_STREQ(cli_line_name(), "tcp:localhost:9");
}

TEST_F(RstermOptionsTest, TerminalOptionsForRigsLandInTheOptions) {
  rsterm::Options o;
  std::string message;
  // The two --map options add up: the second adds IGNCR and leaves the first one's ICRNL and OCRNL
  // set.
  ASSERT_EQ(parse({"--map", "ICRNL,OCRNL", "--map=IGNCR", "--char-delay", "20",
                   "--line-delay=300", "--gap", "50", "--script", "check.rst", "--no-reconnect",
                   "-B38400", "--read-only", "--exit-after=250", "--dtr", "off", "--rts=off",
                   "--pulse", "50", "--at-quits"},
                  &o, &message),
            rsterm::Parsed::kRun)
      << message;
  EXPECT_TRUE(o.maps.icrnl && o.maps.ocrnl && o.maps.igncr);
  EXPECT_FALSE(o.maps.inlcrnl || o.maps.onlcrnl);
  EXPECT_EQ(o.char_delay_ms, 20u);
  EXPECT_EQ(o.line_delay_ms, 300u);
  EXPECT_EQ(o.gap_ms, 50u);
  EXPECT_EQ(o.script_path, "check.rst");
  EXPECT_FALSE(o.reconnect);
  EXPECT_EQ(o.settings.baud, 9);
  // The note is for a rate that is replaced by another; 38400 is in the table, so it stays empty.
  EXPECT_EQ(o.baud_note, "");
  EXPECT_TRUE(o.read_only && o.at_quits);
  EXPECT_EQ(o.exit_after_ms, 250u);
  EXPECT_FALSE(o.dtr || o.rts);
  EXPECT_EQ(o.pulse_ms, 50u);
}

// Every rate of the driver's table, and qsample1's 1800, which runs at 2400 and says so.
TEST_F(RstermOptionsTest, RateTakesTheDriversTableAndNames1800) {
  // In the order of the driver's codes, so that the index is the code expected below.
  const char* rates[] = {"75", "150", "300", "600", "1200", "2400", "4800", "9600", "19200",
                         "38400", "57600", "115200"};
  for (int16_t code = 0; code < 12; ++code) {
    rsterm::Options o;
    std::string message;
    // -M1 picks the IBM type, because the default machine refuses the top rates, as -B115200 shows
    // at the end of this test.
    ASSERT_EQ(parse({"-M1", std::string("-b") + rates[code]}, &o, &message),
              rsterm::Parsed::kRun)
        << rates[code];
    EXPECT_EQ(o.settings.baud, code);
  }
  rsterm::Options o;
  std::string message;
  ASSERT_EQ(parse({"-B1800"}, &o, &message), rsterm::Parsed::kRun);
  EXPECT_EQ(o.settings.baud, 5);
  EXPECT_NE(o.baud_note.find("runs at 2400"), std::string::npos);
  // In turn: above the table, no digits, the letter O for zeros, zero, and a rate the default
  // PC-9801 lacks.
  for (const char* refused : {"-B230400", "-B", "-B96OO", "-B0", "-B115200"}) {
    EXPECT_EQ(parse({refused}, &o, &message), rsterm::Parsed::kRefused) << refused;
  }
}

// The answer to Ctrl-T s: any of rate, data bits, parity, stop bits over what there is.
TEST(RstermSettingsText, AppliesWhatIsGivenAndRefusesTheRestWhole) {
  struct Case {
    const char* text;
    bool taken;
    AppSettings after;  // machine, baud, data bits, parity, stop bits, flow, port
  };
  // The IBM type at 9600 baud with 8 data bits, no parity, 1 stop bit and flow control on.
  const AppSettings start = {2, 7, 3, 0, 1, 1, 0};
  // A lone digit is told by its value: 1, 1.5 and 2 are stop bits, 5 to 8 data bits. So "2 6" sets
  // stop bits code 3 and data bits code 1. "19200 7X2" starts with a good rate, yet its bad frame
  // must leave the rate at 7 too.
  const Case cases[] = {
      {"19200 8E1", true, {2, 8, 3, 3, 1, 1, 0}}, {"7E2", true, {2, 7, 2, 3, 3, 1, 0}},
      {"  300 ", true, {2, 2, 3, 0, 1, 1, 0}},    {"o", true, {2, 7, 3, 1, 1, 1, 0}},
      {"5N1.5", true, {2, 7, 0, 0, 2, 1, 0}},     {"2 6", true, {2, 7, 1, 0, 3, 1, 0}},
      {"19200 7X2", false, start},                {"", false, start},
      {"115200", true, {2, 11, 3, 0, 1, 1, 0}},   {"9E1", false, start},
      {"230400", false, start},
      {"8E3", false, start},
  };
  for (const Case& c : cases) {
    AppSettings s = start;
    EXPECT_EQ(rsterm::apply_settings_text(c.text, &s), c.taken) << c.text;
    // Compares the whole struct, so a refused text that changed one field shows, and so does a
    // change to machine, flow or port, which the text cannot name. Padding added to AppSettings
    // would make the comparison unreliable.
    EXPECT_EQ(std::memcmp(&s, &c.after, sizeof s), 0) << c.text;
  }
  AppSettings pc98 = {1, 7, 3, 0, 1, 0, 0};
  EXPECT_FALSE(rsterm::apply_settings_text("57600", &pc98)) << "the PC-9801 has no 57600";
  EXPECT_EQ(pc98.baud, 7);
}

TEST_F(RstermOptionsTest, DefaultsAreQsample1sWithCrAndCtrlT) {
  rsterm::Options o;
  std::string message;
  ASSERT_EQ(parse({}, &o, &message), rsterm::Parsed::kRun);
  EXPECT_EQ(o.settings.machine, 1);
  EXPECT_EQ(o.settings.baud, 7);
  EXPECT_EQ(o.enter, rsterm::Enter::kCr);
  EXPECT_EQ(o.prefix, 0x14);
  // SetUp has removed RS232C_LINE, so this is the line used when nothing names one.
  EXPECT_STREQ(cli_line_name(), "sim");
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
    // A device that does not exist, so a line taken from the environment would show in the name.
    setenv("RS232C_LINE", "/nonexistent/tty", 1);
    rsterm::Options o;
    std::string message;
    ASSERT_EQ(parse(c.args, &o, &message), rsterm::Parsed::kRun) << message;
    EXPECT_STREQ(cli_line_name(), c.line);
  }
}

TEST_F(RstermOptionsTest, LineOptionHelperTakesBothFormsAndRefusesAnEmptyLine) {
  struct Case {
    std::vector<std::string> args;
    int16_t result;
    int index_after;
  };
  // The index ends on the last argument used: 1 after "--line loop", so a loop that then adds one
  // goes on at "x". With the = form, a missing line or another's option it stays where it was.
  // "--lines" shows that the name must match whole.
  const Case cases[] = {
      {{"--line", "loop", "x"}, CLI_LINE_TAKEN, 1},
      {{"--line=loop"}, CLI_LINE_TAKEN, 0},
      {{"--line"}, CLI_LINE_MISSING, 0},
      {{"--line="}, CLI_LINE_MISSING, 0},
      {{"--line", ""}, CLI_LINE_MISSING, 0},
      {{"--lines", "loop"}, CLI_LINE_NOT_MINE, 0},
      {{"-L8"}, CLI_LINE_NOT_MINE, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    int index = 0;
    EXPECT_EQ(cli_line_option(static_cast<int>(argv.size()), argv.data(), &index), c.result)
        << c.args.front();
    EXPECT_EQ(index, c.index_after) << c.args.front();
  }
}

TEST_F(RstermOptionsTest, CharsetSetsWhatTheConsoleShowsAndBytesIsTheDefault) {
  struct Case {
    std::vector<std::string> args;
    const char* console;  // what the console shows after the parse; nullptr: refused
    const char* refusal = "";
  };
  const Case cases[] = {
      {{}, "bytes"},
      {{"--charset", "sjis"}, "sjis"},
      {{"--charset=bytes"}, "bytes"},
      {{"--charset", "utf8"}, nullptr, "'--charset utf8': --charset takes sjis or bytes"},
      {{"--charset"}, nullptr, "'--charset' needs sjis|bytes"},
  };
  for (const Case& c : cases) {
    // The environment asks for sjis in each case, so the first one shows that a parse without
    // --charset still sets bytes.
    setenv("RS232C_CONSOLE", "sjis", 1);
    rsterm::Options o;
    std::string message;
    const rsterm::Parsed parsed = parse(c.args, &o, &message);
    if (c.console == nullptr) {
      EXPECT_EQ(parsed, rsterm::Parsed::kRefused);
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      continue;
    }
    ASSERT_EQ(parsed, rsterm::Parsed::kRun) << message;
    EXPECT_STREQ(platform_settings()->console, c.console);
  }
  // The fixture resets only RS232C_LINE, so this variable is removed here.
  unsetenv("RS232C_CONSOLE");
}

// The profile file's lines: sections, keys with and without values, comments; each bad line
// named by the file and its number.
TEST(RstermProfiles, SectionsAndTheirKeysAreReadAndABadLineIsNamed) {
  rsterm::Profiles profiles;
  std::string error;
  // "p" is just the name used in error messages; the text itself is the second argument.
  ASSERT_TRUE(rsterm::parse_profiles("p", "# units\n[unit]\n line = /dev/ttyUSB0 \nbaud=19200\n"
                                          "echo\n\n; old\n[other.one]\nmap = ICRNL,OCRNL\n",
                                     &profiles, &error))
      << error;
  ASSERT_EQ(profiles.size(), 2u);
  const std::vector<rsterm::ProfileEntry>& unit = profiles["unit"];
  ASSERT_EQ(unit.size(), 3u);
  EXPECT_EQ(unit[0].line, 3);
  EXPECT_EQ(unit[0].key, "line");
  EXPECT_EQ(unit[0].value, "/dev/ttyUSB0");
  EXPECT_EQ(unit[1].value, "19200");
  // A key without = is marked as having no value, which keeps a plain switch apart from a key with
  // an empty value.
  EXPECT_FALSE(unit[2].has_value);
  EXPECT_EQ(profiles["other.one"][0].value, "ICRNL,OCRNL");

  struct Bad {
    const char* text;
    const char* error;
  };
  // A repeated section is reported at its second place and names the first. The escape byte comes
  // back as the visible text \x1b, so printing the message does not send a control sequence to the
  // terminal.
  const Bad bad[] = {
      {"line = loop\n", "p:1: 'line' before any [section]"},
      {"[unit\n", "p:1: '[unit' needs a closing ]"},
      {"[]\n", "p:1: '[]': a section's name"},
      {"[a]\n[b]\n[a]\n", "p:3: section [a] again (first at line 1)"},
      {"[a]\n= 3\n", "p:2: '= 3' is no option = value"},
      {"[a]\nba ud = 3\n", "p:2: 'ba ud = 3' is no option = value"},
      {"[a]\n\x1b[2J\n", "p:2: '\\x1b[2J' is no option = value"},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(rsterm::parse_profiles("p", b.text, &profiles, &error)) << b.text;
    // rfind from position 0 tests for a prefix, so a message may go on after the part given here.
    EXPECT_EQ(error.rfind(b.error, 0), 0u) << error;
  }
}

// `rsterm unit` takes the section's options, and the command line's win; a bad key or value
// names the file's line.
TEST_F(RstermOptionsTest, AProfileGivesItsOptionsAndTheCommandLineWins) {
  e2e::TempDir dir;
  const std::string path = dir.path() + "/config";
  std::ofstream(path) << "[unit]\nline = loop\nbaud = 19200\nmap = ICRNL\necho = on\n"
                         "[bad]\nbaud = 1234\n[flag]\nhex = maybe\n";
  rsterm::Options o;
  std::string message;
  // "unit" names a section, so it selects the profile and is not taken as a line. The bad values
  // in [bad] and [flag] do no harm while those sections are not chosen.
  ASSERT_EQ(parse({"--config", path, "unit", "-B300"}, &o, &message), rsterm::Parsed::kRun)
      << message;
  EXPECT_STREQ(cli_line_name(), "loop");
  // 300 from the command line (code 2) wins over the profile's 19200 (code 8), while the keys it
  // does not name still apply.
  EXPECT_EQ(o.settings.baud, 2);
  EXPECT_TRUE(o.maps.icrnl && o.echo);

  ASSERT_EQ(parse({"--config", path, "unit", "--line", "sim"}, &o, &message),
            rsterm::Parsed::kRun)
      << message;
  EXPECT_STREQ(cli_line_name(), "sim");

  struct Bad {
    std::vector<std::string> args;
    std::string error;
  };
  // A profile's key is reported as the long option it stands for, after the file and line. A file
  // named by --config has to be readable; the default file may be absent.
  const Bad bad[] = {
      {{"--config", path, "bad"}, "rsterm: " + path + ":7: invalid option '--baud=1234'"},
      {{"--config", path, "flag"}, "rsterm: " + path + ":9: hex takes no value, or on"},
      {{"--config", dir.path() + "/none", "unit"},
       "rsterm: " + dir.path() + "/none: No such file or directory"},
      {{"--config", dir.path(), "unit"}, "rsterm: " + dir.path() + ": Is a directory"},
  };
  for (const Bad& b : bad) {
    rsterm::Options other;
    EXPECT_EQ(parse(b.args, &other, &message), rsterm::Parsed::kRefused) << b.error;
    EXPECT_EQ(message.rfind(b.error, 0), 0u) << message;
  }
  std::ofstream(path) << "[unit]\nbogus = 1\n";
  // "loop" matches no section, and still the unknown key in [unit] refuses the run: keys are
  // checked throughout the file, values in the chosen section.
  EXPECT_EQ(parse({"--config", path, "loop"}, &o, &message), rsterm::Parsed::kRefused);
  EXPECT_EQ(message, "rsterm: " + path + ":2: no option 'bogus' for a profile (rsterm --help "
                     "lists the options)");
}

// Without --config the profiles come from $XDG_CONFIG_HOME/rsterm/config, else from
// ~/.config/rsterm/config; no such file is no profile.
TEST_F(RstermOptionsTest, TheDefaultProfileFileIsUnderTheConfigHome) {
  e2e::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/.config/rsterm");
  std::ofstream(dir.path() + "/.config/rsterm/config") << "[unit]\nline = loop\n";
  const char* home = getenv("HOME");
  // Copied, because the setenv below may invalidate the pointer getenv gave.
  const std::string saved_home = home != nullptr ? home : "";
  setenv("HOME", dir.path().c_str(), 1);
  // XDG_CONFIG_HOME is looked at before HOME, so one set by the caller would hide the file just
  // written.
  unsetenv("XDG_CONFIG_HOME");
  rsterm::Options o;
  std::string message;
  EXPECT_EQ(parse({"unit"}, &o, &message), rsterm::Parsed::kRun) << message;
  EXPECT_STREQ(cli_line_name(), "loop");
  setenv("XDG_CONFIG_HOME", (dir.path() + "/elsewhere").c_str(), 1);
  EXPECT_EQ(parse({"unit"}, &o, &message), rsterm::Parsed::kRun) << message;
  // With XDG_CONFIG_HOME set, the file under HOME is not tried. No profile is found, so "unit" is
  // taken as the name of a line.
  EXPECT_STREQ(cli_line_name(), "unit");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
