// rsterm's session on the emulated PC over a loopback plug, with a console that types a script
// and then ends as a pipe does, and a fake clock: what was typed comes back and the session
// ends with status 0, and output the far end holds past the bound ends it with status 1.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "platform/line/lines.h"
#include "platform/machine.h"
#include "platform/pc/pc.h"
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

class RstermSessionTest : public ::testing::Test {
 protected:
  // Runs a session with `options` on a loopback plug while `keys` are typed.
  int run(const std::string& keys, rsterm::Options options = {}) {
    console_ = std::make_unique<ScriptedConsole>(keys);
    time_.set_step_per_read_us(100);
    pc::Config config;
    config.line = line::make_loop_line();
    config.time = &time_;
    config.console = console_.get();
    pc_ = std::make_unique<pc::Pc>(std::move(config));
    platform::install_machine(pc_.get());
    const int status = rsterm::run_session(options);
    platform::install_machine(nullptr);
    return status;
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
  EXPECT_EQ(run("\x14rabc"), 1);
  EXPECT_EQ(console_->shown, "");
  EXPECT_GE(time_.calendar_seconds() - start, 10u);
  EXPECT_LE(time_.calendar_seconds() - start, 12u);
}

}  // namespace
