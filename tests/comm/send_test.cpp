// Tests of the transport's sending side: what reaches the wire, the length limit, the flush
// that ends every send, and sending with interrupts masked.
#include <functional>
#include <string>

#include "comm/comm.h"
#include "platform/platform.h"
#include "tests/comm/doubles.h"

namespace commtest {
namespace {

// Runs through all byte values, NUL and control codes included, and starts again at 0 after 255,
// so a changed or dropped byte shows.
std::string counting(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The pointer is good only while the string lives. A temporary, as in bytes("GS"), lasts until the
// end of the full expression, which covers the call.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

using SendTest = TransportTest;

TEST_F(SendTest, SendsWithinTheLimitAndRefusesLongerRunsWhole) {
  // Static, so that the lambdas below can use these strings without a capture.
  static const std::string line128(128, 'a');
  static const std::string line129(129, 'b');
  static const std::string run300 = counting(300);
  struct Case {
    const char* name;
    std::function<int16_t()> send;
    int16_t result;
    std::string wire;
    int flushes;
  };
  // The limit counts the text of a line without its CR LF, so 128 characters put 130 bytes on the
  // wire. Zero and negative lengths send nothing but still flush, and the raw send has no limit.
  const Case cases[] = {
      {"line of 128", [] { return rs_send_line(line128.c_str()); }, RS_OK, line128 + "\r\n", 1},
      {"line of 129", [] { return rs_send_line(line129.c_str()); }, RS_TOO_LONG, "", 0},
      {"empty line", [] { return rs_send_line(""); }, RS_OK, "\r\n", 1},
      {"128 bytes", [] { return rs_send_bytes(bytes(run300), 128); }, RS_OK, counting(128), 1},
      {"129 bytes", [] { return rs_send_bytes(bytes(run300), 129); }, RS_TOO_LONG, "", 0},
      {"0 bytes", [] { return rs_send_bytes(bytes(run300), 0); }, RS_OK, "", 1},
      {"-1 bytes", [] { return rs_send_bytes(bytes(run300), -1); }, RS_OK, "", 1},
      {"raw 300", [] { rs_send_raw(bytes(run300), 300); return RS_OK; }, RS_OK, run300, 1},
      {"raw -5", [] { rs_send_raw(bytes(run300), -5); return RS_OK; }, RS_OK, "", 1},
      {"ctrl NUL", [] { rs_send_ctrl(0x00); return RS_OK; }, RS_OK, std::string(1, '\0'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.reset();
    EXPECT_EQ(c.send(), c.result);
    EXPECT_EQ(w.driver.sent, c.wire);
    EXPECT_EQ(w.driver.queued, "");
    EXPECT_EQ(w.driver.flushes, c.flushes);
    if (c.result == RS_TOO_LONG) {
      // A refused run must not reach the driver even in part.
      EXPECT_EQ(w.driver.puts, 0);
    }
  }
}

TEST_F(SendTest, EverySendEndsWithItsFlush) {
  ASSERT_EQ(rs_send_bytes(bytes("GS"), 2), RS_OK);
  // One flush after the last byte, not one for each byte.
  EXPECT_EQ(w.events, (std::vector<std::string>{"put 47", "put 53", "flush"}));
}

TEST_F(SendTest, RunLongerThanTheRingsRoomGoesOutWholeOnAFreeLine) {
  const std::string run = counting(250);
  // The run is more than twice the room, so the send has to let the ring drain and refill it.
  w.driver.tx_room = 100;
  rs_send_raw(bytes(run), 250);
  EXPECT_EQ(w.driver.sent, run);
  EXPECT_EQ(w.driver.queued, "");
}

TEST_F(SendTest, RunOnAHeldLineKeepsWhatFitsAndReturns) {
  const std::string run = counting(250);
  w.driver.tx_room = 100;
  w.driver.held = true;
  rs_send_raw(bytes(run), 250);
  EXPECT_EQ(w.driver.sent, "");
  // Nothing can drain here, so the first 100 bytes stay queued and the other 150 are dropped
  // rather than waited for.
  EXPECT_EQ(w.driver.queued, run.substr(0, 100));
}

TEST_F(SendTest, ControlByteGoesOutWithInterruptsMasked) {
  cpu_mask_interrupts();
  // Leaves only the events of the send itself to compare.
  w.events.clear();
  rs_send_ctrl(0x06);
  // The send must leave the mask as it found it.
  EXPECT_TRUE(w.machine.masked);
  EXPECT_EQ(w.driver.sent, "\x06");
  EXPECT_EQ(w.events, (std::vector<std::string>{"put 06", "flush"}));
}

}  // namespace
}  // namespace commtest
