// rsterm's command line: the line settings as qsample1 takes them (with every rate of the
// driver's table for -B), -X, the line (--line or one positional LINE, as tio takes its
// device), and the terminal's own options.
#pragma once

#include <cstdint>
#include <string>

#include "cli/options.h"

namespace rsterm {

// What Enter (CR from the keyboard) sends.
enum class Enter { kCr, kLf, kCrLf };

// Line-end mappings, named as tio names them.
struct Maps {
  bool icrnl = false;    // a received CR is shown as LF
  bool igncr = false;    // a received CR is not shown
  bool inlcrnl = false;  // a received LF is shown as CR LF (--lf-crlf)
  bool onlcrnl = false;  // a sent LF goes out as CR LF
  bool ocrnl = false;    // a sent CR goes out as LF
};

struct Options {
  Options() { options_defaults(&settings); }

  AppSettings settings;        // rs_open's codes; qsample1's defaults
  std::string baud_note;        // what -B did with a rate the driver has no code for
  Enter enter = Enter::kCr;
  Maps maps;
  uint32_t char_delay_ms = 0;   // pause after each byte sent
  uint32_t line_delay_ms = 0;   // further pause after each line end sent
  uint32_t gap_ms = 0;          // hex view and timestamps: a silence this long starts a line
  bool echo = false;            // show what is typed
  bool hex = false;             // received bytes as hex
  bool timestamps = false;      // a time at the start of each received line
  std::string log_path;         // session log; empty: a new name when the menu starts one
  bool log_from_start = false;  // --log given: log from the start
  std::string script_path;      // --script: run before (or instead of) the keyboard
  bool reconnect = true;        // a session at a terminal waits for a lost line to come back
  uint8_t prefix = 0x14;        // Ctrl-T opens the menu
  // Not options: set by the program from standard input. Keys typed at a terminal may end
  // the session (@) and open the menu; piped input is data alone.
  bool keys_typed = false;
};

enum class Parsed { kRun, kUsage, kRefused };

// Reads argv into `options` (which starts at its defaults). kRefused comes with `message`,
// one line naming the argument and pointing at the usage; nothing is applied to the
// machine's settings (platform/settings.h) but the line of --line or LINE (see
// cli/line_option.h) and, on kRun, what the console shows (bytes, or sjis for --charset sjis).
Parsed parse_options(int argc, char** argv, Options* options, std::string* message);

// Applies a settings text such as "19200 8E1" over `settings`: any of a rate of -B, data bits
// 5 to 8, parity N, O or E, stop bits 1, 1.5 or 2 (as "8E1", "7E", "2"), separated by spaces.
// False, with `settings` unchanged, when a word is none of them or nothing is given.
bool apply_settings_text(const std::string& text, AppSettings* settings);

// The usage text: options, keys, RS232C_LINE and RS232C_TRACE.
std::string usage_text();

// "Ctrl-T" for the prefix key 0x14.
std::string key_name(uint8_t key);

}  // namespace rsterm
