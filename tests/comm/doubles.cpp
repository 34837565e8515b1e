// Test doubles for the command transport: the fake driver's byte operations (linked in place
// of the serial driver) and the test machine, which is also the default machine of this test.
#include "tests/comm/doubles.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "serial/serial.h"

namespace commtest {

void FakeClock::reset(uint32_t start_seconds, uint32_t reads_per_second) {
  start_ = start_seconds;
  per_second_ = reads_per_second;
  ticks_ = 0;
}

uint32_t FakeClock::peek() const { return start_ + static_cast<uint32_t>(ticks_ / per_second_); }

uint32_t FakeClock::read() {
  uint32_t now = peek();
  ++ticks_;
  return now;
}

double FakeClock::seconds_since(uint64_t tick) const {
  return static_cast<double>(ticks_ - tick) / per_second_;
}

void FakeDriver::reset() { *this = FakeDriver(); }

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
  uint64_t now = world().clock.ticks();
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
  return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
}

int16_t FakeDriver::getc() {
  if (waiting() == 0) {
    ADD_FAILURE() << "rs_getc called with nothing waiting";
    return 0;
  }
  uint8_t byte = wire_.front().byte;
  wire_.pop_front();
  --counted_;
  last_take_tick = world().clock.ticks();
  return byte;
}

int16_t FakeDriver::putc(uint8_t byte) {
  ++puts;
  world().events.push_back(hex_event("put", byte));
  if (queued.size() >= tx_room) return 0;
  queued.push_back(static_cast<char>(byte));
  return 1;
}

void FakeDriver::flush() {
  ++flushes;
  world().events.push_back("flush");
  if (held) return;
  sent += queued;
  queued.clear();
}

void FakeDriver::timer_start(uint16_t count) {
  ++intervals;
  interval_running = true;
  const uint64_t ticks = uint64_t{count} * world().clock.reads_per_second() / 100;
  interval_end_ = world().clock.ticks() + (ticks == 0 ? 1 : ticks);
}

int16_t FakeDriver::timer_expired() {
  if (!interval_running || world().clock.ticks() < interval_end_) return 0;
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

uint8_t TestMachine::port_in(uint16_t port) {
  ADD_FAILURE() << "unexpected port_in " << port;
  return 0xFF;
}
void TestMachine::port_out(uint16_t port, uint8_t) { ADD_FAILURE() << "unexpected port_out " << port; }
void TestMachine::mask_interrupts() {
  masked = true;
  world().events.push_back("mask");
}
void TestMachine::unmask_interrupts() {
  masked = false;
  world().events.push_back("unmask");
}
void TestMachine::idle() { ADD_FAILURE() << "unexpected cpu_idle"; }
InterruptHandler TestMachine::vector_get(uint8_t) {
  ADD_FAILURE() << "unexpected vector_get";
  return nullptr;
}
void TestMachine::vector_set(uint8_t, InterruptHandler) { ADD_FAILURE() << "unexpected vector_set"; }
uint8_t TestMachine::bios_work_byte(uint16_t) {
  ADD_FAILURE() << "unexpected bios_work_byte";
  return 0;
}
void TestMachine::bios_timer_interval(uint16_t, InterruptHandler) {
  ADD_FAILURE() << "unexpected bios_timer_interval";
}
void* TestMachine::mem_alloc(uint32_t) {
  ADD_FAILURE() << "the transport must not allocate";
  return nullptr;
}
void* TestMachine::mem_resize(void*, uint32_t) {
  ADD_FAILURE() << "the transport must not allocate";
  return nullptr;
}
void TestMachine::mem_free(void*) { ADD_FAILURE() << "the transport must not allocate"; }
uint32_t TestMachine::clock_seconds() { return world().clock.read(); }

bool TestMachine::console_key_ready() {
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
  clock.reset(start_seconds, reads_per_second);
  driver.reset();
  machine.reset();
  events.clear();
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
}
