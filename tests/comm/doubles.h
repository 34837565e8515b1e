// Test doubles for the command transport: a fake driver (the four byte operations over a
// scripted wire) and a test machine (the fake clock's calendar and a console) behind platform.h.
// Both write one shared event log so that tests can check the order of what happened.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/fake_time.h"
#include "platform/testing/strict_machine.h"

namespace commtest {

// The far end of the line and the driver's rings in one: bytes scripted to arrive at clock
// ticks become waiting bytes once the clock has reached them; queued bytes reach `sent` on
// flush unless flow control holds the line.
class FakeDriver {
 public:
  void reset();
  void arrive(uint64_t tick, std::string_view bytes);
  void arrive_every(uint64_t first_tick, uint64_t period, size_t count, uint8_t byte);
  // The next `polls` calls of rs_rxcount report 0 whatever is waiting (as after a line error).
  void report_nothing_for(uint32_t polls) { silent_polls_ = polls; }
  // Bytes scripted but not yet taken, arrived or not.
  size_t untaken() const { return wire_.size(); }
  std::string untaken_bytes() const;

  // A far end that answers: called with the bytes each flush puts on the wire, it may
  // script arrivals in reply.
  std::function<void(const std::string&)> far_end;

  size_t tx_room = 16379;  // bytes the transmit ring holds
  bool held = false;       // flow control holds the line: flush sends nothing
  std::string queued;
  std::string sent;
  int flushes = 0;
  int puts = 0;
  uint64_t last_take_tick = 0;

  uint16_t rxcount();
  int16_t getc();
  int16_t putc(uint8_t byte);
  void flush();

  // The driver's interval timer on the fake clock: `count` units of 10 ms.
  int intervals = 0;  // started
  bool interval_running = false;
  void timer_start(uint16_t count);
  int16_t timer_expired();
  void timer_cancel() { interval_running = false; }

 private:
  struct Arrival {
    uint64_t tick;
    uint8_t byte;
  };
  size_t waiting() const;
  std::deque<Arrival> wire_;
  uint32_t silent_polls_ = 0;
  uint64_t interval_end_ = 0;
  // The leading arrivals known to have arrived by tick `counted_at_`, so that a long script
  // is not counted afresh on every poll.
  mutable size_t counted_ = 0;
  mutable uint64_t counted_at_ = 0;
};

// The machine behind platform.h for these tests: the fake clock and a scripted keyboard with a
// recorded screen, on the strict machine: the transport must touch nothing else of it.
class TestMachine final : public platform::StrictMachine {
 public:
  void reset();
  // `key` becomes ready on the `poll`-th keyboard poll (counted from 1) or any later one.
  void key_at_poll(uint32_t poll, uint8_t key);
  std::string shown;
  bool masked = false;
  size_t keys_left() const { return keys_.size(); }

  void mask_interrupts() override;
  void unmask_interrupts() override;
  uint32_t clock_seconds() override;
  bool console_key_ready() override;
  uint8_t console_read_key() override;
  void console_put_byte(uint8_t byte) override;
  void console_raw_begin() override;
  void console_raw_end() override;

 private:
  void unexpected(const char* call) override;

  struct Key {
    uint32_t poll;
    uint8_t key;
  };
  std::deque<Key> keys_;
  uint32_t polls_ = 0;
};

// Everything one test runs against. Machine time on the fake clock is counted in clock reads
// ("ticks"): every calendar read costs one tick after it is taken, and a second lasts
// `reads_per_second` ticks, so a polling loop walks into its time-out deterministically.
struct World {
  pc::FakeTime clock;
  FakeDriver driver;
  TestMachine machine;
  std::vector<std::string> events;  // "put 41", "flush", "show 0d", "raw_begin", ...
  void reset(uint32_t start_seconds = 1000, uint32_t reads_per_second = 100);

  uint64_t tick_us = 0;
  uint64_t ticks() { return clock.rough_now_us() / tick_us; }
  // Moves the clock on to `ticks` (no earlier than now).
  void set_ticks(uint64_t ticks);
  // Machine time between `tick` and now, in seconds.
  double seconds_since(uint64_t tick);
};

World& world();

std::string hex_event(const char* what, uint8_t byte);

// Installs the test machine on a fresh world for each test.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world().reset();
    platform::install_machine(&world().machine);
  }
  void TearDown() override { platform::install_machine(nullptr); }
  World& w = world();
};

}  // namespace commtest
