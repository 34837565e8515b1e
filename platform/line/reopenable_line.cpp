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

class ReopenableLine final : public Line, public NoteSource {
 public:
  ReopenableLine(std::string setting, std::unique_ptr<Line> opened)
      : setting_(std::move(setting)), inner_(std::move(opened)) {}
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
  const Conditions* conditions() const override { return inner_->conditions(); }
  void fault_applied(bool transmit, const char* text) override {
    inner_->fault_applied(transmit, text);
  }
  std::string name() const override { return inner_->name(); }
  Delivery delivery() const override { return inner_->delivery(); }
  void poll() override { inner_->poll(); }
  WakeWord wake_word() const override { return inner_->wake_word(); }

  void set_note_sink(NoteSink* sink) override {
    sink_ = sink;
    if (auto* source = dynamic_cast<NoteSource*>(inner_.get())) source->set_note_sink(sink);
  }

  bool reopen(std::string* error) override {
    std::unique_ptr<Line> fresh = open_line(setting_, error);
    if (!fresh) return false;
    // A line delivers from one thread for its whole attachment: the old one is detached
    // before the new one is attached.
    inner_->attach(nullptr);
    if (auto* source = dynamic_cast<NoteSource*>(inner_.get())) source->set_note_sink(nullptr);
    inner_ = std::move(fresh);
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
  std::unique_ptr<Line> inner_;
  LineInbox* inbox_ = nullptr;
  NoteSink* sink_ = nullptr;
  std::optional<Format> format_;
  ModemOutputs outputs_;
  bool break_on_ = false;
};

}  // namespace

std::unique_ptr<Line> make_reopenable_line(std::string setting, std::unique_ptr<Line> opened) {
  return std::make_unique<ReopenableLine>(std::move(setting), std::move(opened));
}

}  // namespace line
