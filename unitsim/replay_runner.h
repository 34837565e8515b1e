// Plays a recorded unit (recording.h): waits until what arrives matches the next expected
// block, in whatever pieces it comes, then answers as recorded after the recorded gap, scaled.
// A byte beyond the allowed mismatch is reported and the unit stops answering; at the end of
// the recording it goes silent, said once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "unitsim/far_end.h"
#include "unitsim/recording.h"

namespace unitsim {

struct ReplayOptions {
  double speed = 1.0;     // gaps scaled by this; 0 answers at once
  uint32_t fuzz = 0;      // % of mismatched bytes allowed in a block where the file allows less
  bool loop = false;      // start again at the end
  bool strict = false;    // a mismatch fails the run
};

class ReplayRunner final : public FarEnd {
 public:
  // `say` takes each message (one line, no end) for the user: a mismatch, the end, a warning.
  ReplayRunner(const Recording& recording, ReplayOptions options,
               std::function<void(const std::string&)> say, Clock::time_point start);

  bool accepting() const override { return input_.size() < kMaxPending; }
  void receive(uint8_t byte, Clock::time_point now) override;
  void advance(Clock::time_point now) override;
  std::string_view due(Clock::time_point now) const override;
  void sent(std::size_t count, Clock::time_point now) override;
  std::optional<Clock::time_point> next_due() const override;
  UnitLines lines() const override { return lines_; }
  bool break_on() const override { return break_on_; }
  // Compared with the recording's opening once the client starts to talk, and each later
  // frame as it is set; said once for each setting that differs.
  void client_frame(const line::Format& format) override;
  void client_outputs(bool rts, bool dtr) override;
  bool failed_strictly() const override { return options_.strict && stopped_; }

  // Whether the replay met a byte it did not expect and stopped answering.
  bool stopped() const { return stopped_; }

 private:
  const Step* current() const;
  // The recording's first step again (its start, or a loop's).
  void rewind();
  Clock::time_point due_at(const Step& step) const;
  void match(Clock::time_point now);
  void next_step(Clock::time_point now);
  void check_frame();
  void check_outputs();

  const Recording& recording_;
  std::unique_ptr<StepReader> streamed_;  // a streamed recording's steps as they are played
  ReplayOptions options_;
  std::function<void(const std::string&)> say_;
  std::size_t step_ = 0;
  std::string input_;          // received, not yet matched
  std::string received_;       // matched against the current expected block so far
  std::size_t mismatches_ = 0;
  std::size_t answer_sent_ = 0;
  Clock::time_point last_;     // when the step before ended
  UnitLines lines_;
  bool break_on_ = false;
  bool stopped_ = false;
  bool ended_ = false;
  bool talking_ = false;       // the client has sent its first byte
  std::optional<Frame> frame_;                   // as the client last set them
  std::optional<std::pair<bool, bool>> outputs_;
  std::optional<Frame> warned_frame_;
};

}  // namespace unitsim
