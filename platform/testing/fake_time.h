// Machine time for tests: it moves only when told, and a sleep of the idle CPU moves it to
// the event the CPU waits for, so idle behaviour is deterministic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/pc/machine_time.h"

namespace pc {

// Time moves by advance(), by a fixed step on every read (which lets a polling loop run into
// its time-out deterministically; the machine reads now_us() once at each platform call), or
// by a sleep: sleep_until() returns at once when a source has already woken, jumps to a
// deadline, and with no deadline returns at once (counted in sleeps_without_event) or, once a
// test says a far end runs on a thread of its own, waits on the host for its wake, for at most
// kStallBoundUs of real time, counted as a stall. Listeners
// are called on the thread that moves the time, with the new time, so a scripted wire can
// deliver bytes "at" a time. One thread at a time moves it.
class FakeTime final : public TimeSource {
 public:
  static constexpr uint64_t kStallBoundUs = 5u * 1000u * 1000u;

  explicit FakeTime(uint32_t start_seconds = 1000);
  uint64_t now_us() override;
  // The time as it stands, without a step; exact readings are always taken.
  uint64_t rough_now_us() override { return now_us_; }
  uint64_t rough_lag_us() const override { return kNever; }
  uint32_t calendar_seconds() override;
  uint64_t us_to_next_second() override;
  void sleep_until(uint64_t deadline_us, const WakeSources& wake) override;

  // Back to machine time 0 at calendar second `start_seconds`; the step, the listener and
  // the counts stay.
  void restart(uint32_t start_seconds);
  void advance_us(uint64_t us);
  void set_step_per_read_us(uint64_t us);
  void on_advance(std::function<void(uint64_t now_us)> listener);
  // A far end delivers from a thread of its own: a sleep with no deadline waits for it.
  void expect_other_threads(bool on) { other_threads_ = on; }

  // Sleeps that moved the time to a deadline, and the virtual time they skipped.
  int jumps() const { return jumps_; }
  uint64_t slept_us() const { return slept_us_; }
  // Sleeps that waited on the host for another thread, and those no wake ended in time.
  int host_waits() const { return host_waits_.load(); }
  int stalls() const { return stalls_; }
  // Sleeps with nothing to wait for (no deadline, no other thread).
  int sleeps_without_event() const { return sleeps_without_event_; }

 private:
  uint64_t now_us_ = 0;
  uint32_t start_seconds_;
  uint64_t step_per_read_us_ = 0;
  std::function<void(uint64_t)> listener_;
  int jumps_ = 0;
  uint64_t slept_us_ = 0;
  std::atomic<int> host_waits_{0};  // read by a far end's thread
  int stalls_ = 0;
  int sleeps_without_event_ = 0;
  bool other_threads_ = false;
};

}  // namespace pc
