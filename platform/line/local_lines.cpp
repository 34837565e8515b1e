// Lines without a thread or a host descriptor: the loopback plug and the in-process pair of
// ends that tests play the far end with. Delivery happens on the caller's thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/line/backend.h"
#include "platform/line/lines.h"

namespace line {
namespace {

// RTS to CTS, DTR to DSR and CD: the wiring of a loopback plug and of a null-modem cable.
ModemInputs wired_inputs(ModemOutputs outputs) {
  return {outputs.rts, outputs.dtr, outputs.dtr, false};
}

class LoopLine final : public Line {
 public:
  void attach(LineSink* sink) override { sink_ = sink; }
  void send(uint8_t byte) override {
    if (sink_ != nullptr) sink_->receive(byte, 0);
  }
  void set_format(const Format&) override {}
  void set_modem_outputs(ModemOutputs outputs) override {
    const ModemInputs inputs = wired_inputs(outputs);
    if (inputs == inputs_) return;
    inputs_ = inputs;
    if (sink_ != nullptr) sink_->modem_inputs_changed(inputs);
  }
  void set_break(bool) override {}
  ModemInputs modem_inputs() const override { return inputs_; }
  std::string name() const override { return "loop"; }

 private:
  LineSink* sink_ = nullptr;
  ModemInputs inputs_{};
};

// What one end of the pair holds: its sink, its inputs, what arrived, and what it set (for
// the other end's peer_ queries). Values read across ends are atomics; the log has a mutex
// of its own that is never held while calling out.
struct Side {
  std::atomic<LineSink*> sink{nullptr};
  std::atomic<uint8_t> inputs{0};
  std::atomic<bool> breaking{false};
  std::atomic<bool> closed{false};
  std::mutex format_mutex;
  Format format;
  std::mutex log_mutex;
  std::string log;
};

struct Wire {
  Side sides[2];
};

class PairLine final : public PairEnd {
 public:
  PairLine(std::shared_ptr<Wire> wire, int index)
      : wire_(std::move(wire)), self_(wire_->sides[index]), peer_(wire_->sides[1 - index]),
        name_(index == 0 ? "pair:a" : "pair:b") {}
  ~PairLine() override {
    self_.sink.store(nullptr);
    self_.closed.store(true);
  }

  void attach(LineSink* sink) override { self_.sink.store(sink); }
  void send(uint8_t byte) override { inject(byte, 0); }
  void set_format(const Format& format) override {
    std::lock_guard<std::mutex> hold(self_.format_mutex);
    self_.format = format;
  }
  void set_modem_outputs(ModemOutputs outputs) override {
    drive_peer_inputs(wired_inputs(outputs));
  }
  void set_break(bool on) override { self_.breaking.store(on); }
  ModemInputs modem_inputs() const override { return unpack_inputs(self_.inputs.load()); }
  std::string name() const override { return name_; }

  void inject(uint8_t byte, uint8_t errors) override {
    if (peer_.closed.load()) return;
    {
      std::lock_guard<std::mutex> hold(peer_.log_mutex);
      peer_.log.push_back(static_cast<char>(byte));
    }
    if (LineSink* sink = peer_.sink.load()) sink->receive(byte, errors);
  }
  void put(std::string_view bytes) override {
    for (char c : bytes) send(static_cast<uint8_t>(c));
  }
  std::string take_received() override {
    std::lock_guard<std::mutex> hold(self_.log_mutex);
    return std::exchange(self_.log, std::string());
  }
  Format peer_format() const override {
    std::lock_guard<std::mutex> hold(peer_.format_mutex);
    return peer_.format;
  }
  bool peer_break() const override { return peer_.breaking.load(); }
  void drive_peer_inputs(ModemInputs inputs) override {
    const uint8_t bits = pack_inputs(inputs);
    if (peer_.inputs.exchange(bits) == bits || peer_.closed.load()) return;
    if (LineSink* sink = peer_.sink.load()) sink->modem_inputs_changed(inputs);
  }

 private:
  std::shared_ptr<Wire> wire_;
  Side& self_;
  Side& peer_;
  std::string name_;
};

}  // namespace

std::unique_ptr<Line> make_loop_line() { return std::make_unique<LoopLine>(); }

LinePair make_line_pair() {
  auto wire = std::make_shared<Wire>();
  return {std::make_unique<PairLine>(wire, 0), std::make_unique<PairLine>(wire, 1)};
}

}  // namespace line
