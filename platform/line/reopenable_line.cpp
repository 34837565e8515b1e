// A line that can be opened again after a loss: the device path that reappears, the TCP port
// that accepts again. It keeps the setting it was opened with and what the controller last
// drove onto it, so the new line starts as the old one stood.
#include <optional>
#include <utility>

#include "platform/line/inbox.h"
#include "platform/line/line_notes.h"
#include "platform/line/lines.h"

namespace line {
namespace {

// What stands in for a lost line while it cannot be had again: nothing arrives, nothing goes.
class GoneLine final : public Line {
 public:
  explicit GoneLine(std::string name) : name_(std::move(name)) {}
  void attach(LineInbox*) override {}
  bool send(uint8_t) override { return true; }
  SetResult set_format(const Format&) override { return SetResult::kOk; }
  SetResult set_modem_outputs(ModemOutputs) override { return SetResult::kOk; }
  SetResult set_break(bool) override { return SetResult::kOk; }
  ModemInputs modem_inputs() const override { return {}; }
  std::string name() const override { return name_; }
  Delivery delivery() const override { return Delivery::kCpuThread; }

 private:
  std::string name_;
};

class ReopenableLine final : public Line, public NoteSource {
 public:
  ReopenableLine(std::string setting, std::unique_ptr<Line> opened,
                 std::vector<LineKind> own_kinds)
      : setting_(std::move(setting)), own_kinds_(std::move(own_kinds)), inner_(std::move(opened)) {}
  ~ReopenableLine() override { inner_->attach(nullptr); }

  void attach(LineInbox* inbox) override {
    inbox_ = inbox;
    inner_->attach(inbox);
  }
  bool send(uint8_t byte) override { return inner_->send(byte); }
  bool flush() override { return inner_->flush(); }
  SetResult set_format(const Format& format) override {
    format_ = format;
    return inner_->set_format(format);
  }
  SetResult set_modem_outputs(ModemOutputs outputs) override {
    outputs_ = outputs;
    return inner_->set_modem_outputs(outputs);
  }
  SetResult set_break(bool on) override {
    break_on_ = on;
    return inner_->set_break(on);
  }
  ModemInputs modem_inputs() const override { return inner_->modem_inputs(); }
  std::string name() const override { return inner_->name(); }
  Delivery delivery() const override { return inner_->delivery(); }
  void poll() override { inner_->poll(); }
  bool polls_only_into_empty_inbox() const override {
    return inner_->polls_only_into_empty_inbox();
  }
  PollGate poll_gate() const override { return inner_->poll_gate(); }
  WakeWord wake_word() const override { return inner_->wake_word(); }
  WakeFd wake_fd() override { return inner_->wake_fd(); }

  void set_note_sink(NoteSink* sink) override {
    sink_ = sink;
    if (auto* source = dynamic_cast<NoteSource*>(inner_.get())) source->set_note_sink(sink);
  }

  // The old line is closed first: it may hold the device (its lock) that is opened again. A
  // line that cannot be had yet leaves a gone line in its place, the inbox still lost.
  bool reopen(std::string* error) override {
    inner_->attach(nullptr);
    if (auto* source = dynamic_cast<NoteSource*>(inner_.get())) source->set_note_sink(nullptr);
    std::string name = inner_->name();
    inner_.reset();
    // The conditions of a "[ITEMS]LINE" setting stay with the machine's wiring, which kept
    // them from the first opening.
    std::optional<Conditions> conditions;
    inner_ = open_line(setting_, error, &conditions, own_kinds_);
    if (!inner_) {
      inner_ = std::make_unique<GoneLine>(std::move(name));
      return false;
    }
    if (auto* source = dynamic_cast<NoteSource*>(inner_.get())) source->set_note_sink(sink_);
    if (format_) inner_->set_format(*format_);
    inner_->set_modem_outputs(outputs_);
    if (break_on_) inner_->set_break(true);
    if (inbox_ != nullptr) {
      inbox_->line_reopened();
      inner_->attach(inbox_);
    }
    return true;
  }

 private:
  std::string setting_;
  std::vector<LineKind> own_kinds_;
  std::unique_ptr<Line> inner_;
  LineInbox* inbox_ = nullptr;
  NoteSink* sink_ = nullptr;
  std::optional<Format> format_;
  ModemOutputs outputs_;
  bool break_on_ = false;
};

}  // namespace

std::unique_ptr<Line> make_reopenable_line(std::string setting, std::unique_ptr<Line> opened,
                                           std::vector<LineKind> own_kinds) {
  return std::make_unique<ReopenableLine>(std::move(setting), std::move(opened),
                                          std::move(own_kinds));
}

}  // namespace line
