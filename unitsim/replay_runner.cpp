// The replay: the steps of a recording played against what a client sends.
#include "unitsim/replay_runner.h"

#include <algorithm>
#include <utility>

namespace unitsim {
namespace {

// Walks the recording one step at a time. receive() and match() consume expected blocks, sent()
// completes answers, and advance() applies line and break steps once they fall due. All of them
// move on through next_step(), which stamps last_, the moment the next recorded gap is counted
// from. A mismatch sets stopped_, after which current() is null and nothing more matches or falls
// due. The recording is held by reference and must outlive the runner.
std::string frame_text(const Frame& frame) {
  const char* stop = frame.stop_halves == 3 ? "1.5" : frame.stop_halves >= 4 ? "2" : "1";
  return std::to_string(frame.baud) + " " + std::to_string(frame.data_bits) + frame.parity + stop;
}

bool has_expected_block(const Recording& recording) {
  return recording.has_expected ||
         std::any_of(recording.steps.begin(), recording.steps.end(),
                     [](const Step& step) { return step.kind == Step::Kind::kExpect; });
}

}  // namespace

ReplayRunner::ReplayRunner(const Recording& recording, ReplayOptions options,
                           std::function<void(const std::string&)> say, Clock::time_point start)
    : recording_(recording),
      options_(options),
      say_(std::move(say)),
      last_(start),
      lines_(recording.lines_at_start) {
  rewind();
}

void ReplayRunner::rewind() {
  step_ = 0;
  if (!recording_.streamed) return;
  streamed_ = std::make_unique<StepReader>(recording_.path);
  if (!streamed_->error().empty()) say_("replay '" + recording_.path + "': " + streamed_->error());
}

const Step* ReplayRunner::current() const {
  if (stopped_) return nullptr;
  if (streamed_) return streamed_->current();
  if (step_ >= recording_.steps.size()) return nullptr;
  return &recording_.steps[step_];
}

ReplayRunner::Clock::time_point ReplayRunner::due_at(const Step& step) const {
  // A recorded gap of 200 ms at speed 0.5 falls due 100 ms after last_.
  const auto scaled = std::chrono::duration<double, std::micro>(step.gap) * options_.speed;
  return last_ + std::chrono::duration_cast<Clock::duration>(scaled);
}

void ReplayRunner::receive(uint8_t byte, Clock::time_point now) {
  if (!talking_) {
    talking_ = true;
    check_frame();
    check_outputs();
  }
  // Bytes arriving after a mismatch or the end are dropped, so input_ stays empty and cannot reach
  // the bound in accepting().
  if (stopped_ || ended_) return;
  input_ += static_cast<char>(byte);
  match(now);
}

void ReplayRunner::match(Clock::time_point now) {
  while (!input_.empty()) {
    const Step* step = current();
    // While another kind of step is current the bytes wait in input_; advance() matches them when
    // an expected block comes up.
    if (step == nullptr || step->kind != Step::Kind::kExpect) return;
    // With 6 of 10 expected bytes matched and 7 waiting, 4 are taken and 3 are left for the next
    // block.
    const std::size_t take = std::min(input_.size(), step->bytes.size() - received_.size());
    for (std::size_t i = 0; i < take; ++i) {
      const char byte = input_[i];
      if (byte != step->bytes[received_.size()]) ++mismatches_;
      received_ += byte;
      const uint32_t fuzz = std::max(step->fuzz_percent, options_.fuzz);
      // Measured against the whole block, not the part received so far. In a 10-byte block at 15%,
      // one mismatch passes (100 against 150) and the second stops the replay (200).
      if (mismatches_ * 100 > static_cast<std::size_t>(fuzz) * step->bytes.size()) {
        say_("replay '" + recording_.path + "' line " + std::to_string(step->line) +
             ": expected " + hex_bytes(step->bytes) + ", received " + hex_bytes(received_) +
             (options_.strict ? "" : "; the unit answers nothing more"));
        stopped_ = true;
        input_.clear();
        return;
      }
    }
    input_.erase(0, take);
    if (received_.size() == step->bytes.size()) next_step(now);
  }
}

void ReplayRunner::next_step(Clock::time_point now) {
  last_ = now;
  received_.clear();
  mismatches_ = 0;
  answer_sent_ = 0;
  if (streamed_) {
    streamed_->next();
    if (streamed_->current() != nullptr) return;
    // A file that no longer reads as the recording it was ends the replay there.
    if (!streamed_->error().empty()) {
      say_("replay '" + recording_.path + "': " + streamed_->error());
      streamed_.reset();
    }
  } else if (++step_ < recording_.steps.size()) {
    return;
  }
  if (options_.loop && has_expected_block(recording_) && (streamed_ || !recording_.streamed)) {
    rewind();
    if (current() != nullptr) return;
  }
  if (!ended_) {
    ended_ = true;
    input_.clear();
    say_("replay '" + recording_.path + "': end of the recording; the unit is silent from now on");
  }
}

void ReplayRunner::advance(Clock::time_point now) {
  while (const Step* step = current()) {
    if (step->kind == Step::Kind::kExpect) {
      if (!input_.empty()) match(now);
      return;
    }
    // An answer ends in sent(), when its last byte has gone out, not when it falls due.
    if (step->kind == Step::Kind::kAnswer || now < due_at(*step)) return;
    if (step->kind == Step::Kind::kLines) lines_ = step->lines;
    if (step->kind == Step::Kind::kBreak) break_on_ = step->on;
    // Counting from the due time keeps a late call from delaying later steps: with gaps of 10 and
    // 15 ms, one call at 30 ms runs both.
    next_step(due_at(*step));
  }
}

std::string_view ReplayRunner::due(Clock::time_point now) const {
  const Step* step = current();
  if (step == nullptr || step->kind != Step::Kind::kAnswer || now < due_at(*step)) return {};
  return std::string_view(step->bytes).substr(answer_sent_);
}

void ReplayRunner::sent(std::size_t count, Clock::time_point now) {
  const Step* step = current();
  if (step == nullptr || step->kind != Step::Kind::kAnswer) return;
  answer_sent_ += count;
  // After a partial write the step stays current and due() resumes at answer_sent_.
  if (answer_sent_ < step->bytes.size()) return;
  // The next gap counts from when the answer fell due, so a slow reader does not stretch it.
  next_step(due_at(*step));
  advance(now);
}

std::optional<ReplayRunner::Clock::time_point> ReplayRunner::next_due() const {
  const Step* step = current();
  // Only the client's bytes can end an expected block, so there is no time to wake for.
  if (step == nullptr || step->kind == Step::Kind::kExpect) return std::nullopt;
  return due_at(*step);
}

void ReplayRunner::client_frame(const line::Format& format) {
  const char parity = format.parity == line::Parity::kNone  ? 'N'
                      : format.parity == line::Parity::kOdd ? 'O'
                                                            : 'E';
  frame_ = Frame{format.baud, format.data_bits, parity, format.stop_halves};
  if (talking_) check_frame();
}

void ReplayRunner::client_outputs(bool rts, bool dtr) { outputs_ = std::make_pair(rts, dtr); }

void ReplayRunner::check_frame() {
  // Just the last reported frame is remembered, so repeating it is silent, but alternating between
  // two differing frames warns at each change.
  if (!recording_.frame || !frame_ || *recording_.frame == *frame_ || warned_frame_ == frame_) {
    return;
  }
  warned_frame_ = frame_;
  say_("replay '" + recording_.path + "': warning: the client set " + frame_text(*frame_) +
       ", the recording was made at " + frame_text(*recording_.frame));
}

// Runs at the first byte only; outputs set later are stored without being compared.
void ReplayRunner::check_outputs() {
  if (!recording_.rts || !recording_.dtr || !outputs_) return;
  const auto [rts, dtr] = *outputs_;
  if (*recording_.rts == rts && *recording_.dtr == dtr) return;
  const auto text = [](bool r, bool d) {
    return std::string("RTS=") + (r ? "1" : "0") + " DTR=" + (d ? "1" : "0");
  };
  say_("replay '" + recording_.path + "': warning: the client set " + text(rts, dtr) +
       ", the recording has " + text(*recording_.rts, *recording_.dtr));
}

}  // namespace unitsim
