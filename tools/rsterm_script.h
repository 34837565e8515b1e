// rsterm's scripts: the commands of a --script file, read and checked whole before the line is
// opened, so that a bad line costs the unit nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rsterm {

struct ScriptCommand {
  enum class Kind { kSend, kExpect, kSleep, kBreak, kDtr, kRts, kLog };
  Kind kind;
  int line;            // in the file, from 1
  std::string text;    // send, expect, log: the bytes, escapes resolved
  std::string quoted;  // expect: the text as written between the quotes, for messages
  uint32_t number;     // expect: seconds; sleep: milliseconds
  bool on;             // dtr, rts
};

struct Script {
  std::string path;
  std::vector<ScriptCommand> commands;
};

// Longest expect bound and sleep the commands take (the interval timer's reach).
constexpr uint32_t kLongestExpectSeconds = 600;
constexpr uint32_t kLongestSleepMs = 600000;
constexpr uint32_t kDefaultExpectSeconds = 10;

// Reads the script of `path`. False with `error` ("FILE:LINE: what is wrong", "DIR: Is a
// directory", or the file that cannot be read) on the first bad line.
bool load_script(const std::string& path, Script* script, std::string* error);

// The commands of `source` (the text of a script named `path`), as load_script.
bool parse_script(const std::string& path, const std::string& source, Script* script,
                  std::string* error);

}  // namespace rsterm
