// The remote unit simulator's engine: the command dialogue, byte by byte.
#include "unitsim/unit_sim.h"

#include <utility>

namespace unitsim {
namespace {

// Gathers incoming bytes into a command until its line end, then matches the whole text and
// appends the answer to the caller's string. receive() hands a finished line to end_command(),
// which resets the buffer before answer() picks the reply and reply() lays it out. The result
// position and error state outlive a command, so an answer depends on earlier ones.
constexpr char kPrompt = '>';
constexpr char kOk = '!';          // command carried out
constexpr char kUnitError = '%';   // error reported by the unit
constexpr char kBadCommand = '?';  // command not accepted
constexpr char kCr = '\r';
constexpr char kLf = '\n';

}  // namespace

UnitSim::UnitSim(Scenario scenario) : scenario_(std::move(scenario)) {}

void UnitSim::receive(uint8_t byte, std::string& out) {
  if (silent_) return;
  if (scenario_.echo) out += static_cast<char>(byte);
  if (scenario_.cr_ends_command) {
    // Reads after_cr_ before the next line overwrites it; otherwise CR LF would end two commands,
    // the second empty.
    const bool lf_of_cr = byte == kLf && after_cr_;
    after_cr_ = byte == kCr;
    if (lf_of_cr) return;
    if (byte == kCr) {
      end_command(out);
      return;
    }
  }
  if (byte != kLf) {
    if (command_.size() < kMaxCommand) {
      command_ += static_cast<char>(byte);
    } else {
      // Remembered so that the kept prefix is never matched as a command. A CR before the LF
      // counts: 256 characters plus CR is too long.
      command_too_long_ = true;
    }
    return;
  }
  end_command(out);
}

void UnitSim::end_command(std::string& out) {
  std::string command = std::move(command_);
  bool too_long = command_too_long_;
  command_.clear();
  command_too_long_ = false;
  if (!command.empty() && command.back() == kCr) command.pop_back();
  if (!scenario_.silent_after.empty() && !too_long && command == scenario_.silent_after) {
    silent_ = true;
    return;
  }
  // An over-long line matches no command: it is answered as an empty one is.
  answer(too_long ? std::string_view() : std::string_view(command), out);
}

void UnitSim::answer(std::string_view command, std::string& out) {
  ++answered_;
  // Tested ahead of the error state, as nothing else clears it.
  if (command == "C") {
    error_state_ = false;
    reply({}, kOk, out);
  } else if (error_state_) {
    reply({}, kUnitError, out);
  } else if (command == "GS 0") {
    // Rewinds even when gs_status refuses the command, so a later N outside the error state starts
    // at the first result.
    next_result_ = 0;
    if (scenario_.gs_status != kOk) {
      if (scenario_.gs_status == kUnitError) error_state_ = true;
      reply({}, scenario_.gs_status, out);
    } else if (scenario_.results.empty()) {
      reply({}, scenario_.n_end_status, out);
    } else {
      reply(scenario_.results[next_result_++], kOk, out);
    }
  } else if (command == "N") {
    if (next_result_ < scenario_.results.size()) {
      reply(scenario_.results[next_result_++], kOk, out);
    } else {
      reply({}, scenario_.n_end_status, out);
    }
  } else if (command == "E") {
    reply({}, scenario_.e_status, out);
  } else {
    reply({}, kBadCommand, out);
  }
}

void UnitSim::reply(std::string_view data, char status, std::string& out) const {
  out += data;
  if (!data.empty() && scenario_.pad != 0) {
    out += ' ';
    // Digits cycle: a pad of 12 appends a space and 012345678901.
    for (uint32_t i = 0; i < scenario_.pad; ++i) out += static_cast<char>('0' + i % 10);
  }
  if (!data.empty() && scenario_.crlf_after_data) {
    out += kCr;
    out += kLf;
  }
  out += status;
  out += kPrompt;
}

}  // namespace unitsim
