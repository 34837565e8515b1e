// The search dialogue over the scripted transport: what is printed, what goes out on the
// line and the result, for the unit's answers that matter; the reply splitter on its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/dialogue.h"
#include "comm/comm.h"
#include "tests/app/fake_comm.h"

namespace {

struct Fields {
  char first[16];
  char second[16];
  char third[16];
};

// Splits `text` into buffers with guard bytes behind the 10 the splitter may use.
Fields split(const char* text) {
  Fields f;
  std::memset(&f, 'G', sizeof f);
  split_reply(text, f.first, f.second, f.third);
  for (const char* field : {f.first, f.second, f.third}) {
    for (int i = DLG_FIELD_SIZE; i < 16; i++) EXPECT_EQ(field[i], 'G') << "write past the field";
  }
  return f;
}

struct SplitCase {
  const char* text;
  const char* first;
  const char* second;
  const char* third;
};

TEST(SplitReply, FieldsFollowSpacesAndLineEnds) {
  const SplitCase cases[] = {
      {"12 34 56", "12", "34", "56"},
      {"12 34 56\r\n", "12", "34", "56\r"},     // CR kept, LF dropped in the third field
      {"1\n2 3\n4 5", "1\n2", "3\n4", "5"},     // LF kept in the first two fields
      {"12  56", "12", "", "56"},               // two spaces leave an empty field
      {"1 2 3 4 5", "1", "2", "3"},             // a fourth part is dropped
      {"", "", "", ""},
      {"1234567890ABC 23456789012 x", "123456789", "234567890", "x"},  // 9 kept of each
  };
  for (const SplitCase& c : cases) {
    Fields f = split(c.text);
    EXPECT_STREQ(f.first, c.first) << c.text;
    EXPECT_STREQ(f.second, c.second) << c.text;
    EXPECT_STREQ(f.third, c.third) << c.text;
  }
}

struct DialogueCase {
  const char* name;
  std::vector<std::string> answers;  // one per command, after its echo
  std::string refused;               // a command the send refuses
  int16_t result;
  std::string printed;
  std::string sent;
  std::string left = "";  // scripted bytes the dialogue leaves unread
};

// Runs the dialogue over the script; what it printed is returned.
std::string run(const DialogueCase& c, int16_t* result) {
  fake_comm::reset(c.answers, c.refused);
  testing::internal::CaptureStdout();
  try {
    *result = run_search();
  } catch (const fake_comm::Starved&) {
    ADD_FAILURE() << c.name << ": the dialogue waited on a silent line";
  }
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

const std::string kHundredFields = std::string(98, 'a') + " 5 6";

TEST(RunSearch, PrintsResultsAndSendsCommandsInOrder) {
  const DialogueCase cases[] = {
      {"three more results then %",
       {"12 34 56!>", "1 2 3!>", "4 5 6!>", "7 8 9!>", "%>", "!>"},
       "",
       DLG_OK,
       "XPOS:12, YPOS:34, SCORE:56\nXPOS:1, YPOS:2, SCORE:3\nXPOS:4, YPOS:5, SCORE:6\n"
       "XPOS:7, YPOS:8, SCORE:9\n",
       "GS 0\r\nN\r\nN\r\nN\r\nN\r\nE\r\n"},
      {"N ended by ?", {"1 2 3!>", "?>", "!>"}, "", DLG_OK, "XPOS:1, YPOS:2, SCORE:3\n",
       "GS 0\r\nN\r\nE\r\n"},
      {"data after the status and CR LF before it",
       {"12 34 56\r\n!junk 9 9>", "%>", "!>"},
       "",
       DLG_OK,
       "XPOS:12, YPOS:34, SCORE:56\r\n",
       "GS 0\r\nN\r\nE\r\n"},
      {"first N reply without status prints nothing", {"1 2 3!>", "4 5 6>", "%>", "!>"}, "",
       DLG_OK, "XPOS:1, YPOS:2, SCORE:3\n", "GS 0\r\nN\r\nN\r\nE\r\n"},
      {"N reply without status after a good one is printed",
       {"1 2 3!>", "4 5 6!>", "7 8 9>", "%>", "!>"},
       "",
       DLG_OK,
       "XPOS:1, YPOS:2, SCORE:3\nXPOS:4, YPOS:5, SCORE:6\nXPOS:7, YPOS:8, SCORE:9\n",
       "GS 0\r\nN\r\nN\r\nN\r\nE\r\n"},
      {"the last status before the prompt decides", {"1 2 3%!>", "%>", "!>"}, "", DLG_OK,
       "XPOS:1, YPOS:2, SCORE:3\n", "GS 0\r\nN\r\nE\r\n"},
      {"GS 0 answered %", {"%>"}, "", DLG_UNIT_ERROR, "", "GS 0\r\n"},
      {"GS 0 answered ?", {"1 2 3?>"}, "", DLG_CMD_ERROR, "", "GS 0\r\n"},
      {"GS 0 reply without status", {"1 2 3>"}, "", DLG_FAILED, "", "GS 0\r\n"},
      {"GS 0 refused by the send", {}, "GS 0", DLG_FAILED, "", ""},
      {"E answered %", {"1 2 3!>", "%>", "%>"}, "", DLG_FAILED, "XPOS:1, YPOS:2, SCORE:3\n",
       "GS 0\r\nN\r\nE\r\n", ">"},
      {"E refused by the send", {"1 2 3!>", "%>"}, "E", DLG_FAILED, "XPOS:1, YPOS:2, SCORE:3\n",
       "GS 0\r\nN\r\n"},
      // 98 characters, then " 5 6": only the first 99 are kept, so the fields after the cut
      // stay empty; 97 characters keep " 5" as the second field.
      {"reply cut after 99 characters", {kHundredFields + "!>", "%>", "!>"}, "", DLG_OK,
       "XPOS:aaaaaaaaa, YPOS:, SCORE:\n", "GS 0\r\nN\r\nE\r\n"},
      {"reply of 101 characters", {kHundredFields.substr(1) + "!>", "%>", "!>"}, "", DLG_OK,
       "XPOS:aaaaaaaaa, YPOS:5, SCORE:\n", "GS 0\r\nN\r\nE\r\n"},
  };
  for (const DialogueCase& c : cases) {
    int16_t result = -1;
    std::string printed = run(c, &result);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_EQ(fake_comm::sent(), c.sent) << c.name;
    EXPECT_EQ(fake_comm::unread(), c.left) << c.name << ": bytes left on the line";
  }
}

TEST(RunSearch, LongReplyOfManyCharactersIsSafe) {
  DialogueCase c{"long", {std::string(5000, '7') + "!>", "%>", "!>"}, "", DLG_OK,
                 "XPOS:777777777, YPOS:, SCORE:\n", "GS 0\r\nN\r\nE\r\n"};
  int16_t result = -1;
  EXPECT_EQ(run(c, &result), c.printed);
  EXPECT_EQ(result, DLG_OK);
}

struct ReportCase {
  int16_t result;
  std::vector<std::string> answers;
  std::string printed;
  std::string sent;
};

TEST(ReportError, PrintsTheClassAndClearsUnitErrors) {
  const ReportCase cases[] = {
      {DLG_UNIT_ERROR, {"!>"}, "\r\nRS232C Error [GS]\r\n", "C\n"},
      {DLG_CMD_ERROR, {}, "\r\nRS232C Error [COMMAND]\r\n", ""},
      {DLG_FAILED, {}, "\r\nRS232C Error [??????????]\r\n", ""},
      {7, {}, "\r\nRS232C Error [??????????]\r\n", ""},
  };
  for (const ReportCase& c : cases) {
    fake_comm::reset(c.answers);
    testing::internal::CaptureStdout();
    report_error(c.result);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.result;
    EXPECT_EQ(fake_comm::sent(), c.sent) << c.result;
    EXPECT_EQ(fake_comm::unread(), "") << c.result;
  }
}

TEST(SendClear, ReturnsTheFirstFailingStep) {
  const struct {
    std::vector<std::string> answers;
    std::string refused;
    int16_t status;
  } cases[] = {
      {{"!>"}, "", RS_OK},
      {{"xy!"}, "", RS_TIMEOUT},  // no prompt after the status
      {{"%>"}, "", RS_UNIT_ERROR},
      {{"?>"}, "", RS_CMD_ERROR},
      {{""}, "", RS_TIMEOUT},  // silent after the echo
      {{}, "C\n", RS_TOO_LONG},
  };
  for (const auto& c : cases) {
    fake_comm::reset(c.answers, c.refused);
    EXPECT_EQ(send_clear(), c.status) << c.answers.size();
    EXPECT_EQ(fake_comm::sent(), c.refused.empty() ? "C\n" : "");
  }
}

}  // namespace
