// Machine time sources: the host's clocks by default, and FakeTime, which moves only when a
// test moves it (or by a fixed step on every read).
#include <chrono>
#include <ctime>

#include "platform/pc/pc.h"

namespace pc {

FakeTime::FakeTime(uint32_t start_seconds) : start_seconds_(start_seconds) {}

uint64_t FakeTime::now_us() {
  if (step_per_read_us_) advance_us(step_per_read_us_);
  return now_us_;
}

uint32_t FakeTime::calendar_seconds() {
  if (step_per_read_us_) advance_us(step_per_read_us_);
  return static_cast<uint32_t>(start_seconds_ + now_us_ / 1000000);
}

void FakeTime::advance_us(uint64_t us) {
  now_us_ += us;
  if (listener_) listener_(now_us_);
}

void FakeTime::set_step_per_read_us(uint64_t us) { step_per_read_us_ = us; }

void FakeTime::on_advance(std::function<void(uint64_t now_us)> listener) {
  listener_ = std::move(listener);
}

uint64_t HostTime::now_us() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t HostTime::calendar_seconds() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace pc
