// A recorded unit read from a file: an RS232C_TRACE text trace (what the program sent is what
// the unit expects, what it received is what the unit answers) or a umockdev script (`w`
// expected, `r` answered after its delay, `f` the allowed mismatch), told apart by content.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unitsim/far_end.h"

namespace unitsim {

struct Step {
  enum class Kind { kExpect, kAnswer, kLines, kBreak };
  Kind kind = Kind::kExpect;
  std::string bytes;                 // kExpect, kAnswer
  std::chrono::microseconds gap{0};  // kAnswer, kLines, kBreak: recorded time since the step before
  uint32_t fuzz_percent = 0;         // kExpect: mismatched bytes allowed, in % of the block
  UnitLines lines;                   // kLines
  bool on = false;                   // kBreak
  std::size_t line = 0;              // where in the file the step begins
};

struct Recording {
  std::string path;
  std::vector<Step> steps;
  UnitLines lines_at_start;      // the unit's modem outputs when the program attached
  std::optional<Frame> frame;    // the frame the program opened the line with (traces)
  std::optional<bool> rts;       // and its modem outputs then
  std::optional<bool> dtr;
};

// Reads the recording at `path` a line at a time, holding its steps alone. false and `error`
// as "PATH:LINE: what is wrong" for a file that cannot be read, is empty or holds a line that
// is not of its form (its bytes that are not printable escaped); "PATH: Is a directory" for a
// directory; "PATH: too large to replay (...)" for steps beyond 64 MiB, the most a replay
// holds (every client of a served replay plays it from the start).
bool load_recording(const std::string& path, Recording* recording, std::string* error);
// The same from text already read; `path` names it in messages.
bool parse_recording(std::string_view text, const std::string& path, Recording* recording,
                     std::string* error);

// "47 53 20 30": bytes as hex pairs for messages.
std::string hex_bytes(std::string_view bytes);

}  // namespace unitsim
