// The remote unit simulator's engine: the unit's side of the command dialogue, byte in,
// bytes out. It knows nothing of threads, lines or time; its runners (the `sim` line and
// the `unitsim` program) feed it and pace what it answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace unitsim {

// What the unit does. The same options set it in-process ("sim:OPTIONS") and as a program.
struct Scenario {
  std::vector<std::string> results = {"120 340 87", "95 210 64", "300 45 92"};
  bool crlf_after_data = false;   // CR LF after each reply's data
  char gs_status = '!';           // status for "GS 0": '!', '%' or '?'
  char n_end_status = '%';        // status for "N" once the results are used up: '%' or '?'
  char e_status = '!';            // status for "E"
  std::string silent_after;       // a command after which the unit says nothing more
  uint32_t byte_delay_us = 0;     // pause before each byte the unit sends (runners apply it)
  bool echo = true;               // echo every received byte
};

// Parses options given as "key" or "key=value" items (the program's --key value and the
// line's comma-separated OPTIONS both come here). false and a message naming the item on error.
bool apply_option(std::string_view key, std::string_view value, bool has_value,
                  Scenario* scenario, std::string* error);
// "results=12 34 56;78 90 12,crlf,gs=%" -> scenario.
bool parse_options(std::string_view options, Scenario* scenario, std::string* error);

class UnitSim {
 public:
  explicit UnitSim(Scenario scenario);
  // One byte from the line; appends what the unit sends in answer (echo, reply) to `out`.
  void receive(uint8_t byte, std::string& out);
  const Scenario& scenario() const { return scenario_; }

 private:
  Scenario scenario_;
  std::string command_;
  std::size_t next_result_ = 0;
  bool error_state_ = false;
  bool silent_ = false;
};

}  // namespace unitsim
