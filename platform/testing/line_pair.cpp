// The in-process pair of line ends that tests play the far end with: delivered on the thread
// of whoever drives the other end, detached under the end's slot so a far end that keeps
// sending while the machine goes away never reaches a destroyed inbox.
#include "platform/testing/line_pair.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/line/inbox_slot.h"
#include "platform/line/modem_wiring.h"

namespace line {
namespace {

// What one end of the pair holds: its inbox, its inputs, what arrived, and what it set (for
// the other end's peer_ queries). Values read across ends are atomics; the log has a mutex
// of its own that is never held while calling out.
struct Side {
  InboxSlot slot;
  std::atomic<uint8_t> inputs{0};
  std::atomic<bool> breaking{false};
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
  ~PairLine() override { self_.slot.set(nullptr, self_.inputs); }

  void attach(LineInbox* inbox) override { self_.slot.set(inbox, self_.inputs); }
  bool send(uint8_t byte) override {
    inject(byte, 0);
    return true;
  }
  SetResult set_format(const Format& format) override {
    std::lock_guard<std::mutex> hold(self_.format_mutex);
    self_.format = format;
    return SetResult::kOk;
  }
  SetResult set_modem_outputs(ModemOutputs outputs) override {
    drive_peer_inputs(wired_inputs(outputs));
    return SetResult::kOk;
  }
  SetResult set_break(bool on) override {
    self_.breaking.store(on);
    return SetResult::kOk;
  }
  ModemInputs modem_inputs() const override {
    return unpack_modem_inputs(self_.inputs.load());
  }
  std::string name() const override { return name_; }

  void inject(uint8_t byte, uint8_t errors) override {
    {
      std::lock_guard<std::mutex> hold(peer_.log_mutex);
      peer_.log.push_back(static_cast<char>(byte));
    }
    peer_.slot.push(byte, errors);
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
    const uint8_t bits = pack_modem_inputs(inputs);
    if (peer_.inputs.exchange(bits) == bits) return;
    peer_.slot.modem_inputs_changed(inputs);
  }

 private:
  std::shared_ptr<Wire> wire_;
  Side& self_;
  Side& peer_;
  std::string name_;
};

}  // namespace

LinePair make_line_pair() {
  auto wire = std::make_shared<Wire>();
  return {std::make_unique<PairLine>(wire, 0), std::make_unique<PairLine>(wire, 1)};
}

}  // namespace line
