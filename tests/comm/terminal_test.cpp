// Tests of the terminal loop: what reaches the screen and the line, the "@" that ends it, and
// the raw console that brackets it.
#include <string>
#include <vector>

#include "comm/comm.h"
#include "tests/comm/doubles.h"

namespace commtest {
namespace {

using TerminalTest = TransportTest;

TEST_F(TerminalTest, ShowsOneByteAPassSendsKeysAtOnceAndStopsAtAt) {
  w.driver.arrive(0, "AB\r");
  w.machine.key_at_poll(2, 'x');
  w.machine.key_at_poll(3, 0xFF);
  w.machine.key_at_poll(4, '@');
  // Queued behind the '@', so it must still be unread when the loop ends; that is the one key left
  // below.
  w.machine.key_at_poll(4, 'y');
  rs_terminal();
  EXPECT_EQ(w.events, (std::vector<std::string>{"raw_begin", "show 41", "show 42", "put 78",
                                                "flush", "show 0d", "raw_end"}));
  EXPECT_EQ(w.driver.sent, "x");
  EXPECT_EQ(w.machine.keys_left(), 1u);
}

TEST_F(TerminalTest, EveryReceivedByteIsShownUnchanged) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  w.driver.arrive(0, all);
  // Later than the 256 passes needed at one byte a pass, so the '@' cannot cut the output short.
  w.machine.key_at_poll(300, '@');
  rs_terminal();
  EXPECT_EQ(w.machine.shown, all);
  EXPECT_EQ(w.driver.sent, "");
}

TEST_F(TerminalTest, EveryKeyCodeButAtAndFFIsSentAsOneByte) {
  std::string expected;
  for (int k = 0; k < 256; ++k) {
    // A 0x40 in its place would end the loop with the higher codes unread, so '@' is queued last
    // instead.
    if (k == 0x40) continue;
    w.machine.key_at_poll(0, static_cast<uint8_t>(k));
    if (k != 0xFF) expected.push_back(static_cast<char>(k));
  }
  w.machine.key_at_poll(0, '@');
  rs_terminal();
  EXPECT_EQ(w.driver.sent, expected);
  // 256 codes less '@' and 0xFF leave 254, each sent with a flush of its own.
  EXPECT_EQ(w.driver.flushes, 254);
  EXPECT_EQ(w.machine.shown, "");
}

}  // namespace
}  // namespace commtest
