// A recorded unit read from a file: an RS232C_TRACE text trace (what the program sent is what
// the unit expects, what it received is what the unit answers) or a umockdev script (`w`
// expected, `r` answered after its delay, `f` the allowed mismatch), told apart by content.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/files.h"
#include "platform/trace/text.h"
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
  // The steps, or none when `streamed`: a regular file, which each replay reads again as it
  // plays (StepReader), so that no replay holds it.
  std::vector<Step> steps;
  bool streamed = false;
  bool has_expected = false;     // some step expects bytes (a loop waits for the client)
  UnitLines lines_at_start;      // the unit's modem outputs when the program attached
  std::optional<Frame> frame;    // the frame the program opened the line with (traces)
  std::optional<bool> rts;       // and its modem outputs then
  std::optional<bool> dtr;
};

// Reads and checks the recording at `path` a line at a time. A regular file is streamed: its
// steps are read again as it plays. Another (a FIFO, read once) is held: its steps alone, up
// to 64 MiB (every client of a served replay and a loop play it from the start). false and
// `error` as "PATH:LINE: what is wrong" for a file that cannot be read, is empty or holds a
// line that is not of its form (its bytes that are not printable escaped); "PATH: Is a
// directory" for a directory; "PATH: too large to replay (...)" for a held recording beyond
// the bound, or a line longer than it.
bool load_recording(const std::string& path, Recording* recording, std::string* error);
// The same from text already read; `path` names it in messages.
bool parse_recording(std::string_view text, const std::string& path, Recording* recording,
                     std::string* error);

class StepParser;

// A streamed recording's steps read from its file as they are played, holding the current
// step and the line being read. A file that no longer reads as the recording it was (changed
// while played) ends there, error() saying why.
class StepReader {
 public:
  explicit StepReader(const std::string& path);
  ~StepReader();
  StepReader(const StepReader&) = delete;
  StepReader& operator=(const StepReader&) = delete;
  // The current step; nullptr at the end (or at an error).
  const Step* current() const;
  void next();
  const std::string& error() const { return error_; }

 private:
  void fill();

  host::InputFile file_;
  std::unique_ptr<trace::TextReader> reader_;
  std::string error_;
  std::unique_ptr<StepParser> parser_;
};

// "47 53 20 30": bytes as hex pairs for messages.
std::string hex_bytes(std::string_view bytes);

}  // namespace unitsim
