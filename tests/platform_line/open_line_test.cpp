// The line setting parser: which settings open which line, and the one-line errors for the
// ones that cannot be opened.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/line/conditions.h"
#include "platform/line/lines.h"

namespace {

// Runs settings through line::open_line, which returns a line or null and puts the reason for a
// refusal into the caller's string. The table tests give each setting a fresh error string and
// compare the name or the whole message. The last two tests mostly compare only how a message
// begins, and they reuse one string, so each check there must stand before the next call. The
// bracket test also shares one optional for the conditions, which has to be read before it is
// passed again.
struct Valid {
  const char* setting;
  const char* name;
};

TEST(OpenLine, ValidSettingsOpenTheirLine) {
  const Valid cases[] = {
      {"", "sim"},
      {"sim", "sim"},
      {"sim:crlf", "sim:crlf"},
      {"sim:results=12 34 56;78 90 12,crlf", "sim:results=12 34 56;78 90 12,crlf"},
      {"loop", "loop"},
  };
  for (const Valid& c : cases) {
    std::string error;
    auto line = line::open_line(c.setting, &error);
    // Has to be an ASSERT: the next check goes through the pointer, and a null one would end the
    // whole run instead of this test.
    ASSERT_NE(line, nullptr) << "'" << c.setting << "': " << error;
    EXPECT_EQ(line->name(), c.name);
    EXPECT_EQ(error, "");
  }
}

// The message is a std::string because many rows join it from the shared text or from strerror()
// at run time.
struct Invalid {
  const char* setting;
  std::string error;
};

TEST(OpenLine, BadSettingsGiveOneLineNamingTheValue) {
  const std::string unknown =
      "unknown line (expected sim[:OPTIONS], loop, a device path, tcp:HOST:PORT, "
      "cable:PATH:A|B or rfc2217:HOST:PORT)";
  // The rows sit close to a border between two errors. "loopy" begins with a known word but is
  // unknown as a whole, while "loop:1" is the known kind with a wrong rest. An empty host, as in
  // "tcp::9000", breaks the form; an empty port, as in "tcp:localhost:", is reported as a bad port
  // ''.
  const Invalid cases[] = {
      {"foo", "line 'foo': " + unknown},
      {"loopy", "line 'loopy': " + unknown},
      {"simulator", "line 'simulator': " + unknown},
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

TEST(OpenLine, BadSimOptionsAreNamedWithTheSetting) {
  std::string error;
  EXPECT_EQ(line::open_line("sim:no-such-option", &error), nullptr);
  EXPECT_TRUE(error.starts_with("line 'sim:no-such-option': ")) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

TEST(OpenLine, ConditionsInBracketsOpenTheLineAndGiveTheirItems) {
  std::string error;
  // Starts out holding a value, so that the check after opening plain "loop" proves that open_line
  // empties it when the setting has no brackets.
  std::optional<line::Conditions> conditions = line::Conditions{};
  auto plain = line::open_line("loop", &error, &conditions);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(conditions);
  auto conditioned =
      line::open_line("[paced,seed=9,rx:drop=1%]sim:results=1 2;3", &error, &conditions);
  ASSERT_NE(conditioned, nullptr) << error;
  ASSERT_TRUE(conditions);
  EXPECT_TRUE(conditions->paced);
  EXPECT_EQ(conditions->seed, 9u);
  EXPECT_EQ(conditions->rates.size(), 1u);
  // Plain "loop" opened above, so it is the bracket that is refused when the caller passes no
  // optional to receive the conditions.
  EXPECT_EQ(line::open_line("[paced]loop", &error), nullptr) << "no place for the conditions";
  EXPECT_TRUE(error.starts_with("line '[paced]loop': ")) << error;
  EXPECT_EQ(line::open_line("[paced,fast]loop", &error), nullptr);
  EXPECT_TRUE(error.starts_with("line '[paced,fast]loop': ")) << error;
  EXPECT_NE(error.find("fast"), std::string::npos) << error;
  // Here the brackets themselves are good and were taken off first, so the error names 'nowhere'
  // alone. The two errors above quote the setting with its brackets.
  EXPECT_EQ(line::open_line("[paced]nowhere", &error, &conditions), nullptr);
  EXPECT_TRUE(error.starts_with("line 'nowhere': ")) << error;
}

}  // namespace
