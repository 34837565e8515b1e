// The built-in remote unit as a line: a unit that answers at once does so on the caller's
// thread, holding back what the inbox has no room for; a paced unit answers from its own
// thread, which stops promptly however long the pacing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/line/lines.h"
#include "tests/platform_line/collector.h"
#include "tests/thread_count.h"
#include "unitsim/sim_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using line_test::Collector;
using test_support::thread_count;

// Opens `setting` as the default machine does, with the built-in unit among the lines.
std::unique_ptr<line::Line> open_sim(const std::string& setting, std::string* error) {
  const line::LineKind kinds[] = {unitsim::sim_line_kind()};
  return line::open_line(setting, error, nullptr, kinds);
}

void send_text(line::Line& line, const std::string& text) {
  for (char c : text) line.send(static_cast<uint8_t>(c));
}

std::string answer(Collector& sink, std::size_t from) {
  const std::string all = sink.wait_bytes([from](const std::string& bytes) {
    return bytes.size() > from && bytes.back() == '>';
  });
  return all.substr(from);
}

TEST(SimLine, AnswersEachCommandWithEchoDataStatusAndPrompt) {
  std::string error;
  auto sim = open_sim("sim", &error);
  ASSERT_NE(sim, nullptr) << error;
  EXPECT_EQ(sim->modem_inputs(), (line::ModemInputs{true, true, true, false}));
  Collector sink;
  sim->attach(&sink);

  struct Exchange {
    const char* command;
    const char* reply;
  };
  const Exchange dialogue[] = {
      {"GS 0\r\n", "GS 0\r\n120 340 87!>"},
      {"N\r\n", "N\r\n95 210 64!>"},
      {"N\r\n", "N\r\n300 45 92!>"},
      {"N\r\n", "N\r\n%>"},
      {"E\r\n", "E\r\n!>"},
  };
  for (const Exchange& e : dialogue) {
    const std::size_t from = sink.bytes().size();
    send_text(*sim, e.command);
    EXPECT_EQ(answer(sink, from), e.reply);
  }
  EXPECT_EQ(sink.errors(), std::vector<uint8_t>(sink.bytes().size(), 0));
}

TEST(SimLine, AnswersAtOnceOnTheCallersThreadWithNoThreadOfItsOwn) {
  const int threads = thread_count();
  std::string error;
  auto sim = open_sim("sim", &error);
  ASSERT_NE(sim, nullptr) << error;
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(sim->delivery(), line::Delivery::kCpuThread);
  Collector sink;
  sim->attach(&sink);
  send_text(*sim, "E\r\n");
  EXPECT_EQ(sink.bytes(), "E\r\n!>") << "answered inside send()";
}

// A reply longer than the inbox holds waits in the unit; each poll after the CPU has taken
// bytes hands on what fits, and the reply arrives whole and in order.
TEST(SimLine, AReplyBeyondTheInboxWaitsForRoomAndArrivesWhole) {
  std::string error;
  auto sim = open_sim("sim:pad=20000", &error);
  ASSERT_NE(sim, nullptr) << error;
  line::LineInbox inbox;
  sim->attach(&inbox);
  send_text(*sim, "GS 0\r\n");
  std::string got;
  line::LineInbox::Entry entry{};
  int polls = 0;
  for (; polls < 100 && !got.ends_with('>'); ++polls) {
    while (inbox.take(&entry)) got.push_back(static_cast<char>(entry.byte));
    sim->poll();
  }
  ASSERT_TRUE(got.ends_with("!>")) << got.size();
  EXPECT_GT(polls, 2) << "held back in the unit, not dropped";
  EXPECT_EQ(got.size(), std::string("GS 0\r\n120 340 87 !>").size() + 20000);
  EXPECT_TRUE(got.starts_with("GS 0\r\n120 340 87 0123456789")) << got.substr(0, 40);
  EXPECT_GT(got.size(), line::LineInbox::kCapacity);
}

TEST(SimLine, OptionsShapeTheUnit) {
  std::string error;
  auto sim = open_sim("sim:results=1 2 3,crlf", &error);
  ASSERT_NE(sim, nullptr) << error;
  Collector sink;
  sim->attach(&sink);
  send_text(*sim, "GS 0\r\n");
  EXPECT_EQ(answer(sink, 0), "GS 0\r\n1 2 3\r\n!>");
}

TEST(SimLine, PausesBeforeEachByte) {
  std::string error;
  auto sim = open_sim("sim:byte-delay=4", &error);
  ASSERT_NE(sim, nullptr) << error;
  Collector sink;
  sim->attach(&sink);
  const auto start = Clock::now();
  send_text(*sim, "E\r\n");
  EXPECT_EQ(answer(sink, 0), "E\r\n!>");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(5 * 4));
}

TEST(SimLine, DestructionDoesNotWaitOutThePacing) {
  std::string error;
  auto sim = open_sim("sim:byte-delay=10000", &error);
  ASSERT_NE(sim, nullptr) << error;
  Collector sink;
  sim->attach(&sink);
  send_text(*sim, "GS 0\r\n");
  const auto start = Clock::now();
  sim.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(sink.bytes(), "");
}

// A recorded unit on the built-in line: its lines at attach handed over, a change and a break
// (a NUL with a framing error, as a UART sees one) at their recorded times, its answer; under
// strict, a byte it did not expect loses the line.
TEST(SimLine, ReplaysARecordedUnitWithItsLinesAndBreak) {
  char path[] = "/tmp/rs232c-sim-replay-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "10:00:00.000000 RX CTS=0 DSR=1 CD=1 RI=0\n"
                         "10:00:00.001000 TX 45  'E'\n"
                         "10:00:00.002000 RX CTS=1 DSR=1 CD=1 RI=1\n"
                         "10:00:00.003000 RX break on\n"
                         "10:00:00.004000 RX break off\n"
                         "10:00:00.005000 RX 21  '!'\n";
  std::string error;
  auto sim = open_sim(std::string("sim:replay=") + path, &error);
  ASSERT_NE(sim, nullptr) << error;
  EXPECT_EQ(sim->modem_inputs(), (line::ModemInputs{false, true, true, false}));
  Collector sink;
  sim->attach(&sink);
  send_text(*sim, "E");
  EXPECT_EQ(sink.wait_bytes([](const std::string& b) { return b.size() >= 2; }),
            std::string("\0!", 2));
  EXPECT_EQ(sink.errors(), (std::vector<uint8_t>{line::kRxFraming, 0}));
  ASSERT_EQ(sink.handed_over().size(), 1u);
  EXPECT_EQ(sink.handed_over()[0], (line::ModemInputs{false, true, true, false}));
  EXPECT_EQ(sink.inputs(), (std::vector<line::ModemInputs>{{true, true, true, true}}));

  auto strict = open_sim(std::string("sim:replay=") + path + ",strict", &error);
  ASSERT_NE(strict, nullptr) << error;
  Collector lost;
  strict->attach(&lost);
  send_text(*strict, "X");
  EXPECT_EQ(lost.wait_lost(), "the recorded unit met a byte it did not expect");
  unlink(path);
}

TEST(SimLine, ReplayItemsAndFileAreChecked) {
  struct {
    const char* setting;
    const char* message;
  } cases[] = {
      {"sim:replay=", "replay needs a file"},
      {"sim:replay=/nonexistent/unit.trace", "/nonexistent/unit.trace: cannot read"},
      {"sim:replay=/dev/null,speed=fast", "option \"speed=fast\": replay takes"},
      {"sim:replay=/dev/null,fuzz=101", "option \"fuzz=101\""},
      {"sim:replay=/dev/null", "/dev/null:1: nothing recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::string error;
    EXPECT_EQ(open_sim(c.setting, &error), nullptr);
    EXPECT_NE(error.find(std::string("line '") + c.setting + "': " + c.message),
              std::string::npos)
        << error;
  }
}

}  // namespace
