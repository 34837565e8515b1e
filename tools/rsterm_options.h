// rsterm's command line: the line settings as qsample1 takes them, -X, the line (--line or
// one positional LINE, as tio takes its device), and the terminal's own options.
#pragma once

#include <cstdint>
#include <string>

#include "app/options.h"

namespace rsterm {

// What Enter (CR from the keyboard) sends.
enum class Enter { kCr, kLf, kCrLf };

struct Options {
  Options() { options_defaults(&settings); }

  AppSettings settings;         // rs_open's codes; qsample1's defaults
  Enter enter = Enter::kCr;
  bool lf_as_crlf = false;      // show each received LF as CR LF
  bool echo = false;            // show what is typed
  bool hex = false;             // received bytes as hex
  bool timestamps = false;      // a time at the start of each received line
  std::string log_path;         // session log; empty: a new name when the menu starts one
  bool log_from_start = false;  // --log given: log from the start
  uint8_t prefix = 0x14;        // Ctrl-T opens the menu
};

enum class Parsed { kRun, kUsage, kRefused };

// Reads argv into `options` (which starts at its defaults). kRefused comes with `message`,
// one line naming the argument and pointing at the usage; nothing is applied to the
// environment but the line of --line or LINE (see tools/line_option.h) and, on kRun, what
// the console shows (RS232C_CONSOLE: bytes, or sjis for --charset sjis).
Parsed parse_options(int argc, char** argv, Options* options, std::string* message);

// The usage text: options, keys, RS232C_LINE and RS232C_TRACE.
std::string usage_text();

// "Ctrl-T" for the prefix key 0x14.
std::string key_name(uint8_t key);

}  // namespace rsterm
