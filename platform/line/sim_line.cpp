// The built-in remote unit as a line: the unit's reply runner on a thread of its own, fed
// through a lock-free queue from the CPU thread. A full inbox holds the replies back in the
// runner, and a runner with its output bound reached leaves the controller's bytes queued.
#include <poll.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/host/fd.h"
#include "platform/line/byte_queue.h"
#include "platform/line/inbox_slot.h"
#include "platform/line/modem_wiring.h"
#include "platform/line/openers.h"
#include "unitsim/reply_runner.h"

namespace line {
namespace {

using Clock = unitsim::ReplyRunner::Clock;

// Bytes from the controller not yet fed to the runner. A full queue refuses the byte, which
// then waits in the controller's transmitter.
constexpr std::size_t kInputCapacity = 1u << 12;

class SimLine final : public Line, RoomListener {
 public:
  SimLine(unitsim::Scenario scenario, std::string name, host::EventFd wakeup)
      : runner_(std::move(scenario)),
        name_(std::move(name)),
        wakeup_(std::move(wakeup)),
        thread_([this] { run(); }) {}

  ~SimLine() override {
    stop_.store(true);
    wakeup_.signal();
    thread_.join();
  }

  void attach(LineInbox* inbox) override { inbox_.set(inbox, inputs_); }

  // Lock free: a queue store, and a write() to the eventfd only when the thread sleeps.
  // Both sides swap `sleeping_`, so whichever swaps second sees the other's side: the
  // thread sees the byte, or this call sees the thread asleep.
  bool send(uint8_t byte) override {
    if (!input_.push(byte)) {
      input_full_.store(true);
      if (sleeping_.exchange(false, std::memory_order_acq_rel)) wakeup_.signal();
      return false;
    }
    if (sleeping_.exchange(false, std::memory_order_acq_rel)) wakeup_.signal();
    return true;
  }

  SetResult set_format(const Format&) override { return SetResult::kOk; }
  SetResult set_modem_outputs(ModemOutputs) override { return SetResult::kOk; }
  SetResult set_break(bool) override { return SetResult::kOk; }
  ModemInputs modem_inputs() const override { return kInputsOn; }
  std::string name() const override { return name_; }

 private:
  void inbox_has_room() override {
    if (sleeping_.exchange(false, std::memory_order_acq_rel)) wakeup_.signal();
  }

  void run() {
    bool held_back = false;  // the inbox is full: wait for room
    while (!stop_.load()) {
      uint8_t byte = 0;
      bool took = false;
      while (runner_.accepting() && input_.pop(&byte)) {
        runner_.receive(byte, Clock::now());
        took = true;
      }
      if (took && input_full_.exchange(false)) inbox_.wake();  // room in the queue again
      const std::string_view due = runner_.due(Clock::now());
      if (!due.empty() && !held_back) {
        const std::size_t taken =
            inbox_.offer(reinterpret_cast<const uint8_t*>(due.data()), due.size());
        if (taken > 0) runner_.sent(taken, Clock::now());
        if (taken < due.size()) held_back = inbox_.ask_for_room(this);
        continue;
      }
      const std::optional<Clock::time_point> next = runner_.next_due();
      wait(held_back || !next ? nullptr : &*next);
      held_back = false;  // told of room, or woken for input: look again
    }
  }

  // Sleeps until `deadline` (nullptr: until woken), or earlier on new input, room or stop.
  void wait(const Clock::time_point* deadline) {
    sleeping_.exchange(true, std::memory_order_acq_rel);
    if ((runner_.accepting() && !input_.empty()) || stop_.load()) {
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

  unitsim::ReplyRunner runner_;  // the thread's alone once it runs
  std::string name_;
  host::EventFd wakeup_;
  ByteQueue<kInputCapacity> input_;
  std::atomic<bool> input_full_{false};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stop_{false};
  const std::atomic<uint8_t> inputs_{pack_modem_inputs(kInputsOn)};
  InboxSlot inbox_;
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
  host::EventFd wakeup;
  if (!wakeup.ok()) {
    if (error != nullptr) *error = line_error(setting, std::string("eventfd: ") + strerror(errno));
    return nullptr;
  }
  return std::make_unique<SimLine>(std::move(scenario), std::string(setting), std::move(wakeup));
}

}  // namespace line
