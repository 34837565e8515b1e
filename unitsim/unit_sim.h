// The remote unit simulator's engine: the unit's side of the command dialogue, byte in,
// bytes out. It knows nothing of threads, lines or time; its runners (the `sim` line and
// the `unitsim` program) feed it and pace what it answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "unitsim/scenario.h"

namespace unitsim {

class UnitSim {
 public:
  explicit UnitSim(Scenario scenario);
  // One byte from the line; appends what the unit sends in answer (echo, reply) to `out`.
  // A command is the bytes up to LF, less one CR in front of the LF; with cr_ends_command a
  // CR ends it too, and an LF straight after that CR belongs to it (echoed, nothing more).
  // Each command is answered with its data, one status character and the prompt ">". Once
  // the scenario's silent_after command has been echoed, nothing more is sent.
  void receive(uint8_t byte, std::string& out);
  const Scenario& scenario() const { return scenario_; }
  // How many commands have been answered so far.
  uint64_t answered() const { return answered_; }

  // Longest command line kept; a longer line is answered "?" once its LF arrives.
  static constexpr std::size_t kMaxCommand = 256;

 private:
  void end_command(std::string& out);
  void answer(std::string_view command, std::string& out);
  void reply(std::string_view data, char status, std::string& out) const;

  Scenario scenario_;
  std::string command_;
  bool command_too_long_ = false;
  bool after_cr_ = false;
  std::size_t next_result_ = 0;
  bool error_state_ = false;
  bool silent_ = false;
  uint64_t answered_ = 0;
};

}  // namespace unitsim
