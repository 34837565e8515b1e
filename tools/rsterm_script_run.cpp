// The script runner: expects look through what arrived since the last one was met, their
// bounds and the sleeps run on the interval timer, which the session's delays also use, so a
// command starts only once the delays of what was sent before are over.
#include "tools/rsterm_script_run.h"

#include <cstdio>

#include "serial/serial.h"

namespace rsterm {
namespace {

// Received bytes an expect keeps looking through, and the tail its failure shows.
constexpr size_t kExpectWindow = 65536;
constexpr size_t kTailShown = 64;
constexpr uint8_t kFirstPrintable = 0x20;
constexpr uint8_t kLastPrintable = 0x7E;
constexpr uint32_t kMsPerTimerUnit = 10;
constexpr uint32_t kMostTimerUnits = 0xFFFF;

uint16_t timer_units(uint32_t ms) {
  const uint32_t units = (ms + kMsPerTimerUnit - 1) / kMsPerTimerUnit;
  return static_cast<uint16_t>(units < kMostTimerUnits ? units : kMostTimerUnits);
}

// "41 42 0D "AB."" for the tail a failure shows.
std::string hex_and_text(const std::string& bytes) {
  std::string hex, text;
  for (char c : bytes) {
    const uint8_t b = static_cast<uint8_t>(c);
    char two[4];
    std::snprintf(two, sizeof two, hex.empty() ? "%02X" : " %02X", b);
    hex += two;
    text += b >= kFirstPrintable && b <= kLastPrintable ? c : '.';
  }
  return hex + " \"" + text + "\"";
}

}  // namespace

void ScriptRun::received(uint8_t byte) {
  since_expect_ += static_cast<char>(byte);
  if (since_expect_.size() > kExpectWindow) since_expect_.erase(0, kExpectWindow / 2);
  tail_ += static_cast<char>(byte);
  if (tail_.size() > kTailShown) tail_.erase(0, tail_.size() - kTailShown);
}

bool ScriptRun::expect_met(const ScriptCommand& c) {
  const size_t at = since_expect_.find(c.text);
  if (at == std::string::npos) return false;
  since_expect_.erase(0, at + c.text.size());
  return true;
}

void ScriptRun::fail(const ScriptCommand& c) {
  failure_ = "rsterm: " + script_.path + ":" + std::to_string(c.line) + ": expected \"" +
             c.quoted + "\", not received within " + std::to_string(c.number) + " s\n";
  if (tail_.empty()) {
    failure_ += "rsterm: nothing was received\n";
  } else {
    failure_ += "rsterm: the last " + std::to_string(tail_.size()) +
                " bytes received: " + hex_and_text(tail_) + "\n";
  }
  state_ = State::kFailed;
}

void ScriptRun::start(const ScriptCommand& c) {
  using Kind = ScriptCommand::Kind;
  switch (c.kind) {
    case Kind::kSend:
      line_.send(c.text);
      break;
    case Kind::kExpect:
      if (expect_met(c)) break;
      rs_timer_start(timer_units(c.number * 1000));
      wait_ = Wait::kExpect;
      break;
    case Kind::kSleep:
      if (c.number == 0) break;
      rs_timer_start(timer_units(c.number));
      wait_ = Wait::kSleep;
      break;
    case Kind::kBreak:
      line_.send_break();
      break;
    case Kind::kDtr:
      line_.set_dtr(c.on);
      break;
    case Kind::kRts:
      line_.set_rts(c.on);
      break;
    case Kind::kLog:
      line_.log(c.text);
      break;
  }
}

ScriptRun::State ScriptRun::step() {
  if (state_ != State::kRunning) return state_;
  if (wait_ != Wait::kNone) {
    const ScriptCommand& c = script_.commands[next_ - 1];
    if (wait_ == Wait::kExpect && expect_met(c)) {
      rs_timer_cancel();
      wait_ = Wait::kNone;
    } else if (rs_timer_expired() != 0) {
      if (wait_ == Wait::kExpect) fail(c);
      wait_ = Wait::kNone;
    }
    return state_;
  }
  if (line_.sending()) return state_;
  if (next_ < script_.commands.size()) {
    start(script_.commands[next_++]);
  } else {
    state_ = State::kDone;
  }
  return state_;
}

}  // namespace rsterm
