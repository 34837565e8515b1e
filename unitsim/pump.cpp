// The pump: a loop over the line's inbox, the unit and the line's outputs, asleep in the
// machine's own wait (the inbox's wake signal, the line's word or descriptor, the end signals)
// until something arrives or falls due.
#include "unitsim/pump.h"

#include <string_view>
#include <utility>

#include "platform/host/exit_signals.h"
#include "platform/pc/machine_time.h"

namespace unitsim {
namespace {

// Bytes handed to the RFC 2217 session at once.
constexpr std::size_t kTelnetChunk = 4096;

// Drops any fraction of a microsecond, so 2.7 us gives 2: a wait may end just before its moment,
// and the loop then finds nothing due and waits again.
uint64_t steady_us(FarEnd::Clock::time_point when) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count());
}

}  // namespace

// The silence clock starts at construction, so a peer that never sends a byte still reaches the
// idle bound.
Pump::Pump(line::Line& line, FarEnd& unit, PumpSettings settings)
    : line_(line),
      unit_(unit),
      settings_(std::move(settings)),
      inbox_(std::make_unique<line::LineInbox>()),
      heard_(Clock::now().time_since_epoch().count()) {}

// The line holds a plain pointer to the inbox, so it must let go before inbox_ is destroyed.
Pump::~Pump() { line_.attach(nullptr); }

void Pump::stop() {
  // Set before the wake, so that the thread it rouses finds the flag.
  stop_.store(true);
  inbox_->wake();
}

PumpEnd Pump::run(std::string* reason) {
  line_.attach(inbox_.get());
  if (settings_.format) line_.set_format(*settings_.format);
  // The unit's state is driven once in full here and remembered; follow_unit() then passes on only
  // changes from it.
  lines_ = unit_.lines();
  break_on_ = unit_.break_on();
  line_.set_modem_outputs({lines_.cts, lines_.dsr});
  if (break_on_) line_.set_break(true);
  if (settings_.telnet != nullptr) wire_ = settings_.telnet->opening(lines_);
  while (true) {
    host::end_if_signalled();
    if (stop_.load()) return PumpEnd::kStopped;
    line_.poll();
    Clock::time_point now = Clock::now();
    take_input(now);
    // A lost line ends the pump only once the inbox is drained, so bytes that came before the loss
    // still reach the unit.
    if (inbox_->lost() && inbox_->empty()) {
      *reason = inbox_->lost_reason();
      return PumpEnd::kLost;
    }
    unit_.advance(now);
    if (unit_.failed_strictly()) return PumpEnd::kStrict;
    follow_unit();
    const bool blocked = put_output(now);
    if (unit_.answered()) answered_.store(true);
    if (settings_.idle != Clock::duration::zero() && now >= last_heard() + settings_.idle) {
      return PumpEnd::kIdle;
    }
    sleep(blocked, now);
  }
}

void Pump::take_input(Clock::time_point now) {
  line::LineInbox::Entry entry{};
  Rfc2217Service* const telnet = settings_.telnet;
  std::string raw;
  // Whatever a full unit, a long wire_ backlog or a full chunk leaves behind stays in the inbox
  // for a later pass.
  while (unit_.accepting() && wire_.size() < FarEnd::kMaxPending && raw.size() < kTelnetChunk &&
         inbox_->take(&entry)) {
    if (telnet == nullptr) {
      unit_.receive(entry.byte, now);
    } else {
      raw += static_cast<char>(entry.byte);
    }
    heard_.store(now.time_since_epoch().count());
  }
  if (telnet == nullptr || raw.empty()) return;
  // Copied before the session reads the chunk, since from_client() may change both and only a
  // difference is passed to the unit.
  const line::Format before = telnet->format();
  const line::ModemOutputs outputs = telnet->outputs();
  std::string data;
  telnet->from_client(raw.data(), raw.size(), &data, &wire_);
  // Pace, frame and outputs reach the unit ahead of the data bytes decoded from the same chunk.
  if (settings_.pace) unit_.set_byte_delay(telnet->character_time());
  if (telnet->format() != before) unit_.client_frame(telnet->format());
  if (telnet->outputs() != outputs)
    unit_.client_outputs(telnet->outputs().rts, telnet->outputs().dtr);
  for (char byte : data) unit_.receive(static_cast<uint8_t>(byte), now);
}

void Pump::follow_unit() {
  if (unit_.lines() == lines_ && unit_.break_on() == break_on_) return;
  if (unit_.lines() != lines_) {
    lines_ = unit_.lines();
    line_.set_modem_outputs({lines_.cts, lines_.dsr});
    if (settings_.telnet != nullptr) settings_.telnet->set_lines(lines_, &wire_);
  }
  if (unit_.break_on() != break_on_) {
    break_on_ = unit_.break_on();
    line_.set_break(break_on_);
  }
}

// What is due goes onto the line as far as it takes it; true when the line took less.
bool Pump::put_output(Clock::time_point now) {
  // Refilled only when empty, so bytes still waiting for the line are not overtaken. The unit is
  // told its own byte count, not the escaped one: ten bytes with one 0xFF among them count as 10,
  // though Telnet doubles the 0xFF.
  if (settings_.telnet != nullptr && wire_.empty()) {
    const std::string_view due = unit_.due(now);
    if (!due.empty()) {
      Rfc2217Service::to_client(due, &wire_);
      unit_.sent(due.size(), now);
    }
  }
  const std::string_view due =
      settings_.telnet != nullptr ? std::string_view(wire_) : unit_.due(now);
  std::size_t put = 0;
  while (put < due.size() && line_.send(static_cast<uint8_t>(due[put]))) ++put;
  if (put > 0 && settings_.telnet != nullptr) {
    wire_.erase(0, put);
  } else if (put > 0) {
    unit_.sent(put, now);
  }
  const bool flushed = line_.flush();
  // Bytes sent but not flushed also count as blocked.
  return put < due.size() || !flushed;
}

void Pump::sleep(bool blocked, Clock::time_point now) {
  line::WakeSignal& signal = inbox_->wake_signal();
  const int machine_fd = line_.wake_fd().fd >= 0 ? signal.descriptor() : -1;
  signal.set_sleeping(true, machine_fd >= 0);
  // The ticket is taken before the checks below; taken after them, a byte arriving in between
  // could be slept through.
  pc::WakeSources wake{&signal, signal.ticket(), line_.wake_word(), {}, machine_fd, 0};
  // From the ticket on, whatever arrives ends the sleep; what is there already ends it now.
  line_.poll();
  const bool output_due = settings_.telnet != nullptr ? !wire_.empty() : !unit_.due(now).empty();
  // Blocked output must not cancel the sleep, or the loop would spin until the line had room.
  if ((!inbox_->empty() && unit_.accepting()) || inbox_->lost() || stop_.load() ||
      (output_due && !blocked)) {
    signal.set_sleeping(false);
    return;
  }
  uint64_t deadline = pc::kNever;
  // Output still due here is blocked, so the line's wake ends the wait, not the unit's next due
  // time.
  if (!output_due) {
    if (const std::optional<Clock::time_point> next = unit_.next_due()) deadline = steady_us(*next);
  }
  if (settings_.idle != Clock::duration::zero()) {
    deadline = std::min(deadline, steady_us(last_heard() + settings_.idle));
  }
  if (machine_fd >= 0) wake.line_fd = line_.wake_fd();
  pc::wait_for_wake(wake, deadline);
  signal.set_sleeping(false);
}

}  // namespace unitsim
