// Test doubles for the command transport: the fake driver's byte operations (linked in place
// of the serial driver) and the test machine, which is also the default machine of this test.
#include "tests/comm/doubles.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "serial/serial.h"

namespace commtest {
namespace {
// Runs the transport on simulated time, with one World holding the clock, the driver and the
// machine that the rs_ functions and default_machine forward to. Each clock_seconds call moves
// time on by a tick, which lets scheduled bytes arrive and intervals end. Received bytes wait in
// wire_ until their tick comes; sent bytes wait in queued until a flush. Driver and machine write
// to the same event list, so a test can check their order against each other.
constexpr uint64_t kUsPerSecond = 1'000'000;
}  // namespace

// A fresh object also clears far_end, held and tx_room, so a test sets these after the reset.
void FakeDriver::reset() { *this = FakeDriver(); }

// Entries are not sorted and waiting() stops at the first one not yet due, so ticks must not
// decrease: a byte for tick 5 added behind one for 300 stays hidden until 300.
void FakeDriver::arrive(uint64_t tick, std::string_view bytes) {
  for (char c : bytes) wire_.push_back({tick, static_cast<uint8_t>(c)});
}

void FakeDriver::arrive_every(uint64_t first_tick, uint64_t period, size_t count, uint8_t byte) {
  for (size_t i = 0; i < count; ++i) wire_.push_back({first_tick + i * period, byte});
}

std::string FakeDriver::untaken_bytes() const {
  std::string bytes;
  for (const Arrival& a : wire_) bytes.push_back(static_cast<char>(a.byte));
  return bytes;
}

size_t FakeDriver::waiting() const {
  uint64_t now = world().ticks();
  // The last count is reused so that only new arrivals are scanned; if the clock has gone back,
  // counting starts again from 0.
  size_t n = now >= counted_at_ ? counted_ : 0;
  while (n < wire_.size() && wire_[n].tick <= now) ++n;
  counted_at_ = now;
  counted_ = n;
  return n;
}

uint16_t FakeDriver::rxcount() {
  if (silent_polls_ > 0) {
    --silent_polls_;
    return 0;
  }
  size_t n = waiting();
  // Capped because a plain cast would turn 65536 waiting bytes into 0.
  return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
}

int16_t FakeDriver::getc() {
  if (waiting() == 0) {
    ADD_FAILURE() << "rs_getc called with nothing waiting";
    return 0;
  }
  uint8_t byte = wire_.front().byte;
  wire_.pop_front();
  // Keeps the cached count in step with the shortened queue.
  --counted_;
  last_take_tick = world().ticks();
  return byte;
}

int16_t FakeDriver::putc(uint8_t byte) {
  ++puts;
  world().events.push_back(hex_event("put", byte));
  // The attempt is already counted and logged by now, so a refused byte shows in puts and events
  // but not in sent.
  if (queued.size() >= tx_room) return 0;
  queued.push_back(static_cast<char>(byte));
  return 1;
}

void FakeDriver::flush() {
  ++flushes;
  world().events.push_back("flush");
  if (held) return;
  sent += queued;
  const std::string now_sent = std::move(queued);
  // Cleared before far_end runs, so that the callback finds an empty queue; a moved-from string
  // has no promised content.
  queued.clear();
  if (far_end && !now_sent.empty()) far_end(now_sent);
}

void FakeDriver::timer_start(uint16_t count) {
  ++intervals;
  interval_running = true;
  constexpr uint64_t kUsPerUnit = 10000;
  const uint64_t ticks = uint64_t{count} * kUsPerUnit / world().tick_us;
  // With 10 ms ticks a count of 500 ends 500 ticks from now. A count that rounds down to 0 ticks
  // still lasts one.
  interval_end_ = world().ticks() + (ticks == 0 ? 1 : ticks);
}

int16_t FakeDriver::timer_expired() {
  if (!interval_running || world().ticks() < interval_end_) return 0;
  // Clearing the flag makes each interval report its end once.
  interval_running = false;
  return 1;
}

void TestMachine::reset() {
  shown.clear();
  masked = false;
  keys_.clear();
  polls_ = 0;
}

void TestMachine::key_at_poll(uint32_t poll, uint8_t key) { keys_.push_back({poll, key}); }

void TestMachine::unexpected(const char* call) { ADD_FAILURE() << "unexpected " << call; }

void TestMachine::mask_interrupts() {
  masked = true;
  world().events.push_back("mask");
}
void TestMachine::unmask_interrupts() {
  masked = false;
  world().events.push_back("unmask");
}

uint32_t TestMachine::clock_seconds() {
  World& w = world();
  uint32_t now = w.clock.calendar_seconds();
  w.clock.advance_us(w.tick_us);
  return now;
}

bool TestMachine::console_key_ready() {
  // Counted before the comparison, so a key set for poll 3 is ready from the third call on.
  ++polls_;
  return !keys_.empty() && keys_.front().poll <= polls_;
}

uint8_t TestMachine::console_read_key() {
  if (keys_.empty()) {
    ADD_FAILURE() << "key read with no key";
    return 0;
  }
  uint8_t key = keys_.front().key;
  keys_.pop_front();
  return key;
}

void TestMachine::console_put_byte(uint8_t byte) {
  shown.push_back(static_cast<char>(byte));
  world().events.push_back(hex_event("show", byte));
}
void TestMachine::console_raw_begin() { world().events.push_back("raw_begin"); }
void TestMachine::console_raw_end() { world().events.push_back("raw_end"); }

void World::reset(uint32_t start_seconds, uint32_t reads_per_second) {
  clock.restart(start_seconds);
  // 100 reads a second make a tick of 10000 us. The rate must be from 1 to 1000000, since a tick
  // of 0 would make timer_start divide by zero.
  tick_us = kUsPerSecond / reads_per_second;
  driver.reset();
  machine.reset();
  // This global outlives a test, so a rate set by one must not reach the next.
  rs_baud_code = 7;
  events.clear();
}

// Moves forward by the difference, so the tick asked for must not lie in the past.
void World::set_ticks(uint64_t ticks) { clock.advance_us(ticks * tick_us - clock.rough_now_us()); }

double World::seconds_since(uint64_t tick) {
  return static_cast<double>(ticks() - tick) * static_cast<double>(tick_us) / kUsPerSecond;
}

World& world() {
  static World w;
  return w;
}

std::string hex_event(const char* what, uint8_t byte) {
  char text[16];
  std::snprintf(text, sizeof text, "%s %02x", what, byte);
  return text;
}

}  // namespace commtest

// Without a machine installed, calls land here too: on the test machine.
platform::Machine& platform::default_machine() { return commtest::world().machine; }

extern "C" {
int16_t rs_putc(uint8_t byte) { return commtest::world().driver.putc(byte); }
void rs_flush(void) { commtest::world().driver.flush(); }
uint16_t rs_rxcount(void) { return commtest::world().driver.rxcount(); }
int16_t rs_getc(void) { return commtest::world().driver.getc(); }
void rs_timer_start(uint16_t count) { commtest::world().driver.timer_start(count); }
int16_t rs_timer_expired(void) { return commtest::world().driver.timer_expired(); }
void rs_timer_cancel(void) { commtest::world().driver.timer_cancel(); }
// Only reads the flag: an interval that is due still counts as running until rs_timer_expired is
// called.
int16_t rs_timer_running(void) { return commtest::world().driver.interval_running ? 1 : 0; }
int16_t rs_baud_code = 7;  // 9600 baud unless a test says otherwise
}
