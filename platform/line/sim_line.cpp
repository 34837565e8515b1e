// The built-in remote unit as a line: the unitsim engine on a thread of its own, fed through
// a lock-free queue from the CPU thread and paced byte by byte towards the controller.
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/line/backend.h"
#include "unitsim/unit_sim.h"

namespace line {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes from the controller not yet fed to the engine. The thread drains it even while it
// paces a reply, so it fills only if the thread cannot run at all; a byte beyond that is
// lost as an overrun at the unit would lose it.
constexpr std::size_t kInputCapacity = 1u << 16;

class SimLine final : public Line {
 public:
  SimLine(unitsim::Scenario scenario, std::string name, Wakeup wakeup)
      : engine_(std::move(scenario)),
        name_(std::move(name)),
        wakeup_(std::move(wakeup)),
        thread_([this] { run(); }) {}

  ~SimLine() override {
    stop_.store(true);
    wakeup_.signal();
    thread_.join();
  }

  void attach(LineSink* sink) override { sink_.set(sink); }

  // Lock free: a queue store, and a write() to the eventfd only when the thread sleeps.
  // Both sides swap `sleeping_`, so whichever swaps second sees the other's side: the
  // thread sees the byte, or this call sees the thread asleep.
  void send(uint8_t byte) override {
    input_.push(byte);
    if (sleeping_.exchange(false, std::memory_order_acq_rel)) wakeup_.signal();
  }

  void set_format(const Format&) override {}
  void set_modem_outputs(ModemOutputs) override {}
  void set_break(bool) override {}
  ModemInputs modem_inputs() const override { return kInputsOn; }
  std::string name() const override { return name_; }

 private:
  void run() {
    const auto delay = std::chrono::microseconds(engine_.scenario().byte_delay_us);
    std::string out;
    std::size_t sent = 0;
    Clock::time_point next_at{};
    while (!stop_.load()) {
      const bool was_idle = sent == out.size();
      uint8_t byte = 0;
      while (input_.pop(&byte)) engine_.receive(byte, out);
      if (was_idle && sent < out.size()) next_at = Clock::now() + delay;

      if (sent < out.size() && Clock::now() >= next_at) {
        const uint8_t next = static_cast<uint8_t>(out[sent++]);
        sink_.receive(&next, 1);
        if (sent == out.size()) {
          out.clear();
          sent = 0;
        }
        next_at = Clock::now() + delay;
        continue;
      }
      wait(sent < out.size() ? &next_at : nullptr);
    }
  }

  // Sleeps until `deadline` (nullptr: until woken), or earlier on new input or stop.
  void wait(const Clock::time_point* deadline) {
    sleeping_.exchange(true, std::memory_order_acq_rel);
    if (!input_.empty() || stop_.load()) {
      sleeping_.store(false);
      return;
    }
    pollfd wake{wakeup_.fd(), POLLIN, 0};
    timespec timeout{};
    timespec* bound = nullptr;
    if (deadline != nullptr) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          *deadline - Clock::now());
      const long long ns = left.count() > 0 ? left.count() : 0;
      timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
      timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      bound = &timeout;
    }
    if (ppoll(&wake, 1, bound, nullptr) > 0) wakeup_.drain();
    sleeping_.store(false);
  }

  unitsim::UnitSim engine_;  // the thread's alone once it runs
  std::string name_;
  Wakeup wakeup_;
  ByteQueue<kInputCapacity> input_;
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stop_{false};
  SinkSlot sink_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace

std::unique_ptr<Line> open_sim_line(std::string_view setting, std::string_view options,
                                    std::string* error) {
  unitsim::Scenario scenario;
  std::string reason;
  if (!unitsim::parse_options(options, &scenario, &reason)) {
    if (error != nullptr) *error = line_error(setting, reason);
    return nullptr;
  }
  Wakeup wakeup;
  if (!wakeup.ok()) {
    if (error != nullptr) *error = line_error(setting, std::string("eventfd: ") + strerror(errno));
    return nullptr;
  }
  return std::make_unique<SimLine>(std::move(scenario), std::string(setting), std::move(wakeup));
}

}  // namespace line
