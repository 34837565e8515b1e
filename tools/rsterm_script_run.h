// Running an rsterm script on a session: one command after another, each once what the one
// before sent has gone out, with expects watching the received bytes and the waits on the
// driver's interval timer (the machine's clock).
#pragma once

#include <cstdint>
#include <string>

#include "tools/rsterm_script.h"

namespace rsterm {

// What a script acts on: the session's line.
class ScriptLine {
 public:
  // Bytes to send, as they are (no Enter or mapping); paced as the session paces.
  virtual void send(const std::string& bytes) = 0;
  // Whether bytes sent still wait, or the delay after the last one runs.
  virtual bool sending() const = 0;
  virtual void send_break() = 0;
  virtual void set_dtr(bool on) = 0;
  virtual void set_rts(bool on) = 0;
  // A line of the script's own on standard error.
  virtual void log(const std::string& text) = 0;

 protected:
  ~ScriptLine() = default;
};

class ScriptRun {
 public:
  enum class State { kRunning, kDone, kFailed };

  ScriptRun(const Script& script, ScriptLine& line) : script_(script), line_(line) {}

  // A byte received on the line.
  void received(uint8_t byte);
  // One pass: the wait of the current command, else the next command. kFailed once an
  // expect has run out (failure() then says so), kDone after the last command.
  State step();
  // The two lines of a failed expect: what was not received in time, and the last bytes
  // received in hex and text.
  const std::string& failure() const { return failure_; }

 private:
  enum class Wait { kNone, kSleep, kExpect };

  void start(const ScriptCommand& c);
  bool expect_met(const ScriptCommand& c);
  void fail(const ScriptCommand& c);

  const Script& script_;
  ScriptLine& line_;
  size_t next_ = 0;
  Wait wait_ = Wait::kNone;
  std::string since_expect_;  // received since the last expect was met
  std::string tail_;          // the latest bytes received
  std::string failure_;
  State state_ = State::kRunning;
};

}  // namespace rsterm
