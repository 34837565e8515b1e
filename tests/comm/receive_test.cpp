// Tests of receiving counted runs: both modes, the 128 and 129 byte limits, what a time-out
// keeps, and the untimed byte wait and discard.
#include <array>
#include <string>

#include "comm/comm.h"
#include "tests/comm/doubles.h"

namespace commtest {
namespace {

// Lies outside the 0x30 to 0x6F that counting() produces, so an untouched place cannot pass for
// received data.
constexpr uint8_t kUntouched = 0xEE;

// The sequence repeats every 64 bytes, so a lost or doubled byte shifts everything after it and
// shows in the comparison.
std::string counting(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 64));
  return s;
}

struct Received {
  int16_t result;
  int16_t received;
  // Far larger than the 128 and 129 byte limits, so a write past them lands where expect_buffer
  // can see it.
  std::array<uint8_t, 300> buf;
};

Received receive(int16_t wait, int16_t count, int16_t timeout) {
  Received run;
  run.buf.fill(kUntouched);
  // A count no call should report, so a call that leaves it unset is caught, on a time-out too.
  run.received = -99;
  run.result = rs_recv_bytes(wait, count, run.buf.data(), &run.received, timeout);
  return run;
}

// The run holds exactly `expected` and nothing is written past it.
void expect_buffer(const Received& run, const std::string& expected) {
  for (size_t i = 0; i < run.buf.size(); ++i) {
    uint8_t want = i < expected.size() ? static_cast<uint8_t>(expected[i]) : kUntouched;
    ASSERT_EQ(run.buf[i], want) << "at " << i;
  }
}

using ReceiveTest = TransportTest;

TEST_F(ReceiveTest, WithoutWaitingTakesWhatIsThereUpTo128) {
  struct Case {
    int16_t count;
    size_t waiting;
    int16_t received;
  };
  // Asking for 129 or 200 still yields 128, and a zero or negative count takes nothing.
  const Case cases[] = {{5, 3, 3}, {3, 5, 3}, {200, 300, 128}, {128, 128, 128},
                        {129, 200, 128}, {0, 5, 0}, {-3, 5, 0}, {4, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " waiting " << c.waiting);
    w.reset();
    const std::string wire = counting(c.waiting);
    w.driver.arrive(0, wire);
    // These 4 bytes come one tick later and must stay untaken, hence the + 4 below: count 3 with 5
    // waiting leaves 6.
    w.driver.arrive(1, "late");
    Received run = receive(0, c.count, 10);
    EXPECT_EQ(run.result, RS_OK);
    EXPECT_EQ(run.received, c.received);
    expect_buffer(run, wire.substr(0, c.received));
    EXPECT_EQ(w.driver.untaken(), c.waiting - c.received + 4);
  }
}

TEST_F(ReceiveTest, WaitingEndsOnTheCountOrAfterThe129thByte) {
  struct Case {
    int16_t count;
    size_t arriving;
    int16_t result;
    int16_t received;
  };
  // With waiting the limit is 129, one more than without: a count of 200 fills buf[0] to buf[128],
  // so a caller's buffer needs 129 bytes.
  const Case cases[] = {{3, 5, RS_OK, 3},          {200, 300, RS_OK, 129},
                        {128, 300, RS_OK, 128},    {129, 300, RS_OK, 129},
                        {0, 5, RS_OK, 0},          {-4, 5, RS_OK, 0},
                        {6, 4, RS_TIMEOUT, 4},     {1, 0, RS_TIMEOUT, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " arriving " << c.arriving);
    w.reset();
    const std::string wire = counting(c.arriving);
    w.driver.arrive(0, wire);
    Received run = receive(1, c.count, 2);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.received, c.received);
    expect_buffer(run, wire.substr(0, c.received));
    EXPECT_EQ(w.driver.untaken(), c.arriving - c.received);
    if (c.count <= 0) {
      // Nothing is asked for, so the call must return at once instead of running into its 2 s
      // time-out.
      EXPECT_LT(w.seconds_since(0), 0.1);
    }
  }
}

// 4 of 6 bytes, then silence: the time-out keeps the 4 and comes 10 to 11 seconds after the
// last of them, wherever in its second the silence began.
TEST_F(ReceiveTest, SilenceAfterAPartialRunTimesOutKeepingTheBytes) {
  // Hundredths into the second. From 99 the seconds count changes after one tick, so waiting for
  // 10 changes would give only 9.01 s; waiting for 11 gives 10.01 s, and 11 s from phase 0.
  for (uint64_t phase : {0, 50, 96, 99}) {
    SCOPED_TRACE(testing::Message() << "phase " << phase);
    w.reset(1000, 100);
    w.set_ticks(phase);
    w.driver.arrive(phase, "abcd");
    Received run = receive(1, 6, 10);
    EXPECT_EQ(run.result, RS_TIMEOUT);
    EXPECT_EQ(run.received, 4);
    expect_buffer(run, "abcd");
    double silence = w.seconds_since(w.driver.last_take_tick);
    EXPECT_GE(silence, 10.0);
    EXPECT_LE(silence, 11.0);
  }
}

TEST_F(ReceiveTest, BytesKeepArrivingButTheCallTimerEndsTheRun) {
  w.driver.arrive_every(0, 50, 100, 'x');
  Received run = receive(1, 100, 5);
  EXPECT_EQ(run.result, RS_TIMEOUT);
  // Bytes taken at 0, 0.5 and so on up to 6.0 seconds make 13.
  EXPECT_EQ(run.received, 13);  // two a second, until the first taken at second 6
  EXPECT_EQ(w.driver.untaken(), 100u - 13u);
}

TEST_F(ReceiveTest, GetcWaitWaitsForAByteAndReturnsItUnsigned) {
  w.driver.arrive(0, std::string("\xff\x00", 2));
  // The driver reports an empty line at first, so the call has to keep asking.
  w.driver.report_nothing_for(1000);
  // A sign-extended 0xFF would come back as -1, and the 0x00 after it must count as a byte, not as
  // nothing received.
  EXPECT_EQ(rs_getc_wait(), 0xFF);
  EXPECT_EQ(rs_getc_wait(), 0x00);
  EXPECT_EQ(w.driver.untaken(), 0u);
}

TEST_F(ReceiveTest, DiscardDropsOnlyWhatIsWaiting) {
  w.driver.arrive(0, "old!>");
  // Arrives five ticks later, so it survives only if the discard does not wait for more.
  w.driver.arrive(5, "new");
  rs_rx_discard();
  EXPECT_EQ(w.driver.untaken_bytes(), "new");
}

}  // namespace
}  // namespace commtest
