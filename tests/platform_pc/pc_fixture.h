// Test bench for the emulated PC: a scripted wire that records what the controller drives
// and injects bytes and modem inputs, a fake clock, and port helpers for both families.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include "platform/line/inbox.h"
#include "platform/line/line.h"
#include "platform/pc/pc.h"
#include "platform/testing/fake_time.h"

namespace pc_test {

// Delivers on the test's thread, which is the CPU's: into the inbox at once.
class ScriptedWire final : public line::Line {
 public:
  void attach(line::LineInbox* inbox) override {
    inbox_ = inbox;
    if (inbox_) inbox_->set_modem_inputs(inputs_);
  }
  bool send(uint8_t byte) override {
    if (refuse_sends) return false;
    sent.push_back(byte);
    return true;
  }
  line::SetResult set_format(const line::Format& format) override {
    formats.push_back(format);
    return line::SetResult::kOk;
  }
  line::SetResult set_modem_outputs(line::ModemOutputs outputs) override {
    outputs_set.push_back(outputs);
    return line::SetResult::kOk;
  }
  line::SetResult set_break(bool on) override {
    breaks.push_back(on);
    return line::SetResult::kOk;
  }
  line::ModemInputs modem_inputs() const override { return inputs_; }
  std::string name() const override { return "scripted"; }
  line::Delivery delivery() const override { return line::Delivery::kCpuThread; }

  // The far end sends a byte (with receive errors).
  void put(uint8_t byte, uint8_t errors = 0) { inbox_->push(byte, errors); }
  // The modem inputs the far end reports when the line is attached.
  void start_with(line::ModemInputs inputs) { inputs_ = inputs; }
  // The far end changes the modem inputs.
  void set_inputs(line::ModemInputs inputs) {
    inputs_ = inputs;
    inbox_->set_modem_inputs(inputs);
  }
  // The host can take a byte again.
  void take_sends_again() {
    refuse_sends = false;
    inbox_->wake();
  }

  std::vector<uint8_t> sent;
  std::vector<line::Format> formats;
  std::vector<line::ModemOutputs> outputs_set;
  std::vector<bool> breaks;
  bool refuse_sends = false;  // a host that cannot take a byte now

 private:
  line::LineInbox* inbox_ = nullptr;
  line::ModemInputs inputs_{.cts = true, .dsr = true, .cd = true, .ri = false};
};

// PC-9801 and IBM-type ports as the driver uses them.
constexpr uint16_t kPc98PicCommand = 0x00;
constexpr uint16_t kPc98PicMask = 0x02;
constexpr uint16_t kUsartData = 0x30;
constexpr uint16_t kUsartControl = 0x32;
constexpr uint16_t kSysPortB = 0x33;
constexpr uint16_t kSysPortC = 0x35;
constexpr uint16_t kSysPortControl = 0x37;
constexpr uint16_t kPitCounter0 = 0x71;
constexpr uint16_t kPitCounter2 = 0x75;
constexpr uint16_t kPitControl = 0x77;
constexpr uint16_t kIbmPicCommand = 0x20;
constexpr uint16_t kIbmPicMask = 0x21;
constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom2 = 0x2F8;
constexpr uint8_t kOcw3ReadIsr = 0x0B;
constexpr uint8_t kEoi = 0x20;

// Readable parameter names: "9600_8N1", "2400_7E1h5" (1.5 stop bits), "parity_framing".
inline std::string format_name(const line::Format& f) {
  const char parity = f.parity == line::Parity::kNone ? 'N' : f.parity == line::Parity::kOdd ? 'O' : 'E';
  const char* stop = f.stop_halves == 3 ? "1h5" : f.stop_halves >= 4 ? "2" : "1";
  return std::to_string(f.baud) + "_" + std::to_string(f.data_bits) + parity + stop;
}
inline std::string error_name(uint8_t errors) {
  std::string name;
  const auto add = [&](const char* part) { name += (name.empty() ? "" : "_") + std::string(part); };
  if (errors & line::kRxParity) add("parity");
  if (errors & line::kRxFraming) add("framing");
  if (errors & line::kRxOverrun) add("overrun");
  return name.empty() ? "none" : name;
}

class PcTest : public ::testing::Test {
 public:
  // The machine under test, for interrupt handlers, which are plain functions.
  static inline pc::Pc* current = nullptr;

 protected:
  PcTest() { make_pc(600u * 1024u, 0x00); }

  void make_pc(uint32_t memory, uint8_t bios_0501, pc::Console* console = nullptr) {
    machine.reset();
    auto scripted = std::make_unique<ScriptedWire>();
    wire = scripted.get();
    pc::Config config;
    config.line = std::move(scripted);
    config.time = &time;
    config.bios_0501 = bios_0501;
    config.memory_capacity = memory;
    config.console = console;
    machine = std::make_unique<pc::Pc>(std::move(config));
    current = machine.get();
  }

  ~PcTest() override { current = nullptr; }

  uint8_t in(uint16_t port) { return machine->port_in(port); }
  void out(uint16_t port, uint8_t value) { machine->port_out(port, value); }

  // The PC-9801 open: divisor to counter 2, the reset idiom, mode, command 0x37.
  void program_usart(uint16_t divisor, uint8_t mode, uint8_t command = 0x37) {
    out(kPitControl, 0xB6);
    out(kPitCounter2, static_cast<uint8_t>(divisor));
    out(kPitCounter2, static_cast<uint8_t>(divisor >> 8));
    for (int i = 0; i < 3; ++i) out(kUsartControl, 0x00);
    out(kUsartControl, 0x40);
    out(kUsartControl, mode);
    out(kUsartControl, command);
  }

  // The IBM-type open of the 8250 at `base`: divisor, LCR, IER 0x01, MCR.
  void program_uart(uint16_t base, uint16_t divisor, uint8_t lcr, uint8_t mcr = 0x0B) {
    out(base + 3, 0x80);
    out(base, static_cast<uint8_t>(divisor));
    out(base + 1, static_cast<uint8_t>(divisor >> 8));
    out(base + 3, lcr);
    in(base);
    out(base + 1, 0x01);
    out(base + 4, mcr);
  }

  uint8_t ibm_isr() {
    out(kIbmPicCommand, kOcw3ReadIsr);
    return in(kIbmPicCommand);
  }

  pc::FakeTime time;
  ScriptedWire* wire = nullptr;
  std::unique_ptr<pc::Pc> machine;
};

}  // namespace pc_test
