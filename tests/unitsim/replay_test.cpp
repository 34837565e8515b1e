// The recorded unit: both file forms read into steps, malformed files refused with their line,
// and the replay driven on a clock of the test's own: matching in any split, the recorded gaps
// scaled, the allowed mismatch, the end, the loop, the unit's lines and the client's settings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "unitsim/recording.h"
#include "unitsim/replay_runner.h"

namespace unitsim {
namespace {

using Clock = FarEnd::Clock;
using std::chrono::milliseconds;
using Kind = Step::Kind;

// Reads text that should be valid. A failure is recorded but does not end the calling test, which
// goes on with whatever was read. The name rec is the one that appears in the replay's messages.
Recording parse(const std::string& text) {
  Recording recording;
  std::string error;
  EXPECT_TRUE(parse_recording(text, "rec", &recording, &error)) << error;
  return recording;
}

TEST(Recording, ScriptStepsUnescapedWithDelaysAndFuzz) {
  // In the script, ^M is CR, ^J is LF and ^` stands for a plain ^, so 1^`2 is read as 1^2.
  const Recording r = parse(
      "d 0 /dev/pts/3\n"
      "# a comment\n"
      "w 0 GS 0^M^J\n"
      "r 250 GS 0^M^J1^`2!>\n"
      "f 20 -\n"
      "w 3 N^M^J\n"
      "Q\n"
      "w 0 never read\n");
  // Q ends the reading, so the w after it adds no step.
  ASSERT_EQ(r.steps.size(), 3u);
  EXPECT_EQ(r.steps[0].kind, Kind::kExpect);
  EXPECT_EQ(r.steps[0].bytes, "GS 0\r\n");
  EXPECT_EQ(r.steps[0].fuzz_percent, 0u);
  EXPECT_EQ(r.steps[0].line, 3u);
  EXPECT_EQ(r.steps[1].kind, Kind::kAnswer);
  EXPECT_EQ(r.steps[1].bytes, "GS 0\r\n1^2!>");
  EXPECT_EQ(r.steps[1].gap, milliseconds(250));
  EXPECT_EQ(r.steps[2].bytes, "N\r\n");
  // An f line acts on what follows it: the first command keeps 0 and this one gets 20.
  EXPECT_EQ(r.steps[2].fuzz_percent, 20u);
  EXPECT_FALSE(r.frame.has_value());
}

TEST(Recording, TraceOpenSetsTheLineAndBytesGroupByDirectionAndPause) {
  const Recording r = parse(
      "# line /dev/ttyUSB0\n"
      "10:00:00.000000 RX CTS=0 DSR=1 CD=1 RI=0\n"
      "10:00:00.000010 TX format 4800 7E1.5\n"
      "10:00:00.000020 TX RTS=1 DTR=1 (unsupported)\n"
      "10:00:00.000030 TX break off\n"
      "10:00:00.100000 TX 45  'E'\n"
      "10:00:00.100100 TX 0A  LF\n"
      "10:00:00.150100 RX 45  'E'\n"
      "10:00:00.150200 RX 0A  LF\n"
      "10:00:00.180200 RX 21  '!' parity\n"
      "10:00:00.180300 -- rfc2217: SET-CONTROL DTR-ON not acknowledged within 300 ms\n"
      "10:00:00.180400 RX fault: corrupt 0x41->0x43\n"
      "10:00:00.200400 RX CTS=1 DSR=1 CD=0 RI=1\n"
      "10:00:00.300400 RX break on\n");
  ASSERT_TRUE(r.frame.has_value());
  // Stop bits are counted in halves so that 1.5 can be held as the whole number 3. One stop bit is
  // 2.
  EXPECT_EQ(*r.frame, (Frame{4800, 7, 'E', 3}));
  EXPECT_EQ(r.rts, true);
  EXPECT_EQ(r.dtr, true);
  // The lines reported before the first byte are the starting state and not a step. The fields are
  // in the order CTS, DSR, CD, RI.
  EXPECT_EQ(r.lines_at_start, (UnitLines{false, true, true, false}));
  ASSERT_EQ(r.steps.size(), 5u);
  EXPECT_EQ(r.steps[0].bytes, "E\n");
  // A step that groups several bytes carries the file line of its first byte.
  EXPECT_EQ(r.steps[0].line, 6u);
  EXPECT_EQ(r.steps[1].bytes, "E\n");
  // The gap runs from the command's last byte at .100100 to the answer's first at .150100.
  EXPECT_EQ(r.steps[1].gap, milliseconds(50));
  // E and LF came 100 us apart and share a step, but this byte follows 30 ms later, at .180200,
  // and starts a new one. The parity note behind it does not change the byte.
  EXPECT_EQ(r.steps[2].bytes, "!");  // after a pause of its own
  EXPECT_EQ(r.steps[2].gap, milliseconds(30));
  EXPECT_EQ(r.steps[3].kind, Kind::kLines);
  // The gap checked next runs from the ! at .180200 to .200400, which is 20.2 ms. The two entries
  // in between do not shorten it.
  EXPECT_EQ(r.steps[3].lines, (UnitLines{true, true, false, true}));
  // From the exchange's event before: notes and faults are not the unit's.
  EXPECT_EQ(r.steps[3].gap, std::chrono::microseconds(20200));
  EXPECT_EQ(r.steps[4].kind, Kind::kBreak);
  EXPECT_TRUE(r.steps[4].on);
}

// Midnight passed, and an answer's byte stamped on its thread a microsecond before the
// command's last byte that was written ahead of it: no day's wait for that answer.
TEST(Recording, TraceGapsAcrossMidnightAndBetweenEventsStampedOutOfOrder) {
  struct {
    const char* text;
    // In the first case 23:59:59.990 to 00:00:00.010 is 20 ms. In the second the answer is stamped
    // 1 us before the command, and its gap is taken as 0.
    std::chrono::microseconds answer_gap;
    // Counted from the latest time reached so far. In the second case that is the command's
    // .000132, giving exactly 30 ms; from the answer's .000131 it would be 30.001 ms.
    std::chrono::microseconds later_gap;
  } cases[] = {
      {"23:59:59.990000 TX 45  'E'\n00:00:00.010000 RX 21  '!'\n"
       "00:00:00.040000 RX 3E  '>'\n",
       milliseconds(20), milliseconds(30)},
      {"10:00:00.000132 TX 30  '0'\n10:00:00.000131 RX 47  'G'\n"
       "10:00:00.030132 RX 3E  '>'\n",
       milliseconds(0), milliseconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Recording r = parse(c.text);
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.steps[1].gap, c.answer_gap);
    EXPECT_EQ(r.steps[2].gap, c.later_gap);
  }
}

TEST(Recording, MalformedFileIsRefusedNamingFileAndLine) {
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "rec:1: nothing recorded"},
      {"# only\n# comments\n", "rec:2: nothing recorded"},
      {"w 0 abc\nx 0 abc\n", "rec:2: unknown operation 'x'"},
      {"w 0 abc\nwrite 0 abc\n", "rec:2: unknown operation 'write'"},
      {"w 0 abc\nr 0 abc^\n", "rec:2: escape '^' cut short"},
      {"w 0 a^1c\n", "rec:1: bad escape '^1'"},
      {"r soon abc\n", "rec:1: expected a number after 'r'"},
      {"10:00:00.000000 TX 45  'E'\nhello\n", "rec:2: not an event of a trace: 'hello'"},
      {"10:00:00.000000 TX 45  'E'\n10:00:00.000001 RX something\n",
       "rec:2: not an event of a trace"},
      {"10:00:00.000000 TX 4  'E'\n", "rec:1: not an event of a trace"},
      // The parities the trace writes, N, O and E: no other.
      {"10:00:00.000000 TX format 9600 8M1\n10:00:00.000001 TX 45  'E'\n",
       "rec:1: not an event of a trace"},
      // Outside bytes are quoted escaped: a terminal's control sequence never reaches it raw.
      {"10:00:00.000000 TX 45  'E'\n\x1b[2J\x7f\n",
       "rec:2: not an event of a trace: '\\x1b[2J\\x7f'"},
      {"w 0 abc\n\x1b]0;x\x07 0 a\n", "rec:2: unknown operation '\\x1b]0;x\\x07'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Recording recording;
    std::string error;
    EXPECT_FALSE(parse_recording(c.text, "rec", &recording, &error));
    // Searching backwards from position 0 can match only at the very start, so the message may go
    // on after the expected part.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
  }
}

TEST(Recording, AScriptsBlockIsOneLineOfAnyLength) {
  const std::string block(100'000, 'B');
  Recording recording;
  std::string error;
  ASSERT_TRUE(parse_recording("w 0 " + block + "\nr 0 ok\n", "rec", &recording, &error)) << error;
  // Two steps and no more: the long block was not cut into pieces.
  ASSERT_EQ(recording.steps.size(), 2u);
  EXPECT_EQ(recording.steps[0].bytes, block);
}

TEST(Recording, OneBeyondWhatAReplayHoldsIsRefusedWithItsSizeAndTheBound) {
  std::string text;
  while (text.size() < (6u << 20)) text += "r 0 a\n";  // a step each, the room of each counted
  Recording recording;
  std::string error;
  // The text is 6 MiB of six-byte lines, so 1,048,576 steps. The file is far below 64 MiB, and it
  // is refused because each step counts for more than the 64 bytes that would just fit.
  EXPECT_FALSE(parse_recording(text, "rec", &recording, &error));
  EXPECT_EQ(error, "rec: too large to replay (a file of " + std::to_string(text.size()) +
                       " bytes; a replay holds at most 64 MiB of its recording)");
}

// A replay on the test's own clock: `at` moves only when the test says.
class ReplayTest : public testing::Test {
 protected:
  // Replaces the runner with a new one that begins at the current time. The clock is not set back
  // and earlier messages stay in said_, so a test that counts messages over several starts has to
  // clear them.
  void start(const std::string& text, ReplayOptions options = {}) {
    recording_ = parse(text);
    runner_.emplace(recording_, options, [this](const std::string& m) { said_.push_back(m); },
                    at_);
  }
  // All bytes arrive at the same instant, since only take() or the test itself moves the clock.
  void feed(const std::string& bytes) {
    for (char c : bytes) runner_->receive(static_cast<uint8_t>(c), at_);
  }
  // Moves the clock and takes what has fallen due.
  std::string take(milliseconds later = milliseconds(0)) {
    // The runner is brought up to the new time before it is asked what is due.
    at_ += later;
    runner_->advance(at_);
    std::string out;
    // Takes one piece after another until nothing is due. Each piece is copied before sent()
    // reports it as gone, because a string_view does not own its bytes.
    for (std::string_view due; !(due = runner_->due(at_)).empty();) {
      out += due;
      runner_->sent(due.size(), at_);
    }
    return out;
  }

  Clock::time_point at_{};
  // Declared before the runner and therefore destroyed after it.
  Recording recording_;
  std::optional<ReplayRunner> runner_;
  std::vector<std::string> said_;
};

// Two exchanges with different gaps, 100 and 40 ms, so that a test can tell which one it is
// waiting for.
constexpr const char* kDialogue =
    "w 0 GS 0^M^J\n"
    "r 100 GS 0^M^J12 34 56!>\n"
    "w 0 N^M^J\n"
    "r 40 N^M^J%>\n";

TEST_F(ReplayTest, AnswersAfterTheScaledGapWhateverTheSplit) {
  // The speed multiplies the recorded gaps: the 100 ms become 100, 50 and 0 ms.
  for (double speed : {1.0, 0.5, 0.0}) {
    SCOPED_TRACE(speed);
    start(kDialogue, {.speed = speed});
    feed("G");
    feed("S 0\r");
    // Half a second passes with the command incomplete. The gap starts only with the byte that
    // completes it, so this wait must not shorten the one below.
    EXPECT_EQ(take(milliseconds(500)), "");  // the block is not complete
    feed("\n");
    const auto gap = milliseconds(static_cast<int>(100 * speed));
    // With speed 0 the answer is due at once, and there is no moment just before it to check.
    if (gap.count() > 0) {
      EXPECT_EQ(take(gap - milliseconds(1)), "");
      // next_due() gives the exact moment of the answer, here the one millisecond that is left.
      EXPECT_EQ(runner_->next_due(), at_ + milliseconds(1));
      at_ += milliseconds(1);
    }
    EXPECT_EQ(take(), "GS 0\r\n12 34 56!>");
    feed("N\r\n");
    EXPECT_EQ(take(milliseconds(static_cast<int>(40 * speed))), "N\r\n%>");
    // Messages build up over the three rounds. The recording is used up in each, so its end is the
    // one thing that may be said.
    EXPECT_TRUE(said_.empty() || said_.back().find("end of the recording") != std::string::npos);
  }
}

// A regular file is not held: each replay reads it again as it plays, a loop from its start.
TEST_F(ReplayTest, AFileIsReadAgainAsItPlaysAndAChangedOneEndsWhereItStopsReading) {
  // A writable array, because mkstemp puts the real name in place of the X characters.
  char path[] = "/tmp/rs-replay-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, kDialogue, std::strlen(kDialogue)),
            static_cast<ssize_t>(std::strlen(kDialogue)));
  ::close(fd);
  std::string error;
  ASSERT_TRUE(load_recording(path, &recording_, &error)) << error;
  // A streamed recording holds no steps after loading, unlike the ones that parse() builds from
  // text.
  EXPECT_TRUE(recording_.streamed);
  EXPECT_TRUE(recording_.steps.empty());
  // Built by hand because start() replaces the recording with one parsed from text.
  runner_.emplace(recording_, ReplayOptions{.speed = 0, .loop = true},
                  [this](const std::string& m) { said_.push_back(m); }, at_);
  // The second round is answered only if the replay has gone back to the first line of the file.
  for (int round = 0; round < 2; ++round) {
    feed("GS 0\r\n");
    EXPECT_EQ(take(), "GS 0\r\n12 34 56!>") << round;
    feed("N\r\n");
    EXPECT_EQ(take(), "N\r\n%>") << round;
  }
  EXPECT_TRUE(said_.empty());

  // The stream is a temporary that closes at the end of this statement, so the new text is in the
  // file before the next runner is made. The recording itself is not loaded again.
  std::ofstream(path, std::ios::trunc) << "w 0 GS 0^M^J\nbogus\n";
  runner_.emplace(recording_, ReplayOptions{.speed = 0},
                  [this](const std::string& m) { said_.push_back(m); }, at_);
  feed("GS 0\r\n");
  EXPECT_EQ(take(), "");
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0], "replay '" + std::string(path) + "': " + path +
                          ":2: unknown operation 'bogus' (expected r, w, f, d, Q or #)");
  ::unlink(path);
}

TEST_F(ReplayTest, CommandSentBeforeTheAnswerIsMatchedOnceItIsOut) {
  start(kDialogue);
  feed("GS 0\r\nN\r\n");
  // N is already waiting, but only the first answer comes out after 100 ms. The 40 ms of the
  // second count from the moment the first is out, not from the arrival of N.
  EXPECT_EQ(take(milliseconds(100)), "GS 0\r\n12 34 56!>");
  EXPECT_EQ(take(milliseconds(40)), "N\r\n%>");
}

TEST_F(ReplayTest, MismatchNamesTheLineAndBothByteStringsThenTheUnitIsSilent) {
  start(kDialogue);
  // The fourth byte, 31 instead of 30, settles the mismatch. The message therefore lists four
  // received bytes, without the CR and LF that follow.
  feed("GS 1\r\n");
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0],
            "replay 'rec' line 1: expected 47 53 20 30 0D 0A, received 47 53 20 31; "
            "the unit answers nothing more");
  EXPECT_EQ(take(milliseconds(1000)), "");
  EXPECT_TRUE(runner_->stopped());
  EXPECT_FALSE(runner_->failed_strictly());
  // Once stopped, the replay neither answers nor reports later input, even a command that is in
  // the recording.
  feed("N\r\n");
  EXPECT_EQ(take(milliseconds(1000)), "");
  EXPECT_EQ(said_.size(), 1u);

  start(kDialogue, {.strict = true});
  // The block is incomplete, yet the wrong byte is enough to fail a strict replay.
  feed("GS 1");
  EXPECT_TRUE(runner_->failed_strictly());
}

TEST_F(ReplayTest, FuzzAllowsItsShareOfChangedBytesInABlock) {
  struct {
    const char* script;
    // The percentage of a block's bytes that may differ, with the limit itself allowed. XYZ0
    // changes three of six bytes, 50 %, and passes at 50; XYZ1 changes four, 67 %, and does not.
    // In the last case the option is 0 and the script's f 50 still counts.
    uint32_t fuzz;
    const char* sent;
    bool passes;
  } cases[] = {
      {"w 0 GS 0^M^J\nr 0 ok\n", 50, "GS 1\r\n", true},
      {"w 0 GS 0^M^J\nr 0 ok\n", 0, "GS 1\r\n", false},
      {"w 0 GS 0^M^J\nr 0 ok\n", 16, "GS 1\r\n", false},  // one of six is 16.7 %
      {"w 0 GS 0^M^J\nr 0 ok\n", 50, "XYZ0\r\n", true},  // three of six: 50 %
      {"w 0 GS 0^M^J\nr 0 ok\n", 50, "XYZ1\r\n", false},
      {"f 50 -\nw 0 GS 0^M^J\nr 0 ok\n", 0, "GS 1\r\n", true},  // the script's own f
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " fuzz " + std::to_string(c.fuzz));
    said_.clear();
    start(c.script, {.fuzz = c.fuzz});
    feed(c.sent);
    EXPECT_EQ(take(), c.passes ? "ok" : "");
    EXPECT_EQ(runner_->stopped(), !c.passes);
  }
}

TEST_F(ReplayTest, EndIsSaidOnceAndLoopStartsAgain) {
  start("w 0 E^J\nr 0 !>\n");
  feed("E\n");
  EXPECT_EQ(take(), "!>");
  // Input after the end gets no answer and no second message.
  feed("E\n");
  EXPECT_EQ(take(), "");
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0], "replay 'rec': end of the recording; the unit is silent from now on");

  said_.clear();
  start("w 0 E^J\nr 0 !>\n", {.loop = true});
  for (int round = 0; round < 3; ++round) {
    feed("E\n");
    EXPECT_EQ(take(), "!>");
  }
  // A looping replay never reaches an end to report.
  EXPECT_TRUE(said_.empty());
}

TEST_F(ReplayTest, UnitLinesAndBreakChangeAtTheirRecordedTime) {
  start(
      "10:00:00.000000 RX CTS=0 DSR=0 CD=0 RI=0\n"
      "10:00:00.100000 TX 45  'E'\n"
      "10:00:00.300000 RX CTS=1 DSR=1 CD=1 RI=0\n"
      "10:00:00.350000 RX break on\n"
      "10:00:00.450000 RX break off\n"
      "10:00:00.460000 RX 21  '!'\n");
  // The starting lines hold before the client has sent anything.
  EXPECT_EQ(runner_->lines(), (UnitLines{false, false, false, false}));
  feed("E");
  // Called for the time it moves, not for bytes. The lines change 200 ms after E, so they must
  // still be off at 199 ms and on one millisecond later.
  take(milliseconds(199));
  EXPECT_FALSE(runner_->lines().cts);
  take(milliseconds(1));
  EXPECT_EQ(runner_->lines(), (UnitLines{true, true, true, false}));
  // The break starts at .350, 50 ms after the lines changed, and ends 100 ms later. The ! follows
  // 10 ms after that.
  take(milliseconds(50));
  EXPECT_TRUE(runner_->break_on());
  EXPECT_EQ(take(milliseconds(100)), "");
  EXPECT_FALSE(runner_->break_on());
  EXPECT_EQ(take(milliseconds(10)), "!");
}

// The settings at the client's first byte are those of its open; the frame is looked at again
// whenever it is set later, the modem outputs (which programs switch as they close) not.
TEST_F(ReplayTest, ClientSettingsOtherThanRecordedAreWarnedOfOnce) {
  const std::string trace =
      "10:00:00.000000 TX format 9600 8N1\n"
      "10:00:00.000001 TX RTS=1 DTR=1\n"
      "10:00:00.100000 TX 45  'E'\n"
      "10:00:00.200000 RX 21  '!'\n"
      "10:00:00.300000 TX 45  'E'\n";
  start(trace);
  // A client may pass through other settings while it opens the line. Only those in force at its
  // first byte are compared, so neither 4800 nor DTR off is warned of.
  runner_->client_frame({4800, 8, line::Parity::kNone, 2});
  runner_->client_frame({9600, 8, line::Parity::kNone, 2});
  runner_->client_outputs(true, false);
  runner_->client_outputs(true, true);
  feed("E");
  // RTS drops after the first byte, when the outputs are no longer compared.
  runner_->client_outputs(false, true);
  // The message is evaluated only if the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(said_.empty()) << said_.front();

  start(trace);
  runner_->client_frame({4800, 7, line::Parity::kEven, 2});
  runner_->client_outputs(false, true);
  feed("E");
  // The same frame set again brings no second warning, which leaves one for the frame and one for
  // the outputs.
  runner_->client_frame({4800, 7, line::Parity::kEven, 2});
  ASSERT_EQ(said_.size(), 2u);
  EXPECT_EQ(said_[0],
            "replay 'rec': warning: the client set 4800 7E1, the recording was made at 9600 8N1");
  EXPECT_EQ(said_[1],
            "replay 'rec': warning: the client set RTS=0 DTR=1, the recording has RTS=1 DTR=1");
  // A different wrong frame is warned of anew, even after the first byte: 8E1 differs from the
  // recorded 8N1 in its parity alone.
  runner_->client_frame({9600, 8, line::Parity::kEven, 2});
  ASSERT_EQ(said_.size(), 3u);
  EXPECT_NE(said_[2].find("the client set 9600 8E1"), std::string::npos);
}

}  // namespace
}  // namespace unitsim
