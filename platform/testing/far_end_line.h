// The far end of a test's line, played on the CPU thread: every setting accepted, CTS, DSR and
// CD on, every byte sent taken; a test derives from it and hands bytes or a loss to `inbox_`.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/line/inbox.h"
#include "platform/line/line.h"

namespace pc {

class FarEndLine : public line::Line {
 public:
  explicit FarEndLine(std::string name) : name_(std::move(name)) {}

  void attach(line::LineInbox* inbox) override {
    inbox_ = inbox;
    if (inbox_ != nullptr) inbox_->set_modem_inputs(modem_inputs());
  }
  bool send(uint8_t) override { return true; }
  line::SetResult set_format(const line::Format&) override { return line::SetResult::kOk; }
  line::SetResult set_modem_outputs(line::ModemOutputs) override { return line::SetResult::kOk; }
  line::SetResult set_break(bool) override { return line::SetResult::kOk; }
  line::ModemInputs modem_inputs() const override { return {true, true, true, false}; }
  std::string name() const override { return name_; }
  line::Delivery delivery() const override { return line::Delivery::kCpuThread; }

 protected:
  line::LineInbox* inbox_ = nullptr;

 private:
  std::string name_;
};

}  // namespace pc
