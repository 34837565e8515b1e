// The line setting parser: which settings open which line, and the one-line errors for the
// ones that cannot be opened.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/line/conditions.h"
#include "platform/line/lines.h"

namespace {

// A kind of the caller's own, as the default machine adds its built-in unit.
const line::LineKind kOwnKinds[] = {
    {"unit", line::SettingForm::kWordOptions, "unit[:OPTIONS]",
     [](std::string_view setting, std::string_view options, std::string* error) {
       // The one way this opener fails, with a message of its own. Other options, such as the "x"
       // of "unit:x", and a plain "unit" go on to open a line.
       if (options == "bad") {
         *error = line::line_error(setting, "bad options");
         // A failed open is a null pointer with the reason in *error. The tests below expect
         // open_line() to hand both on unchanged.
         return std::unique_ptr<line::Line>();
       }
       // No kinds are passed on here, so "loop" is the host's loop. With kOwnKinds passed along it
       // would reach the entry below and fail with "not here".
       return line::open_line("loop", error);
     }},
    // Takes the host's loop away, and is not offered.
    {"loop", line::SettingForm::kWord, "",
     [](std::string_view setting, std::string_view, std::string* error) {
       *error = line::line_error(setting, "not here");
       return std::unique_ptr<line::Line>();
     }},
};

// A setting and the name its line must report once open.
struct Valid {
  const char* setting;
  const char* name;
};

TEST(OpenLine, ValidSettingsOpenTheirLine) {
  const Valid cases[] = {
      {"loop", "loop"},
  };
  for (const Valid& c : cases) {
    // Made anew for each case, so the check for an empty error cannot see text left by an earlier
    // one.
    std::string error;
    auto line = line::open_line(c.setting, &error);
    // Stops the test on null, because the next check dereferences the line.
    ASSERT_NE(line, nullptr) << "'" << c.setting << "': " << error;
    EXPECT_EQ(line->name(), c.name);
    EXPECT_EQ(error, "");
  }
}

// The expected text is a std::string because many of the cases join it at run time, from the
// shared list or from strerror().
struct Invalid {
  const char* setting;
  std::string error;
};

TEST(OpenLine, BadSettingsGiveOneLineNamingTheValue) {
  // Given for a setting whose word is no known kind. The whole word has to match: "loopy" gets
  // this list, while "loop:1" is recognised as loop and is told the form of that kind alone.
  const std::string unknown =
      "unknown line (expected loop, a device path, tcp:HOST:PORT, cable:PATH:A|B or "
      "rfc2217:HOST:PORT)";
  // The cases go from unknown words through missing parts and bad ports to settings that are well
  // formed but that the host refuses. Ports are tried on both sides of the range: 0 and 65536
  // fail, as do an empty port and one with trailing text such as "80x".
  const Invalid cases[] = {
      {"foo", "line 'foo': " + unknown},
      {"loopy", "line 'loopy': " + unknown},
      {"", "line '': " + unknown},
      {"sim", "line 'sim': " + unknown},
      {"dev/ttyS0", "line 'dev/ttyS0': " + unknown},
      {"loop:1", "line 'loop:1': expected loop"},
      {"tcp", "line 'tcp': expected tcp:HOST:PORT"},
      {"tcp:", "line 'tcp:': expected tcp:HOST:PORT"},
      {"tcp:localhost", "line 'tcp:localhost': expected tcp:HOST:PORT"},
      {"tcp::9000", "line 'tcp::9000': expected tcp:HOST:PORT"},
      {"rfc2217", "line 'rfc2217': expected rfc2217:HOST:PORT"},
      {"rfc2217:localhost", "line 'rfc2217:localhost': expected rfc2217:HOST:PORT"},
      {"rfc2217:localhost:0", "line 'rfc2217:localhost:0': bad port '0' (expected 1 to 65535)"},
      {"tcp:localhost:", "line 'tcp:localhost:': bad port '' (expected 1 to 65535)"},
      {"tcp:localhost:0", "line 'tcp:localhost:0': bad port '0' (expected 1 to 65535)"},
      {"tcp:localhost:65536", "line 'tcp:localhost:65536': bad port '65536' (expected 1 to 65535)"},
      {"tcp:localhost:80x", "line 'tcp:localhost:80x': bad port '80x' (expected 1 to 65535)"},
      {"/nonexistent/ttyS9",
       std::string("line '/nonexistent/ttyS9': cannot open: ") + std::strerror(ENOENT)},
      {"/dev/null", "line '/dev/null': not a terminal device"},
      {"cable", "line 'cable': expected cable:PATH:A|B"},
      {"cable:/tmp/c", "line 'cable:/tmp/c': expected cable:PATH:A or cable:PATH:B"},
      {"cable::A", "line 'cable::A': expected cable:PATH:A or cable:PATH:B"},
      {"cable:/tmp/c:C", "line 'cable:/tmp/c:C': expected cable:PATH:A or cable:PATH:B"},
      {"cable:/nonexistent/c:A",
       std::string("line 'cable:/nonexistent/c:A': cannot open '/nonexistent/c': ") +
           std::strerror(ENOENT)},
  };
  for (const Invalid& c : cases) {
    std::string error;
    EXPECT_EQ(line::open_line(c.setting, &error), nullptr) << c.setting;
    EXPECT_EQ(error, c.error);
  }
}

// The caller's kinds come first, take the place of a host kind of their word, and are
// offered in the messages (those with a form to show).
TEST(OpenLine, OwnKindsComeFirstAndAreOffered) {
  std::string error;
  EXPECT_NE(line::open_line("unit", &error, nullptr, kOwnKinds), nullptr) << error;
  EXPECT_NE(line::open_line("unit:x", &error, nullptr, kOwnKinds), nullptr) << error;
  // These options reach the opener's own failure, so the message is the one written there and not
  // the general list.
  EXPECT_EQ(line::open_line("unit:bad", &error, nullptr, kOwnKinds), nullptr);
  EXPECT_EQ(error, "line 'unit:bad': bad options");
  // The host has a loop that would open, so this failure shows that the caller's entry took its
  // place.
  EXPECT_EQ(line::open_line("loop", &error, nullptr, kOwnKinds), nullptr);
  EXPECT_EQ(error, "line 'loop': not here");
  // "unity" merely begins with a known word. The list in its message starts with the caller's form
  // and has no loop at all, since the entry that replaced it has an empty form.
  EXPECT_EQ(line::open_line("unity", &error, nullptr, kOwnKinds), nullptr);
  EXPECT_EQ(error,
            "line 'unity': unknown line (expected unit[:OPTIONS], a device path, "
            "tcp:HOST:PORT, cable:PATH:A|B or rfc2217:HOST:PORT)");
  std::optional<line::Conditions> conditions;
  // A condition prefix works in front of the caller's kinds too: the brackets are taken off before
  // "unit" is looked up.
  EXPECT_NE(line::open_line("[paced]unit", &error, &conditions, kOwnKinds), nullptr) << error;
  EXPECT_TRUE(conditions && conditions->paced);
}

TEST(OpenLine, ConditionsInBracketsOpenTheLineAndGiveTheirItems) {
  std::string error;
  // Filled on purpose: the check below then shows that a setting without brackets clears what the
  // caller had there.
  std::optional<line::Conditions> conditions = line::Conditions{};
  auto plain = line::open_line("loop", &error, &conditions);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(conditions);
  auto conditioned =
      line::open_line("[paced,seed=9,rx:drop=1%]loop", &error, &conditions);
  ASSERT_NE(conditioned, nullptr) << error;
  ASSERT_TRUE(conditions);
  EXPECT_TRUE(conditions->paced);
  EXPECT_EQ(conditions->seed, 9u);
  // Of the three items just "rx:drop=1%" is a rate; paced and the seed have fields of their own.
  EXPECT_EQ(conditions->rates.size(), 1u);
  // Without a place to put them, conditions make the open fail, so a caller cannot lose them
  // unnoticed.
  EXPECT_EQ(line::open_line("[paced]loop", &error), nullptr) << "no place for the conditions";
  EXPECT_TRUE(error.starts_with("line '[paced]loop': ")) << error;
  EXPECT_EQ(line::open_line("[paced,fast]loop", &error), nullptr);
  EXPECT_TRUE(error.starts_with("line '[paced,fast]loop': ")) << error;
  EXPECT_NE(error.find("fast"), std::string::npos) << error;
  // The conditions are well formed here and the rest fails, so the message names "nowhere" without
  // its brackets. The two refusals above quote the whole setting.
  EXPECT_EQ(line::open_line("[paced]nowhere", &error, &conditions), nullptr);
  EXPECT_TRUE(error.starts_with("line 'nowhere': ")) << error;
}

}  // namespace
