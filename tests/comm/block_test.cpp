// Tests of single blocks: the bytes of a built frame, sending until ACK with repeats on NAK,
// and receiving with NAK for every kind of damage, EOT at the start of a frame, and time-outs.
#include <algorithm>
#include <cstring>
#include <string>

#include "comm/quiet.h"
#include "comm/transfer.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "tests/comm/doubles.h"
#include "tests/comm/frames.h"

namespace commtest {
namespace {

std::string frame_of(const TransferBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.frame), sizeof buffer.frame);
}

void set_send_data(TransferBuffer& buffer, const std::string& data) {
  std::memcpy(buffer.send_data, data.data(), data.size());
}

class BlockTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    std::memset(&buffer, 0, sizeof buffer);
  }
  TransferBuffer buffer;
};

TEST_F(BlockTest, BuildsTheExactFrame) {
  set_send_data(buffer, "abc");
  ASSERT_EQ(rs_build_block(&buffer, 3), 0);
  const std::string abc = std::string("\x01\x00\xff\x03\xfc", 5) + "abc" +
                          std::string(125, '\x1a') + "\x28";
  EXPECT_EQ(frame_of(buffer), abc);

  buffer.block_number = 7;
  ASSERT_EQ(rs_build_block(&buffer, 0), 0);
  EXPECT_EQ(frame_of(buffer), std::string("\x01\x07\xf8\x00\xff", 5) +
                                  std::string(128, '\x1a') + std::string(1, '\0'));

  const std::string full = pattern(128);
  set_send_data(buffer, full);
  buffer.block_number = 255;
  ASSERT_EQ(rs_build_block(&buffer, 128), 0);
  EXPECT_EQ(frame_of(buffer), frame(255, full));
  EXPECT_EQ(frame_of(buffer).find('\x1a', 5), std::string::npos);
}

TEST_F(BlockTest, RefusesCountsOutsideTheFieldAndWritesNothing) {
  std::memset(buffer.frame, 0x55, sizeof buffer.frame);
  const std::string before = frame_of(buffer);
  EXPECT_EQ(rs_build_block(&buffer, -1), 1);
  EXPECT_EQ(rs_build_block(&buffer, 129), 1);
  EXPECT_EQ(frame_of(buffer), before);
}

TEST_F(BlockTest, SendsAgainAfterEachNakUntilAck) {
  set_send_data(buffer, "xyz");
  buffer.block_number = 255;
  ASSERT_EQ(rs_build_block(&buffer, 3), 0);
  w.driver.arrive(0, std::string("?") + kNak + kNak + kAck);
  EXPECT_EQ(rs_send_block(&buffer, 5), RS_OK);
  EXPECT_EQ(w.driver.sent, frame(255, "xyz") + frame(255, "xyz") + frame(255, "xyz"));
  EXPECT_EQ(buffer.block_number, 0) << "the number wraps after 255";
}

TEST_F(BlockTest, RepeatsWithoutEndUnderANegativeTimeOut) {
  ASSERT_EQ(rs_build_block(&buffer, 0), 0);
  // A NAK every 10 seconds for 200 seconds, then the ACK.
  w.driver.arrive_every(0, 1000, 20, kNak);
  w.driver.arrive(20000, std::string(1, kAck));
  EXPECT_EQ(rs_send_block(&buffer, -1), RS_OK);
  EXPECT_EQ(w.driver.sent.size(), 21u * 134);
  EXPECT_EQ(buffer.block_number, 1);
}

TEST_F(BlockTest, SendingEndsWithTheCallTimerOrASilentFarEnd) {
  ASSERT_EQ(rs_build_block(&buffer, 0), 0);
  w.driver.arrive_every(0, 50, 1000, kNak);  // two NAKs a second, for ever
  EXPECT_EQ(rs_send_block(&buffer, 3), RS_TIMEOUT);
  EXPECT_GE(w.seconds_since(0), 3.0);
  EXPECT_LE(w.seconds_since(0), 5.0);
  EXPECT_EQ(buffer.block_number, 0);

  w.reset();
  EXPECT_EQ(rs_send_block(&buffer, 2), RS_TIMEOUT);
  EXPECT_EQ(w.driver.sent.size(), 134u) << "one frame, no repeat without an answer";
  EXPECT_GE(w.seconds_since(0), 2.0);
  EXPECT_LE(w.seconds_since(0), 3.05);
}

// The sender repeats a refused frame only after the NAK: here 3 s after the damaged one, past
// the receiver's drop (a clock read for each byte dropped) and its quiet time (11 reads).
constexpr uint64_t kRepeatTick = 300;

TEST_F(BlockTest, DamagedFramesGetNakOnceQuietAndTheRepeatAck) {
  const std::string good = frame(9, "payload");
  struct Case {
    const char* name;
    std::string damaged;
  };
  auto with = [&](size_t at, char value) {
    std::string d = good;
    d[at] = value;
    return d;
  };
  const Case cases[] = {
      {"start byte", with(0, 0x02)},
      {"number", with(1, 10)},
      {"number complement", with(2, 0x00)},
      {"count complement", with(4, 0x00)},
      {"checksum", with(133, 0x00)},
      {"data byte", with(7, 'X')},
      {"lost start byte", good.substr(1)},
      {"a byte twice", good.substr(0, 20) + good.substr(19)},
      {"lost start byte, number EOT", frame(4, "payload").substr(1)},
      {"noise trickling on for 0.3 s", with(7, 'X') + std::string(30, '\x5a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.reset();
    std::memset(&buffer, 0, sizeof buffer);
    buffer.block_number = 9;
    if (c.damaged.size() > 134) {
      w.driver.arrive(0, c.damaged.substr(0, 134));
      for (size_t i = 134; i < c.damaged.size(); ++i) w.driver.arrive(5 * (i - 133), "\x5a");
      w.driver.arrive(5 * (c.damaged.size() - 133) + kRepeatTick, good);
    } else {
      w.driver.arrive(0, c.damaged);
      w.driver.arrive(kRepeatTick, good);
    }
    EXPECT_EQ(rs_recv_block(&buffer, 5), RS_OK);
    EXPECT_EQ(w.driver.sent, std::string(1, kNak) + kAck);
    EXPECT_EQ(frame_of(buffer), good);
    EXPECT_EQ(buffer.block_number, 9) << "the caller advances the number";
  }
}

TEST_F(BlockTest, EotEndsOnlyAsTheFirstByteOfAFrameWithAQuietLineAfterIt) {
  buffer.block_number = 4;  // the number byte itself is EOT
  const std::string eots(128, kEot);
  w.driver.arrive(0, frame(4, eots));
  w.driver.arrive(kRepeatTick, std::string(1, kEot));
  w.driver.arrive(2 * kRepeatTick, "rest");
  EXPECT_EQ(rs_recv_block(&buffer, 5), RS_OK);
  EXPECT_EQ(frame_of(buffer), frame(4, eots));
  EXPECT_EQ(rs_recv_block(&buffer, 5), RS_EOT);
  EXPECT_EQ(w.driver.sent, std::string(1, kAck) + kAck);
  EXPECT_EQ(w.driver.untaken_bytes(), "rest");
  EXPECT_EQ(w.driver.intervals, 1);
  EXPECT_FALSE(w.driver.interval_running);

  // An EOT with bytes behind it is part of a damaged frame: dropped with them, then NAK.
  w.reset();
  buffer.block_number = 5;
  w.driver.arrive(0, frame(4, "x").substr(1));
  w.driver.arrive(kRepeatTick, frame(5, "x"));
  EXPECT_EQ(rs_recv_block(&buffer, 5), RS_OK);
  EXPECT_EQ(w.driver.sent, std::string(1, kNak) + kAck);
  EXPECT_EQ(frame_of(buffer), frame(5, "x"));
}

// A closing EOT is the end whenever it comes in the call's time, also when the time runs out
// during the quiet wait after it. The call timer starts on a second boundary here, so it runs
// out T + 1 s later; the EOT comes at a share of that span, or in its last 10 ms.
TEST_F(BlockTest, EotNearTheEndOfTheCallsTimeIsTheEnd) {
  for (int16_t timeout : {0, 3, 10}) {
    const uint64_t span = 100u * static_cast<uint64_t>(timeout + 1);  // ticks of 10 ms
    for (uint64_t at : {span / 2, span * 85 / 100, span * 95 / 100, span - 1}) {
      SCOPED_TRACE("T = " + std::to_string(timeout) + " s, EOT at tick " + std::to_string(at));
      w.reset();
      std::memset(&buffer, 0, sizeof buffer);
      w.driver.arrive(at, std::string(1, kEot));
      EXPECT_EQ(rs_recv_block(&buffer, timeout), RS_EOT);
      EXPECT_EQ(w.driver.sent, std::string(1, kAck));
    }
  }
}

// Three characters at 75 baud outlast the 133 ms between two bytes of a frame: the rest of a
// frame that lost its start is dropped whole, for one NAK, and its repeat is taken.
TEST_F(BlockTest, AtSeventyFiveBaudADamagedFrameDrawsOneNak) {
  constexpr uint64_t kCharacterTicks = 133;  // of 1 ms
  const std::string good = frame(9, "payload");
  for (const std::string& damaged : {good.substr(1), "\x02" + good.substr(1)}) {
    w.reset(1000, 1000);
    rs_baud_code = 0;
    std::memset(&buffer, 0, sizeof buffer);
    buffer.block_number = 9;
    for (size_t i = 0; i < damaged.size(); ++i) {
      w.driver.arrive(i * kCharacterTicks, damaged.substr(i, 1));
    }
    const uint64_t repeat = damaged.size() * kCharacterTicks + 2000;
    for (size_t i = 0; i < good.size(); ++i) {
      w.driver.arrive(repeat + i * kCharacterTicks, good.substr(i, 1));
    }
    EXPECT_EQ(rs_recv_block(&buffer, 60), RS_OK);
    EXPECT_EQ(w.driver.sent, std::string(1, kNak) + kAck);
    EXPECT_EQ(frame_of(buffer), good);
  }
}

// Every rate's quiet time lasts three of the longest characters (12 bits) on the PC-9801's
// 10 ms units and on the IBM type's 55 ms ticks (the flag rises on the tick after
// units x 10 / 55 whole ticks), and never less than 100 ms.
TEST_F(BlockTest, TheQuietTimeIsThreeCharactersAtEveryRate) {
  const double bauds[] = {75, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400};
  for (int16_t code = 0; code < 10; ++code) {
    SCOPED_TRACE(bauds[code]);
    rs_baud_code = code;
    const unsigned units = rs_quiet_units();
    const double needed_ms = std::max(100.0, 3 * 12 * 1000 / bauds[code]);
    EXPECT_GE(units * 10.0, needed_ms) << "PC-9801";
    EXPECT_GE(units * 10 / 55 * 55.0, needed_ms) << "IBM type, shortest";
    EXPECT_LE(units * 10.0, needed_ms + 120) << "no longer than it must be";
  }
}

// An interval of the application's own, started before a receive that meets a damaged frame,
// is not the receiver's to take: it runs out once, when it is due, and the quiet time is
// counted on the calendar clock meanwhile.
TEST_F(BlockTest, AnApplicationsIntervalRunsOutOnceAcrossAReceive) {
  const std::string good = frame(9, "payload");
  buffer.block_number = 9;
  w.driver.arrive(0, good.substr(1));
  w.driver.arrive(800, good);  // after a quiet time of one to two calendar seconds
  rs_timer_start(500);  // 5 s
  EXPECT_EQ(rs_recv_block(&buffer, 10), RS_OK);
  EXPECT_EQ(w.driver.sent, std::string(1, kNak) + kAck);
  EXPECT_EQ(w.driver.intervals, 1) << "the receiver started an interval of its own";
  int runs = 0;
  while (w.ticks() < 1000) {
    runs += rs_timer_expired();
    (void)clock_seconds();
  }
  EXPECT_EQ(runs, 1);
}

TEST_F(BlockTest, DroppingEndsWithTheCallTimer) {
  w.driver.arrive_every(0, 5, 2000, 'x');  // noise twice a quiet time, for 100 s
  EXPECT_EQ(rs_recv_block(&buffer, 2), RS_TIMEOUT);
  EXPECT_EQ(w.driver.sent, std::string(1, kNak));
  EXPECT_GE(w.seconds_since(0), 2.0);
  EXPECT_LE(w.seconds_since(0), 3.05);
  EXPECT_FALSE(w.driver.interval_running) << "the interval is left idle";
}

TEST_F(BlockTest, ReceivingTimesOutWithoutAnswering) {
  // Silence before a frame, and a frame broken off after 100 bytes.
  for (size_t bytes : {size_t{0}, size_t{100}}) {
    SCOPED_TRACE(bytes);
    w.reset();
    w.driver.arrive(0, frame(0, "abc").substr(0, bytes));
    EXPECT_EQ(rs_recv_block(&buffer, 2), RS_TIMEOUT);
    EXPECT_EQ(w.driver.sent, "");
    EXPECT_GE(w.seconds_since(w.driver.last_take_tick), 2.0);
    EXPECT_LE(w.seconds_since(w.driver.last_take_tick), 3.05);
  }

  // A stream of wrong frames ends with the call timer, looked at before each attempt.
  // Each byte costs a clock read: 10000 reads a second keep a frame well inside its second.
  w.reset(1000, 10000);
  buffer.block_number = 0;
  const std::string wrong = frame(1, "abc");
  for (int i = 0; i < 60; ++i) w.driver.arrive(i * 10000, wrong);
  EXPECT_EQ(rs_recv_block(&buffer, 3), RS_TIMEOUT);
  EXPECT_EQ(w.driver.sent, std::string(5, kNak)) << "frames at 0 to 4 s, the call timer out at 4 s";
}

}  // namespace
}  // namespace commtest
