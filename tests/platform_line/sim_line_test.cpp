// The built-in remote unit as a line: its answers arrive from its own thread, paced, and the
// thread stops promptly however long the pacing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/line/lines.h"
#include "tests/platform_line/collector.h"

namespace {

using Clock = std::chrono::steady_clock;
using line_test::Collector;

void send_text(line::Line& line, const std::string& text) {
  for (char c : text) line.send(static_cast<uint8_t>(c));
}

// Waits for a reply that ends in the prompt and returns what came after `from`. The size check
// matters: the last byte of the previous exchange is also '>', and would end the wait before
// anything new had come.
std::string answer(Collector& sink, std::size_t from) {
  const std::string all = sink.wait_bytes([from](const std::string& bytes) {
    return bytes.size() > from && bytes.back() == '>';
  });
  return all.substr(from);
}

// The exchanges share one unit and depend on their order: GS gives the first result, two N
// commands give the next ones, and the third N finds none left and gets "%" where the others have
// "!".
TEST(SimLine, AnswersEachCommandWithEchoDataStatusAndPrompt) {
  std::string error;
  auto sim = line::open_line("sim", &error);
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
    // Taken before sending, since the unit's thread may start its echo while the command is still
    // going out.
    const std::size_t from = sink.bytes().size();
    send_text(*sim, e.command);
    EXPECT_EQ(answer(sink, from), e.reply);
  }
  EXPECT_EQ(sink.errors(), std::vector<uint8_t>(sink.bytes().size(), 0));
}

TEST(SimLine, OptionsShapeTheUnit) {
  std::string error;
  // Replaces the built-in results and puts a line end between data and status: "1 2 3\r\n!>" where
  // the default unit sends "120 340 87!>".
  auto sim = line::open_line("sim:results=1 2 3,crlf", &error);
  ASSERT_NE(sim, nullptr) << error;
  Collector sink;
  sim->attach(&sink);
  send_text(*sim, "GS 0\r\n");
  EXPECT_EQ(answer(sink, 0), "GS 0\r\n1 2 3\r\n!>");
}

TEST(SimLine, PausesBeforeEachByte) {
  std::string error;
  auto sim = line::open_line("sim:byte-delay=4", &error);
  ASSERT_NE(sim, nullptr) << error;
  Collector sink;
  sim->attach(&sink);
  const auto start = Clock::now();
  send_text(*sim, "E\r\n");
  EXPECT_EQ(answer(sink, 0), "E\r\n!>");
  // The reply "E\r\n!>" has 5 bytes with 4 ms before each, so at least 20 ms. There is no upper
  // bound, so a busy host does not fail the test.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(5 * 4));
}

TEST(SimLine, DestructionDoesNotWaitOutThePacing) {
  std::string error;
  auto sim = line::open_line("sim:byte-delay=10000", &error);
  ASSERT_NE(sim, nullptr) << error;
  Collector sink;
  sim->attach(&sink);
  send_text(*sim, "GS 0\r\n");
  // One pause lasts 10 seconds, so ending within 2 shows that the destructor interrupts it. The
  // empty sink confirms that the unit was still in its first pause.
  const auto start = Clock::now();
  sim.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(sink.bytes(), "");
}

}  // namespace
