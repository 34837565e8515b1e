// The loopback plug: TX to RX, RTS to CTS, DTR to DSR and CD, delivered on the CPU thread
// inside send() and the setters.
#include <memory>
#include <string>

#include "platform/line/inbox.h"
#include "platform/line/modem_wiring.h"
#include "platform/line/lines.h"

namespace line {
namespace {

class LoopLine final : public Line {
 public:
  void attach(LineInbox* inbox) override {
    inbox_ = inbox;
    if (inbox_ != nullptr) inbox_->set_modem_inputs(inputs_);
  }
  // A byte the controller's own receiver has no room for waits in its transmitter.
  bool send(uint8_t byte) override { return inbox_ == nullptr || inbox_->offer(byte, 0); }
  SetResult set_format(const Format&) override { return SetResult::kOk; }
  SetResult set_modem_outputs(ModemOutputs outputs) override {
    const ModemInputs inputs = wired_inputs(outputs);
    if (inputs == inputs_) return SetResult::kOk;
    inputs_ = inputs;
    if (inbox_ != nullptr) inbox_->set_modem_inputs(inputs);
    return SetResult::kOk;
  }
  SetResult set_break(bool) override { return SetResult::kOk; }
  ModemInputs modem_inputs() const override { return inputs_; }
  std::string name() const override { return "loop"; }
  Delivery delivery() const override { return Delivery::kCpuThread; }

 private:
  LineInbox* inbox_ = nullptr;
  ModemInputs inputs_{};
};

}  // namespace

std::unique_ptr<Line> make_loop_line() { return std::make_unique<LoopLine>(); }

}  // namespace line
