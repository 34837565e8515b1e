// The unit engine's exchanges: what the unit sends for each command line under each
// scenario, fed byte by byte as a line would.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "unitsim/unit_sim.h"

namespace unitsim {
namespace {

// Feeds input to a UnitSim one byte at a time and compares everything it sends with an exact
// string. Since receive appends to one output, echo, data, status and prompt appear in the order
// the unit produced them. The unit keeps its state between calls, so a test may feed the same one
// again. Most tests go through run_cases, which builds a new unit per case from option text; the
// last two fill in a Scenario directly.
std::string feed(UnitSim& unit, std::string_view in) {
  std::string out;
  for (char c : in) unit.receive(static_cast<uint8_t>(c), out);
  return out;
}

struct Case {
  const char* options;  // line form
  const char* in;
  const char* out;
};

void run_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("options \"") + c.options + "\", in \"" + c.in + "\"");
    Scenario scenario;
    std::string error;
    // A fatal assertion returns from this helper only, so options that fail to parse also end the
    // remaining cases of that test.
    ASSERT_TRUE(parse_options(c.options, &scenario, &error)) << error;
    UnitSim unit(scenario);
    EXPECT_EQ(feed(unit, c.in), c.out);
  }
}

TEST(UnitSimDialogue, CommandsAnswerDataStatusAndPrompt) {
  // GS 0 sends the first result and each N the next; past the last one N answers just the end
  // status, '%' unless n-status changes it. Another GS 0 starts from the first result again.
  run_cases({
      {"", "GS 0\r\n", "GS 0\r\n120 340 87!>"},
      {"results=12 34 56;78 90 12", "GS 0\r\nN\r\nN\r\nN\r\n",
       "GS 0\r\n12 34 56!>N\r\n78 90 12!>N\r\n%>N\r\n%>"},
      {"results=1 2 3,n-status=?", "GS 0\r\nN\r\n", "GS 0\r\n1 2 3!>N\r\n?>"},
      {"results=1 2 3;4 5 6", "GS 0\r\nN\r\nGS 0\r\n",
       "GS 0\r\n1 2 3!>N\r\n4 5 6!>GS 0\r\n1 2 3!>"},
      {"", "E\r\n", "E\r\n!>"},
      {"e-status=%", "E\r\n", "E\r\n%>"},
      {"", "C\n", "C\n!>"},
      {"", "C\r\n", "C\r\n!>"},
      {"", "GS 0\n", "GS 0\n120 340 87!>"},
  });
}

TEST(UnitSimDialogue, AnythingElseIsNotAccepted) {
  // The match is exact in case and spaces. Only one CR before the LF belongs to the line end, so
  // "GS 0\r\r\n" is an unknown command. A '?' is not held: the E after it answers '!'.
  run_cases({
      {"", "XY\r\n", "XY\r\n?>"},
      {"", "\r\n", "\r\n?>"},
      {"", "gs 0\r\n", "gs 0\r\n?>"},
      {"", "GS 0 \r\n", "GS 0 \r\n?>"},
      {"", "GS 0\r\r\n", "GS 0\r\r\n?>"},
      {"gs-status=?", "GS 0\r\nE\r\n", "GS 0\r\n?>E\r\n!>"},
  });
}

TEST(UnitSimDialogue, UnitErrorHoldsUntilClear) {
  // While '%' is held even XY gets it instead of '?'. The failed GS 0 uses up no result, so N
  // after C sends the first one.
  run_cases({
      {"gs-status=%", "GS 0\r\nN\r\nE\r\nXY\r\nC\nE\r\n",
       "GS 0\r\n%>N\r\n%>E\r\n%>XY\r\n%>C\n!>E\r\n!>"},
      {"gs-status=%", "GS 0\r\nGS 0\r\nC\r\nN\r\n", "GS 0\r\n%>GS 0\r\n%>C\r\n!>N\r\n120 340 87!>"},
      // Running out of results is not an error the unit holds.
      {"results=1 2 3", "GS 0\r\nN\r\nE\r\n", "GS 0\r\n1 2 3!>N\r\n%>E\r\n!>"},
  });
}

TEST(UnitSimDialogue, ScenarioShapesTheReplies) {
  // Padding digits run 0 to 9 and start over, so pad=12 ends in 01. Padding and crlf apply to
  // replies with data, not to a bare status. The command named by silent-after is still echoed,
  // later ones are not.
  run_cases({
      {"results=12 34 56,crlf", "GS 0\r\nN\r\nE\r\n", "GS 0\r\n12 34 56\r\n!>N\r\n%>E\r\n!>"},
      {"results=12 34 56,no-echo", "GS 0\r\nN\r\nC\n", "12 34 56!>%>!>"},
      {"silent-after=N", "GS 0\r\nN\r\nE\r\nC\n", "GS 0\r\n120 340 87!>N\r\n"},
      {"silent-after=GS 0", "GS 0\r\nE\r\n", "GS 0\r\n"},
      {"silent-after=GS 0,no-echo", "GS 0\r\nE\r\n", ""},
      {"results=1 2 3,pad=12,no-echo", "GS 0\nN\n", "1 2 3 012345678901!>%>"},
      {"results=1 2 3,pad=3,crlf,no-echo", "GS 0\n", "1 2 3 012\r\n!>"},
  });
}

// Typed in a terminal, Enter sends CR alone or CR LF; a bare LF still ends a line.
TEST(UnitSimDialogue, CrEndsACommandAndTheLfAfterItBelongsToIt) {
  // In "GS 0\r\r\n" the second CR ends an empty line, answered "?>", and the LF after it is only
  // echoed. An LF that follows another LF ends an empty line too.
  run_cases({
      {"cr", "GS 0\rN\rE\r", "GS 0\r120 340 87!>N\r95 210 64!>E\r!>"},
      {"cr", "GS 0\r\nN\r\n", "GS 0\r120 340 87!>\nN\r95 210 64!>\n"},
      {"cr", "GS 0\nN\r", "GS 0\n120 340 87!>N\r95 210 64!>"},
      {"cr", "GS 0\r\r\nE\r", "GS 0\r120 340 87!>\r?>\nE\r!>"},
      {"cr,no-echo", "GS 0\r\n\nE\r\n", "120 340 87!>?>!>"},
      {"", "GS 0\rN\r", "GS 0\rN\r"},  // without cr a CR ends nothing
  });
}

TEST(UnitSimDialogue, OverlongLineIsAnsweredAsUnknownAndTheNextLineServed) {
  // The excess must be dropped up to the line end: a single "?>" shows that the tail was not taken
  // as a second command.
  std::string line(UnitSim::kMaxCommand + 40, 'A');
  Scenario scenario;
  scenario.echo = false;
  UnitSim unit(scenario);
  EXPECT_EQ(feed(unit, line + "\r\n"), "?>");
  EXPECT_EQ(feed(unit, "GS 0\r\n"), "120 340 87!>");
}

TEST(UnitSimDialogue, NoResultsAnswersEndStatusToGs0) {
  Scenario scenario;
  // With no results GS 0 behaves like N past the last one and sends the end status without data.
  scenario.results.clear();
  scenario.n_end_status = '?';
  UnitSim unit(scenario);
  EXPECT_EQ(feed(unit, "GS 0\r\nN\r\nE\r\n"), "GS 0\r\n?>N\r\n?>E\r\n!>");
}

}  // namespace
}  // namespace unitsim
