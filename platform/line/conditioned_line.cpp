// The conditioned line: a pass-through that carries the conditions of its setting to the
// machine, which applies them where machine time and the controllers are (serial wiring).
#include "platform/line/conditioned_line.h"

#include <utility>

namespace line {
namespace {

// Wraps one line and owns it, handing sending, format, modem, break, polling and wake calls
// straight to it. The inbox is attached to the inner line itself, so received bytes reach it
// without passing through this class. Only conditions() and name() are answered here: nothing in
// this class delays, drops or alters a byte, and a caller that wants the conditions applied has to
// read them and act on them.
class ConditionedLine final : public Line {
 public:
  ConditionedLine(std::unique_ptr<Line> inner, const Conditions& conditions, std::string name)
      : inner_(std::move(inner)), conditions_(conditions), name_(std::move(name)) {}

  void attach(LineInbox* inbox) override { inner_->attach(inbox); }
  bool send(uint8_t byte) override { return inner_->send(byte); }
  bool flush() override { return inner_->flush(); }
  SetResult set_format(const Format& format) override { return inner_->set_format(format); }
  SetResult set_modem_outputs(ModemOutputs outputs) override {
    return inner_->set_modem_outputs(outputs);
  }
  SetResult set_break(bool on) override { return inner_->set_break(on); }
  ModemInputs modem_inputs() const override { return inner_->modem_inputs(); }
  // Points at this object's own copy, so the pointer is good only while this line lives.
  const Conditions* conditions() const override { return &conditions_; }
  void fault_applied(bool transmit, const char* text) override {
    inner_->fault_applied(transmit, text);
  }
  std::string name() const override { return name_; }
  Delivery delivery() const override { return inner_->delivery(); }
  void poll() override { inner_->poll(); }
  WakeWord wake_word() const override { return inner_->wake_word(); }

 private:
  // Must not be null: the forwarding calls use it without a check.
  std::unique_ptr<Line> inner_;
  Conditions conditions_;
  std::string name_;
};

}  // namespace

std::unique_ptr<Line> make_conditioned_line(std::unique_ptr<Line> inner,
                                            const Conditions& conditions, std::string name) {
  return std::make_unique<ConditionedLine>(std::move(inner), conditions, std::move(name));
}

}  // namespace line
