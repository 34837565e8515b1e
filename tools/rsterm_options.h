// rsterm's command line: the line settings as qsample1 takes them (with every rate of the
// driver's table for -B), -X, the line (--line or one positional LINE, as tio takes its
// device), and the terminal's own options.
#pragma once

#include <cstdint>
#include <string>

#include "cli/option_table.h"
#include "cli/options.h"
#include "tools/rsterm_protocol.h"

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

// How a timestamp reads: "12:34:56.789", "2026-01-31T12:34:56.789+0100", "+0.250" (seconds
// since the one before), "1769859296.789" (seconds since 1970).
enum class TimestampFormat { kHms, kIso, kDelta, kEpoch };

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
  bool timestamps = false;      // a time at the start of each received line, shown and logged
  TimestampFormat timestamp_format = TimestampFormat::kHms;
  std::string log_path;         // session log; empty: a new name when the menu starts one
  bool log_from_start = false;  // --log given: log from the start
  std::string script_path;      // --script: run before (or instead of) the keyboard
  bool reconnect = true;        // a session at a terminal waits for a lost line to come back
  uint8_t prefix = 0x14;        // Ctrl-T opens the menu
  bool at_quits = false;        // a typed @ ends the session, as the library's terminal loop
  bool read_only = false;       // standard input is not read
  uint32_t exit_after_ms = 0;   // a line quiet this long ends the session; 0: never
  bool dtr = true;              // the modem outputs from the open on
  bool rts = true;
  uint32_t pulse_ms = 100;      // how long Ctrl-T p turns DTR over
  std::string exec_command;     // --exec: run on the line, then end with its status
  std::string socket_address;   // --socket unix:PATH or tcp:PORT: the line shared
  Protocol protocol = Protocol::kBlock;  // Ctrl-T f and g
  bool trim = false;            // an XMODEM file received loses its trailing SUB bytes
  // Not options: set by the program from standard input. Keys typed at a terminal open the
  // menu (and with --at-quits, @ ends the session); piped input is data alone.
  bool keys_typed = false;
};

enum class Parsed { kRun, kUsage, kVersion, kRefused };

// rsterm's option table, from which --help, the option errors, the man page's options and the
// bash completion come.
const cli::Program& program();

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
