// Tests of the waits for an ending byte and of the time-out rule that all timed calls share:
// the two timers, time-outs 0 and negative, a wrapping clock and the longest call.
#include <functional>
#include <string>

#include "comm/comm.h"
#include "tests/comm/doubles.h"

namespace commtest {
namespace {

using WaitTest = TransportTest;

struct Wait {
  const char* name;
  std::function<int16_t(int16_t timeout)> call;
};

const Wait kWaits[] = {
    {"wait_char E", [](int16_t t) { return rs_wait_char('E', t); }},
    {"wait_prompt", [](int16_t t) { return rs_wait_prompt(t); }},
    {"wait_status", [](int16_t t) { return rs_wait_status(t); }},
    {"wait_ack_nak", [](int16_t t) { return rs_wait_ack_nak(t); }},
    {"recv_bytes 100",
     [](int16_t t) {
       uint8_t buf[129];
       int16_t received;
       return rs_recv_bytes(1, 100, buf, &received, t);
     }},
};

TEST_F(WaitTest, EachWaitEndsOnItsBytesAndDropsTheOthers) {
  struct Case {
    const char* name;
    std::function<int16_t()> call;
    std::string wire;
    int16_t result;
    std::string left;
  };
  const Case cases[] = {
      {"status ok", [] { return rs_wait_status(5); }, "12 34!>", RS_OK, ">"},
      {"status unit error", [] { return rs_wait_status(5); }, "E1%>", RS_UNIT_ERROR, ">"},
      {"status cmd error", [] { return rs_wait_status(5); }, "?>!", RS_CMD_ERROR, ">!"},
      {"status skips prompt", [] { return rs_wait_status(5); }, ">\x06!", RS_OK, ""},
      {"status silent", [] { return rs_wait_status(5); }, "abc>\x15", RS_TIMEOUT, ""},
      {"prompt", [] { return rs_wait_prompt(5); }, "!xy>z", RS_OK, "z"},
      {"char", [] { return rs_wait_char('E', 5); }, "e!E>", RS_OK, ">"},
      {"char NUL", [] { return rs_wait_char(0x00, 5); }, std::string("\x01\x00\x02", 3), RS_OK,
       "\x02"},
      {"char 0xFF", [] { return rs_wait_char(0xFF, 5); }, "\x7f\xff", RS_OK, ""},
      {"nak behind others", [] { return rs_wait_ack_nak(5); }, "ab!\x15\x06", RS_NAK, "\x06"},
      {"ack", [] { return rs_wait_ack_nak(5); }, "\x06\x15", RS_ACK, "\x15"},
      {"no ack", [] { return rs_wait_ack_nak(5); }, "!%?>", RS_TIMEOUT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.reset();
    w.driver.arrive(0, c.wire);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(w.driver.untaken_bytes(), c.left);
  }
}

// Two other bytes a second, for a minute: the call timer ends every timed call at second
// T + 1 although the byte timer never runs out.
TEST_F(WaitTest, SteadyStreamOfOtherBytesEndsByTheCallTimer) {
  for (const Wait& wait : kWaits) {
    SCOPED_TRACE(wait.name);
    w.reset(1000, 100);
    w.driver.arrive_every(0, 50, 120, 'x');
    EXPECT_EQ(wait.call(5), RS_TIMEOUT);
    EXPECT_GE(w.seconds_since(0), 6.0);
    EXPECT_LT(w.seconds_since(0), 6.5);
    EXPECT_EQ(w.driver.untaken(), 120u - 13u);
  }
}

// The last other byte comes at the end of second T, just before the call timer would expire;
// the byte timer then starts in second T + 1 and runs its whole T + 1: 2T + 2 s in all (plus
// the hundredth of a second that each clock read costs here).
TEST_F(WaitTest, LongestCallIsTheCallTimerPlusOneByteTimeOut) {
  const int16_t t = 3;
  for (const Wait& wait : kWaits) {
    SCOPED_TRACE(wait.name);
    w.reset(1000, 100);
    w.driver.arrive((t + 1) * 100 - 1, "x");
    EXPECT_EQ(wait.call(t), RS_TIMEOUT);
    EXPECT_GT(w.seconds_since(0), 2.0 * t);
    EXPECT_LE(w.seconds_since(0), 2.0 * t + 2 + 0.02);
    EXPECT_EQ(w.driver.untaken(), 0u);
  }
}

TEST_F(WaitTest, TimeOutZeroEndsWhenTheSecondChanges) {
  for (uint64_t phase : {0, 40, 99}) {
    SCOPED_TRACE(testing::Message() << "phase " << phase);
    w.reset(1000, 100);
    w.set_ticks(phase);
    EXPECT_EQ(rs_wait_status(0), RS_TIMEOUT);
    EXPECT_LE(w.seconds_since(phase), 1.0 + 0.02);
  }
}

// The clock races a whole second per read: a byte already waiting is still taken, and only
// the call timer, checked after a byte that does not end the call, stops a run.
TEST_F(WaitTest, WaitingByteIsTakenWhateverTheClockSays) {
  struct Case {
    const char* name;
    std::function<int16_t()> call;
    std::string wire;
    int16_t result;
  };
  static int16_t received;
  static uint8_t buf[8];
  const Case cases[] = {
      {"wait_char", [] { return rs_wait_char('E', 0); }, "E>>", RS_OK},
      {"wait_status", [] { return rs_wait_status(0); }, "%>>", RS_UNIT_ERROR},
      {"wait_ack_nak", [] { return rs_wait_ack_nak(0); }, "\x15>>", RS_NAK},
      {"wait_prompt after other", [] { return rs_wait_prompt(0); }, "x>>", RS_TIMEOUT},
      {"recv_bytes 1", [] { return rs_recv_bytes(1, 1, buf, &received, 0); }, "zyx", RS_OK},
      {"recv_bytes 3", [] { return rs_recv_bytes(1, 3, buf, &received, 0); }, "zyx", RS_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.reset(1000, 1);
    w.driver.arrive(0, c.wire);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(w.driver.untaken(), 2u);
  }
}

// 100000 seconds of silence, then the status: a negative time-out has not expired.
TEST_F(WaitTest, NegativeTimeOutNeverExpires) {
  for (int16_t timeout : {-1, -2, -32768}) {
    SCOPED_TRACE(testing::Message() << "timeout " << timeout);
    w.reset(0xFFFF0000u, 1);
    w.driver.arrive(100000, "x!");
    EXPECT_EQ(rs_wait_status(timeout), RS_OK);
    EXPECT_GE(w.seconds_since(0), 100000.0);
  }
}

// Silence with the clock passing 2^32 (and 2^31): the time-out comes after T to T + 1 s.
TEST_F(WaitTest, TimeOutHoldsAcrossTheClockWrap) {
  for (uint32_t start : {0xFFFFFFFDu, 0xFFFFFFFFu, 0x7FFFFFFEu, 0u}) {
    for (const Wait& wait : kWaits) {
      SCOPED_TRACE(testing::Message() << wait.name << " start " << start);
      w.reset(start, 100);
      w.set_ticks(30);
      EXPECT_EQ(wait.call(5), RS_TIMEOUT);
      EXPECT_GE(w.seconds_since(30), 5.0);
      EXPECT_LE(w.seconds_since(30), 6.0);
    }
  }
}

}  // namespace
}  // namespace commtest
