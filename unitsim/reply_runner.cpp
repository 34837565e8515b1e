// The reply runner: the engine's answers queued and let out byte by byte at the scenario's
// delay, or all at once without one.
#include "unitsim/reply_runner.h"

#include <utility>

namespace unitsim {

ReplyRunner::ReplyRunner(Scenario scenario)
    : engine_(std::move(scenario)), delay_(engine_.scenario().byte_delay_us) {}

void ReplyRunner::receive(uint8_t byte, Clock::time_point now) {
  const bool was_idle = sent_ == pending_.size();
  engine_.receive(byte, pending_);
  if (was_idle && sent_ < pending_.size()) due_at_ = now + delay_;
}

std::string_view ReplyRunner::due(Clock::time_point now) const {
  if (sent_ == pending_.size() || now < due_at_) return {};
  const std::string_view rest = std::string_view(pending_).substr(sent_);
  return delay_.count() == 0 ? rest : rest.substr(0, 1);
}

void ReplyRunner::sent(std::size_t count, Clock::time_point now) {
  sent_ += count;
  due_at_ = now + delay_;
  if (sent_ == pending_.size()) {
    pending_.clear();
    sent_ = 0;
  }
}

std::optional<ReplyRunner::Clock::time_point> ReplyRunner::next_due() const {
  if (sent_ == pending_.size()) return std::nullopt;
  return due_at_;
}

}  // namespace unitsim
