// rsterm's session on the emulated PC with a console that types a script and then ends as a
// pipe does, and a fake clock: the end of input, output held past its bound, DTR kept off over
// a break, a long send whose echo all arrives, and the count of what a full ring dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/line/inbox.h"
#include "platform/line/lines.h"
#include "platform/machine.h"
#include "platform/pc/pc.h"
#include "platform/testing/fake_time.h"
#include "serial/serial.h"
#include "tools/rsterm_receive_watch.h"
#include "tools/rsterm_script.h"
#include "tools/rsterm_session.h"

namespace {

// Keys typed from a script, then the end of input; what is shown is kept.
class ScriptedConsole final : public pc::Console {
 public:
  explicit ScriptedConsole(const std::string& keys) : keys_(keys.begin(), keys.end()) {}
  bool key_ready() override { return !keys_.empty(); }
  uint8_t read_key() override {
    const uint8_t key = static_cast<uint8_t>(keys_.front());
    keys_.pop_front();
    return key;
  }
  void put_byte(uint8_t byte) override { shown += static_cast<char>(byte); }
  void raw_begin() override {}
  void raw_end() override {}
  bool input_ended() override { return keys_.empty(); }

  std::string shown;

 private:
  std::deque<char> keys_;
};

// A far end that says nothing and records the modem outputs it is given, and in `events`
// (when given) the outputs and the bytes in their order: "D0R1" for DTR off and RTS on, "'a'"
// for a byte.
class OutputsWire final : public line::Line {
 public:
  explicit OutputsWire(std::vector<line::ModemOutputs>* given,
                       std::vector<std::string>* events = nullptr)
      : given_(given), events_(events) {}
  void attach(line::LineInbox* inbox) override {
    if (inbox != nullptr) inbox->set_modem_inputs(modem_inputs());
  }
  bool send(uint8_t byte) override {
    if (events_ != nullptr) events_->push_back(std::string("'") + static_cast<char>(byte) + "'");
    return true;
  }
  line::SetResult set_format(const line::Format& format) override {
    last_format = format;
    return line::SetResult::kOk;
  }
  line::SetResult set_modem_outputs(line::ModemOutputs outputs) override {
    given_->push_back(outputs);
    if (events_ != nullptr) {
      events_->push_back(std::string("D") + (outputs.dtr ? "1" : "0") + "R" +
                         (outputs.rts ? "1" : "0"));
    }
    return line::SetResult::kOk;
  }
  line::SetResult set_break(bool) override { return line::SetResult::kOk; }
  line::ModemInputs modem_inputs() const override { return {true, true, true, false}; }
  std::string name() const override { return "outputs"; }
  line::Delivery delivery() const override { return line::Delivery::kCpuThread; }

  line::Format last_format;

 private:
  std::vector<line::ModemOutputs>* given_;
  std::vector<std::string>* events_;
};

class RstermSessionTest : public ::testing::Test {
 protected:
  // Runs a session with `options` on a loopback plug while `keys` are typed.
  int run(const std::string& keys, rsterm::Options options = {},
          std::unique_ptr<line::Line> wire = line::make_loop_line(),
          const rsterm::Script& script = {}) {
    install(keys, std::move(wire));
    const int status = rsterm::run_session(options, script);
    platform::install_machine(nullptr);
    return status;
  }
  // The machine with `wire` as its line and `keys` to type, installed.
  void install(const std::string& keys, std::unique_ptr<line::Line> wire) {
    console_ = std::make_unique<ScriptedConsole>(keys);
    time_.set_step_per_read_us(100);
    pc::Config config;
    config.line = std::move(wire);
    config.time = &time_;
    config.console = console_.get();
    pc_ = std::make_unique<pc::Pc>(std::move(config));
    platform::install_machine(pc_.get());
  }

  pc::FakeTime time_;
  std::unique_ptr<ScriptedConsole> console_;
  std::unique_ptr<pc::Pc> pc_;
};

TEST_F(RstermSessionTest, EndOfInputEndsTheSessionOnceAllHasLeft) {
  rsterm::Options options;
  options.enter = rsterm::Enter::kCrLf;
  EXPECT_EQ(run("GS 0\r", options), 0);
  EXPECT_EQ(console_->shown, "GS 0\r\n");
}

TEST_F(RstermSessionTest, OutputHeldPastTheBoundAfterEndOfInputFails) {
  const uint32_t start = time_.calendar_seconds();
  // Ctrl-T r: RTS off, so the loop's CTS is off and nothing may leave.
  rsterm::Options options;
  options.keys_typed = true;
  EXPECT_EQ(run("\x14rabc", options), 1);
  EXPECT_EQ(console_->shown, "");
  EXPECT_GE(time_.calendar_seconds() - start, 10u);
  EXPECT_LE(time_.calendar_seconds() - start, 12u);
}

// The PC-9801 break ends in the USART's normal command, DTR on; rsterm puts its DTR back.
TEST_F(RstermSessionTest, DtrSwitchedOffIsOffAgainAfterABreakOnBothFamilies) {
  for (int16_t machine : {1, 2}) {
    rsterm::Options options;
    options.settings.machine = machine;
    options.keys_typed = true;
    std::vector<line::ModemOutputs> given;
    // Ctrl-T d, Ctrl-T b: DTR off, then a break.
    EXPECT_EQ(run("\x14" "d\x14" "b", options, std::make_unique<OutputsWire>(&given)), 0);
    // The last outputs with RTS on are those before the close (the PC-9801 close drops both).
    auto last = std::find_if(given.rbegin(), given.rend(),
                             [](const line::ModemOutputs& o) { return o.rts; });
    ASSERT_NE(last, given.rend()) << "machine " << machine;
    EXPECT_FALSE(last->dtr) << "machine " << machine << ": DTR left on after the break";
  }
}

// --dtr off and --rts off hold from before the first byte to the close, on both families.
TEST_F(RstermSessionTest, ModemOutputsGivenAtOpenHoldBeforeTheFirstByte) {
  for (int16_t machine : {1, 2}) {
    SCOPED_TRACE(machine);
    rsterm::Options options;
    options.settings.machine = machine;
    options.dtr = false;
    options.rts = false;
    std::vector<line::ModemOutputs> given;
    std::vector<std::string> events;
    EXPECT_EQ(run("ab", options, std::make_unique<OutputsWire>(&given, &events)), 0);
    const auto first_byte = std::find(events.begin(), events.end(), "'a'");
    ASSERT_NE(first_byte, events.end());
    ASSERT_NE(first_byte, events.begin());
    EXPECT_EQ(*(first_byte - 1), "D0R0");
    for (auto e = first_byte; e != events.end(); ++e) {
      EXPECT_TRUE(e->front() == '\'' || *e == "D0R0") << *e;
    }
  }
}

// Ctrl-T s changes the rate in place on both families, and the frame on the IBM type, with no
// modem output given to the line between: DTR stays off as the user set it. The PC-9801's
// USART takes a new frame only after a reset, whose command the driver follows at once with
// the user's DTR and RTS.
TEST_F(RstermSessionTest, SettingsChangeLeavesDtrAndRtsAsTheUserSetThem) {
  struct Case {
    int16_t machine;
    const char* keys;
    bool outputs_given;  // after DTR off, before the close
    line::Format last;   // the line's format at the end
  };
  const Case cases[] = {
      {1, "\x14" "d\x14s19200\r\x14s300\r\x14q", false, {300, 8, line::Parity::kNone, 2}},
      {2, "\x14" "d\x14s19200\r\x14s7E2\r\x14s6O2 2400\r\x14q", false,
       {2400, 6, line::Parity::kOdd, 4}},
      {1, "\x14" "d\x14s7E2\r\x14q", true, {9600, 7, line::Parity::kEven, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    rsterm::Options options;
    options.settings.machine = c.machine;
    options.keys_typed = true;
    std::vector<line::ModemOutputs> given;
    std::vector<std::string> events;
    auto wire = std::make_unique<OutputsWire>(&given, &events);
    const OutputsWire& seen = *wire;
    install(c.keys, std::move(wire));
    EXPECT_EQ(rsterm::run_session(options), 0);
    EXPECT_TRUE(seen.last_format == c.last) << seen.last_format.baud;
    platform::install_machine(nullptr);
    const auto off = std::find(events.begin(), events.end(), "D0R1");
    ASSERT_NE(off, events.end());
    // The close's own outputs (the PC-9801 drops both) come last.
    auto end = events.end();
    if (c.machine == 1) --end;
    std::vector<std::string> between(off + 1, end);
    if (!c.outputs_given) {
      EXPECT_TRUE(between.empty()) << between.front();
    } else {
      ASSERT_FALSE(between.empty());
      EXPECT_EQ(between.back(), "D0R1");
    }
  }
}

// Ctrl-T p turns DTR over for --pulse ms and back, on the machine's clock.
TEST_F(RstermSessionTest, PulseTurnsDtrOverForItsTimeAndBack) {
  rsterm::Options options;
  options.keys_typed = true;
  options.pulse_ms = 300;
  std::vector<line::ModemOutputs> given;
  std::vector<std::string> events;
  const uint64_t start = time_.rough_now_us();
  EXPECT_EQ(run("\x14p\x14q", options, std::make_unique<OutputsWire>(&given, &events)), 0);
  const uint64_t took = time_.rough_now_us() - start;
  const auto off = std::find(events.begin(), events.end(), "D0R1");
  ASSERT_NE(off, events.end());
  ASSERT_NE(off + 1, events.end());
  EXPECT_EQ(*(off + 1), "D1R1");
  EXPECT_GE(took, 300000u);
  EXPECT_LT(took, 400000u);
}

// --read-only: keys are not read (nothing is sent), and --exit-after ends a quiet session
// after its time with status 0.
TEST_F(RstermSessionTest, ReadOnlySessionReadsNoKeysAndEndsOnAQuietLine) {
  rsterm::Options options;
  options.read_only = true;
  options.exit_after_ms = 500;
  const uint64_t start = time_.rough_now_us();
  EXPECT_EQ(run("typed", options), 0);
  const uint64_t took = time_.rough_now_us() - start;
  EXPECT_EQ(console_->shown, "");
  EXPECT_GE(took, 500000u);
  EXPECT_LT(took, 700000u);
}

// A send of twice the receive ring on the loop: the session goes on taking the echo while it
// sends, so every byte comes back and is shown.
TEST_F(RstermSessionTest, EchoOfASendLongerThanTheReceiveRingAllArrives) {
  rsterm::Script script;
  const std::string sent = std::string(32000, 'B') + "!";
  ASSERT_TRUE(rsterm::parse_script("long.rst", "send \"" + sent + "\"\nexpect \"!\"\n", &script,
                                   nullptr));
  rsterm::Options options;
  options.settings.baud = 9;  // 38400
  EXPECT_EQ(run("", options, line::make_loop_line(), script), 0);
  EXPECT_EQ(console_->shown.size(), sent.size());
  EXPECT_TRUE(console_->shown == sent) << "the echo differs from what was sent";
}

// Bytes that find the receive ring full are counted: what is read and what was counted lost
// make what the loop brought back, and a second take counts nothing again.
TEST_F(RstermSessionTest, BytesAFullReceiveRingDropsAreCountedOnBothFamilies) {
  for (int16_t machine : {1, 2}) {
    SCOPED_TRACE(machine);
    install("", line::make_loop_line());
    ASSERT_EQ(rs_open(machine, 9, 3, 0, 1, 0, 0), 0);
    rsterm::watch_receive_ring();
    const uint32_t ring = rs_port.tx.size - 1u;
    for (int pass = 0; pass < 2; ++pass) {
      for (uint32_t i = 0; i < ring; ++i) ASSERT_EQ(rs_putc('x'), 1);
      rs_flush();
    }
    // The last bytes on their way back.
    for (int i = 0; i < 1000 && rs_port.rx.write_index == 0; ++i) rs_rxcount();
    const uint32_t before = time_.calendar_seconds();
    while (time_.calendar_seconds() - before < 2) rs_rxcount();
    uint32_t read = 0;
    while (rs_rxcount() != 0) {
      rs_getc();
      ++read;
    }
    const uint32_t lost = rsterm::take_lost_bytes();
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(read + lost, 2 * ring);
    EXPECT_EQ(rsterm::take_lost_bytes(), 0u);
    rs_close();
    platform::install_machine(nullptr);
  }
}

}  // namespace
