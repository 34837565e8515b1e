// The built-in remote unit as a line: the simulated unit's reply runner, or a recorded unit
// ("sim:replay=FILE"), on a thread of its own, fed through a lock-free queue from the CPU
// thread. A unit that answers at once (no byte delay) has no thread: it answers on the CPU
// thread inside send(), as the loopback plug does, so a program's start and each exchange
// cost no thread start and no hand-off. A full inbox holds the replies back in the unit, and
// a unit with its output bound reached leaves the controller's bytes queued.
#include "unitsim/sim_line.h"

#include <poll.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/host/fd.h"
#include "platform/line/byte_queue.h"
#include "platform/line/inbox_slot.h"
#include "platform/line/inbox.h"
#include "platform/line/modem_wiring.h"
#include "unitsim/recording.h"
#include "unitsim/replay_runner.h"
#include "unitsim/reply_runner.h"

namespace unitsim {
namespace {

using line::Format;
using line::LineInbox;
using line::ModemInputs;
using line::ModemOutputs;
using line::Parity;
using line::SetResult;
using line::line_error;
using line::pack_modem_inputs;
using line::unpack_modem_inputs;
using Clock = unitsim::FarEnd::Clock;

// Bytes from the controller not yet fed to the runner. A full queue refuses the byte, which
// then waits in the controller's transmitter.
constexpr std::size_t kInputCapacity = 1u << 12;

ModemInputs inputs_of(const unitsim::UnitLines& lines) {
  return {lines.cts, lines.dsr, lines.cd, lines.ri};
}

// The recorded unit's line: the recording it plays, how, and the line's name for messages.
struct Replay {
  unitsim::Recording recording;
  unitsim::ReplayOptions options;
};

class SimLine final : public line::Line, line::RoomListener {
 public:
  SimLine(unitsim::Scenario scenario, std::string name, host::EventFd wakeup)
      : runner_(std::make_unique<unitsim::ReplyRunner>(std::move(scenario))),
        name_(std::move(name)),
        wakeup_(std::move(wakeup)),
        thread_([this] { run(); }) {}

  SimLine(std::unique_ptr<Replay> replay, std::string name, host::EventFd wakeup)
      : replay_(std::move(replay)),
        runner_(std::make_unique<unitsim::ReplayRunner>(
            replay_->recording, replay_->options,
            [this](const std::string& text) { say(text); }, Clock::now())),
        name_(std::move(name)),
        wakeup_(std::move(wakeup)),
        inputs_(pack_modem_inputs(inputs_of(runner_->lines()))),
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

  // Lock free: the settings go to the unit's thread through one word each.
  SetResult set_format(const Format& format) override {
    frame_.store(kSettingNew | static_cast<uint64_t>(format.baud) << 24 |
                 static_cast<uint64_t>(format.data_bits) << 16 |
                 static_cast<uint64_t>(format.parity) << 8 | format.stop_halves);
    if (sleeping_.exchange(false, std::memory_order_acq_rel)) wakeup_.signal();
    return SetResult::kOk;
  }
  SetResult set_modem_outputs(ModemOutputs outputs) override {
    outputs_.store(
        static_cast<uint8_t>(kOutputsNew | (outputs.rts ? 2 : 0) | (outputs.dtr ? 1 : 0)));
    if (sleeping_.exchange(false, std::memory_order_acq_rel)) wakeup_.signal();
    return SetResult::kOk;
  }
  SetResult set_break(bool) override { return SetResult::kOk; }
  ModemInputs modem_inputs() const override { return unpack_modem_inputs(inputs_.load()); }
  std::string name() const override { return name_; }

 private:
  void inbox_has_room() override {
    if (sleeping_.exchange(false, std::memory_order_acq_rel)) wakeup_.signal();
  }

  // A message of the recorded unit, on standard error in the form of the line's messages.
  void say(const std::string& text) const {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name,
                 line_error(name_, text).c_str());
  }

  // The settings the CPU thread stored since the last look, handed to the unit.
  void take_settings() {
    const uint64_t frame = frame_.exchange(0);
    if ((frame & kSettingNew) != 0) {
      runner_->client_frame({static_cast<uint32_t>(frame >> 24 & 0xFFFFFFFF),
                             static_cast<uint8_t>(frame >> 16 & 0xFF),
                             static_cast<Parity>(frame >> 8 & 0xFF),
                             static_cast<uint8_t>(frame & 0xFF)});
    }
    const uint8_t outputs = outputs_.exchange(0);
    if ((outputs & kOutputsNew) != 0) {
      runner_->client_outputs((outputs & 2) != 0, (outputs & 1) != 0);
    }
  }

  // The unit's lines and break as they now stand, reported when they changed; a break reaches
  // the controller as a UART sees one, a NUL byte with a framing error.
  void follow_unit(bool* break_on) {
    const uint8_t packed = pack_modem_inputs(inputs_of(runner_->lines()));
    if (inputs_.exchange(packed) != packed) {
      inbox_.modem_inputs_changed(unpack_modem_inputs(packed));
    }
    if (runner_->break_on() != *break_on) {
      *break_on = runner_->break_on();
      if (*break_on) inbox_.push(0, line::kRxFraming);
    }
    if (runner_->failed_strictly() && !lost_reported_) {
      lost_reported_ = true;
      inbox_.report_lost("the recorded unit met a byte it did not expect");
    }
  }

  void run() {
    bool held_back = false;  // the inbox is full: wait for room
    bool break_on = false;
    while (!stop_.load()) {
      take_settings();
      uint8_t byte = 0;
      bool took = false;
      while (runner_->accepting() && input_.pop(&byte)) {
        runner_->receive(byte, Clock::now());
        took = true;
      }
      if (took && input_full_.exchange(false)) inbox_.wake();  // room in the queue again
      runner_->advance(Clock::now());
      follow_unit(&break_on);
      const std::string_view due = runner_->due(Clock::now());
      if (!due.empty() && !held_back) {
        const std::size_t taken =
            inbox_.offer(reinterpret_cast<const uint8_t*>(due.data()), due.size());
        if (taken > 0) runner_->sent(taken, Clock::now());
        if (taken < due.size()) held_back = inbox_.ask_for_room(this);
        continue;
      }
      const std::optional<Clock::time_point> next = runner_->next_due();
      wait(held_back || !next ? nullptr : &*next);
      held_back = false;  // told of room, or woken for input: look again
    }
  }

  // Sleeps until `deadline` (nullptr: until woken), or earlier on new input, room or stop.
  void wait(const Clock::time_point* deadline) {
    sleeping_.exchange(true, std::memory_order_acq_rel);
    if ((runner_->accepting() && !input_.empty()) || stop_.load() || frame_.load() != 0 ||
        outputs_.load() != 0) {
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

  // Marks a setting stored and not yet taken by the unit's thread.
  static constexpr uint64_t kSettingNew = 1ULL << 63;
  static constexpr uint8_t kOutputsNew = 0x80;

  std::unique_ptr<Replay> replay_;               // what a recorded unit plays
  std::unique_ptr<unitsim::FarEnd> runner_;      // the thread's alone once it runs
  std::string name_;
  host::EventFd wakeup_;
  line::ByteQueue<kInputCapacity> input_;
  std::atomic<bool> input_full_{false};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frame_{0};   // the last format set, with kSettingNew
  std::atomic<uint8_t> outputs_{0};  // the last RTS (2) and DTR (1) set, with kOutputsNew
  bool lost_reported_ = false;       // the unit's thread only
  std::atomic<uint8_t> inputs_{pack_modem_inputs(line::kInputsOn)};
  line::InboxSlot inbox_;
  std::thread thread_;  // last: starts once everything above exists
};

// The unit with no byte delay: nothing it does waits on time, so it runs where the bytes come
// from, the CPU thread. What the inbox has no room for stays in the unit until a poll finds
// room; the unit's lines (on, as a unit without handshake keeps them) never change.
class ImmediateSimLine final : public line::Line {
 public:
  ImmediateSimLine(unitsim::Scenario scenario, std::string name)
      : runner_(std::move(scenario)), name_(std::move(name)) {}

  void attach(LineInbox* inbox) override {
    inbox_ = inbox;
    if (inbox_ == nullptr) return;
    inbox_->set_modem_inputs(inputs_of(runner_.lines()));
    offer_due();
  }
  bool send(uint8_t byte) override {
    if (!runner_.accepting()) return false;
    runner_.receive(byte, Clock::now());
    offer_due();
    return true;
  }
  SetResult set_format(const Format& format) override {
    runner_.client_frame(format);
    return SetResult::kOk;
  }
  SetResult set_modem_outputs(ModemOutputs outputs) override {
    runner_.client_outputs(outputs.rts, outputs.dtr);
    return SetResult::kOk;
  }
  SetResult set_break(bool) override { return SetResult::kOk; }
  ModemInputs modem_inputs() const override { return inputs_of(runner_.lines()); }
  std::string name() const override { return name_; }
  line::Delivery delivery() const override { return line::Delivery::kCpuThread; }
  void poll() override {
    if (held_back_) offer_due();
  }

 private:
  // The replies due, into the inbox as far as it has room (with no inbox they are dropped, as
  // an open wire drops them). No wake: the CPU thread is the one storing.
  void offer_due() {
    held_back_ = false;
    const std::string_view due = runner_.due(Clock::now());
    if (due.empty()) return;
    std::size_t taken = due.size();
    if (inbox_ != nullptr) {
      taken = 0;
      while (taken < due.size() && inbox_->offer(static_cast<uint8_t>(due[taken]), 0, false)) {
        ++taken;
      }
    }
    if (taken > 0) runner_.sent(taken, Clock::now());
    held_back_ = taken < due.size();
  }

  unitsim::ReplyRunner runner_;
  std::string name_;
  LineInbox* inbox_ = nullptr;
  bool held_back_ = false;  // replies wait for room in the inbox
};

// "replay=FILE[,speed=X][,fuzz=N][,loop][,strict]": the recording read and checked whole.
bool parse_replay(std::string_view options, Replay* replay, std::string* reason) {
  std::size_t comma = options.find(',');
  const std::string path(options.substr(7, comma == std::string_view::npos ? comma : comma - 7));
  if (path.empty()) {
    *reason = "replay needs a file";
    return false;
  }
  while (comma != std::string_view::npos) {
    const std::size_t start = comma + 1;
    comma = options.find(',', start);
    const std::string_view item = options.substr(start, comma == std::string_view::npos
                                                            ? comma
                                                            : comma - start);
    const auto number = [&](std::string_view key, auto* value) {
      if (!item.starts_with(key)) return false;
      const std::string_view text = item.substr(key.size());
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
      return !text.empty() && ec == std::errc() && end == text.data() + text.size();
    };
    unitsim::ReplayOptions& how = replay->options;
    if (item == "loop") {
      how.loop = true;
    } else if (item == "strict") {
      how.strict = true;
    } else if (!(number("speed=", &how.speed) && how.speed >= 0 && how.speed <= 1000) &&
               !(number("fuzz=", &how.fuzz) && how.fuzz <= 100)) {
      *reason = "option \"" + std::string(item) +
                "\": replay takes speed=X (0 to 1000), fuzz=N (0 to 100), loop and strict";
      return false;
    }
  }
  return unitsim::load_recording(path, &replay->recording, reason);
}

std::unique_ptr<line::Line> open_sim_line(std::string_view setting, std::string_view options,
                                          std::string* error) {
  unitsim::Scenario scenario;
  auto replay = std::make_unique<Replay>();
  std::string reason;
  const bool replaying = options.starts_with("replay=");
  if (replaying ? !parse_replay(options, replay.get(), &reason)
                : !unitsim::parse_options(options, &scenario, &reason)) {
    if (error != nullptr) *error = line_error(setting, reason);
    return nullptr;
  }
  if (!replaying && scenario.byte_delay_us == 0) {
    return std::make_unique<ImmediateSimLine>(std::move(scenario), std::string(setting));
  }
  host::EventFd wakeup;
  if (!wakeup.ok()) {
    if (error != nullptr) *error = line_error(setting, std::string("eventfd: ") + strerror(errno));
    return nullptr;
  }
  if (replaying) {
    return std::make_unique<SimLine>(std::move(replay), std::string(setting), std::move(wakeup));
  }
  return std::make_unique<SimLine>(std::move(scenario), std::string(setting), std::move(wakeup));
}

}  // namespace

line::LineKind sim_line_kind() {
  return {"sim", line::SettingForm::kWordOptions, "sim[:OPTIONS]", open_sim_line};
}

}  // namespace unitsim
