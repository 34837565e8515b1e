// rsterm's command line over the option table: short options keep qsample1's letters and
// values (through the shared rows), -B with every rate of the driver; long options follow tio
// and picocom; anything unknown is refused in the table's one wording.
#include "tools/rsterm_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include "cli/line_option.h"
#include "cli/setting_options.h"
#include "cli/settings_text.h"
#include "platform/host/files.h"
#include "tools/rsterm_profile.h"
#include "tools/rsterm_protocol.h"
#include "platform/settings.h"

namespace rsterm {
namespace {

// Clears the top three bits of an upper-case letter to give its control key: 'T' is 0x54, and 0x54
// & 0x1F is 0x14, the default prefix in Options.
constexpr uint8_t kCtrlMask = 0x1F;
// Longest pause or gap an option takes, in milliseconds.
constexpr uint32_t kLongestMs = 60000;
// The rate qsample1 takes but the driver has no code for, and the code it stores.
constexpr std::string_view kRateWithoutCode = "1800";
// The note stored with this code in take_rate tells the user that the port runs at 2400.
constexpr int16_t kCodeFor1800 = 5;
// Indexed by the letter's place in "NOE" in apply_frame_word, so both must keep the same order.
// The codes are not consecutive: E is at index 2 but has code 3.
constexpr int16_t kParityCodes[] = {0, 1, 3};  // N, O, E

// rsterm's own options, beside the shared rows of cli/setting_options.h.
enum OptionId {
  kRate, kFlow, kEnter, kMap, kLfCrlf, kCharDelay, kLineDelay, kEcho, kHex, kTimestamps, kGap,
  kLog, kScript, kNoReconnect, kCharset, kPrefix, kAtQuits, kReadOnly, kExitAfter, kDtr, kRts,
  kPulse, kTimestampFormat, kConfig, kExec, kSocket, kProtocol, kTrim,
};

bool parse_timestamp_format(std::string_view text, TimestampFormat* format) {
  if (text == "hms") *format = TimestampFormat::kHms;
  else if (text == "iso") *format = TimestampFormat::kIso;
  else if (text == "delta") *format = TimestampFormat::kDelta;
  else if (text == "epoch") *format = TimestampFormat::kEpoch;
  else return false;
  return true;
}

bool parse_on_off(std::string_view text, bool* on) {
  if (text != "on" && text != "off") return false;
  *on = text == "on";
  return true;
}

// "t", "T", "^T", "ctrl-t": the control key of a letter.
bool parse_prefix(std::string_view text, uint8_t* key) {
  // Each spelling is stripped down to its bare letter, so a single check below serves them all.
  // After "^T" loses its caret, one character is left and the "ctrl-" test cannot match.
  if (text.size() == 2 && text[0] == '^') text.remove_prefix(1);
  if (text.size() == 6 && (text.substr(0, 5) == "ctrl-" || text.substr(0, 5) == "Ctrl-")) {
    text.remove_prefix(5);
  }
  // Only a single letter is left as valid, which keeps the key within 1 to 26 in the C locale;
  // "^^", "5" and an empty text are refused. The cast matters because isalpha is undefined for
  // negative char values.
  if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  *key = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(text[0])) & kCtrlMask);
  return true;
}

// Matches whole lower-case words only, and leaves `enter` as it was when the text is none of them.
bool parse_enter(std::string_view text, Enter* enter) {
  if (text == "cr") *enter = Enter::kCr;
  else if (text == "lf") *enter = Enter::kLf;
  else if (text == "crlf") *enter = Enter::kCrLf;
  else return false;
  return true;
}

// A rate of the driver's table ("75" to "38400") as its code.
bool rate_code(std::string_view text, int16_t* code) {
  // The code of a rate is its index in the driver's table, so a linear search over the texts finds
  // it. The whole text must match, and `code` is untouched when none does.
  for (int16_t c = 0; c < CLI_BAUD_CODES; ++c) {
    if (text == cli_baud_text(c)) {
      *code = c;
      return true;
    }
  }
  return false;
}

// -Bn: every rate of the driver's table, and qsample1's 1800, which has no code of its own.
bool take_rate(std::string_view text, Options* options) {
  // Tested ahead of the table, where a search for 1800 would find nothing and the option would be
  // refused.
  if (text == kRateWithoutCode) {
    options->settings.baud = kCodeFor1800;
    options->baud_note = "the driver has no 1800 baud: the port runs at 2400";
    return true;
  }
  // A later -B replaces an earlier one, so the note of a previous -B1800 has to go: with "-B1800
  // -B9600" the port runs at 9600 and there is nothing to remark on.
  options->baud_note.clear();
  return rate_code(text, &options->settings.baud);
}

// A whole number of milliseconds from `least` to kLongestMs.
bool parse_ms(std::string_view text, uint32_t least, uint32_t* ms) {
  // Five digits are enough for 60000, and the limit also rules out overflow: the largest value the
  // loop can build is 99999. A longer text is refused even if its extra digits are leading zeros,
  // as in "000010".
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // The range is checked before `ms` is written, so a refused value leaves the caller's setting
  // alone.
  if (value < least || value > kLongestMs) return false;
  *ms = value;
  return true;
}

// "ICRNL,ONLCRNL": the mappings named, each turned on.
bool parse_maps(std::string_view text, Maps* maps) {
  // Mappings are only ever turned on, so repeated --map options add up. Names ahead of a bad one
  // are already set when this returns false; parse_options then refuses the whole command line, so
  // they are not used.
  if (text.empty()) return false;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    // Without a comma, `comma` is npos and substr takes all that is left, which makes the last
    // name need no special case. An empty name, as in "ICRNL,,OCRNL", matches nothing and is
    // refused.
    const std::string_view name = text.substr(0, comma);
    if (name == "ICRNL") maps->icrnl = true;
    else if (name == "IGNCR") maps->igncr = true;
    else if (name == "INLCRNL") maps->inlcrnl = true;
    else if (name == "ONLCRNL") maps->onlcrnl = true;
    else if (name == "OCRNL") maps->ocrnl = true;
    else return false;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    // A trailing comma leaves nothing behind it. Without this test the loop would simply end and
    // "ICRNL," would be accepted.
    if (text.empty()) return false;
  }
  return true;
}

// One word of a frame: data bits 5 to 8, parity N, O or E, stop bits 1, 1.5 or 2, each
// optional but in that order ("8E1", "7E", "N", "2").
bool apply_frame_word(std::string_view word, AppSettings* s) {
  // Changes are collected in a copy and stored only once the whole word has been understood, so
  // "8Ex" does not leave 8 data bits and even parity behind.
  AppSettings next = *s;
  if (!word.empty() && word[0] >= '5' && word[0] <= '8') {
    // Data bits are coded from 0 for 5 bits to 3 for 8 bits. "8E1" gives '8' - '5' = 3 here, then
    // parity code 3 for E, and leaves "1" for the stop bits.
    next.data_bits = static_cast<int16_t>(word[0] - '5');
    word.remove_prefix(1);
  }
  if (!word.empty()) {
    const char* const letters = "NOE";
    const char* at = std::strchr(letters, std::toupper(static_cast<unsigned char>(word[0])));
    // strchr also finds the terminating zero of `letters` when asked for a zero character. That
    // position would index past the end of kParityCodes, hence the second half of the test.
    if (at != nullptr && *at != '\0') {
      next.parity = kParityCodes[at - letters];
      word.remove_prefix(1);
    }
  }
  // Whatever is left must be exactly a stop-bit text. Codes 1, 2 and 3 stand for 1, 1.5 and 2 stop
  // bits, so "2" is stored as 3. An empty rest keeps the present stop bits.
  if (word == "1") next.stop_bits = 1;
  else if (word == "1.5") next.stop_bits = 2;
  else if (word == "2") next.stop_bits = 3;
  else if (!word.empty()) return false;
  *s = next;
  return true;
}

// clang-format off
constexpr cli::Option kRows[] = {
    cli::kMachineOption,
    {kRate, "baud", 'B', "n",
     "Baudrate  n : 75, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400,\n"
     "57600, 115200 (IBM type only) (default : 9600); 1800, which the\n"
     "driver has no code for, runs at 2400",
     "75, 150, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200",
     "75 150 300 600 1200 1800 2400 4800 9600 19200 38400 57600 115200",
     cli::kAnyCase | cli::kGlued},
    cli::kDataBitsOption, cli::kParityOption, cli::kStopBitsOption,
    {kFlow, "xonxoff", 'X', nullptr, "XON/XOFF flow control on (default : off)", nullptr,
     nullptr, cli::kAnyCase},
    cli::kLineOption,
    {kEnter, "enter", 0, "cr|lf|crlf", "what Enter sends (default : cr)", "cr, lf or crlf",
     "cr lf crlf"},
    {kMap, "map", 0, "LIST",
     "line-end mappings, comma-separated: ICRNL (a received CR is\n"
     "shown as LF), IGNCR (a received CR is not shown), INLCRNL (a\n"
     "received LF is shown as CR LF), ONLCRNL (a sent LF goes out as\n"
     "CR LF), OCRNL (a sent CR goes out as LF)",
     "a comma-separated list of ICRNL, IGNCR, INLCRNL, ONLCRNL, OCRNL",
     "ICRNL IGNCR INLCRNL ONLCRNL OCRNL"},
    {kLfCrlf, "lf-crlf", 0, nullptr, "the same as --map INLCRNL"},
    {kCharDelay, "char-delay", 0, "MS", "pause MS milliseconds after each byte sent",
     "milliseconds, 0 to 60000"},
    {kLineDelay, "line-delay", 0, "MS",
     "pause MS milliseconds more after each line end sent\n"
     "(in the interval timer's steps: 10 ms, 55 ms on the IBM type)",
     "milliseconds, 0 to 60000"},
    {kEcho, "echo", 'e', nullptr, "show what is typed (local echo)"},
    {kHex, "hex", 0, nullptr, "show received bytes in hex"},
    {kTimestamps, "timestamps", 't', nullptr,
     "show the time at the start of each received line, in the log too"},
    {kTimestampFormat, "timestamp-format", 0, "FORMAT",
     "the timestamps' form: hms (12:34:56.789, the default), iso\n"
     "(2026-01-31T12:34:56.789+0100), delta (+0.250, seconds since the\n"
     "line before), epoch (1769859296.789, seconds since 1970)",
     "hms, iso, delta or epoch", "hms iso delta epoch"},
    {kGap, "gap", 0, "MS",
     "in hex view or with timestamps, a silence of MS milliseconds\n"
     "starts a new line (default : off)",
     "milliseconds, 1 to 60000"},
    {kLog, "log", 0, "FILE",
     "write every received byte to FILE (with timestamps on, a time\n"
     "at the start of each line)",
     nullptr, "<file>", cli::kNonEmpty},
    {kScript, "script", 0, "FILE",
     "run the commands of FILE first, one a line: send \"TEXT\",\n"
     "expect \"TEXT\" [SECONDS] (default 10), sleep MS, break,\n"
     "dtr on|off, rts on|off, log \"TEXT\" (to standard error),\n"
     "# comment; TEXT takes \\r \\n \\t \\\" \\\\ \\xHH. An expect not met\n"
     "ends the session with status 1; at the end of the script the\n"
     "keyboard follows when standard input is a terminal",
     nullptr, "<file>", cli::kNonEmpty},
    {kNoReconnect, "no-reconnect", 0, nullptr,
     "end the session when the line is lost; by default a session\n"
     "at a terminal waits for the line to come back (the device path\n"
     "to reappear, the TCP port to accept), looking every 500 ms, and\n"
     "goes on at the same settings; Ctrl-T q ends the wait. Piped and\n"
     "scripted sessions end with status 1 when the line is lost"},
    {kCharset, "charset", 0, "sjis|bytes",
     "show Shift-JIS as UTF-8 on a UTF-8 terminal (default : bytes,\n"
     "the line's bytes as they are)",
     "sjis or bytes", "sjis bytes"},
    {kPrefix, "prefix", 0, "KEY", "the menu key, a letter for Ctrl-letter (default : t, Ctrl-T)",
     "a letter, as t or ^T for Ctrl-T"},
    {kAtQuits, "at-quits", 0, nullptr,
     "a typed @ ends the session too, as the library's terminal loop\n"
     "ends on @ (by default @ is sent as any key)"},
    {kReadOnly, "read-only", 0, nullptr,
     "standard input is not read: the session ends on a signal, on a\n"
     "lost line with --no-reconnect, or after --exit-after"},
    {kExitAfter, "exit-after", 0, "MS", "end the session once the line has been quiet MS ms",
     "milliseconds, 1 to 60000"},
    {kDtr, "dtr", 0, "on|off", "DTR from the open, before the first byte (default : on)",
     "on or off", "on off"},
    {kRts, "rts", 0, "on|off", "RTS from the open, before the first byte (default : on)",
     "on or off", "on off"},
    {kPulse, "pulse", 0, "MS", "how long Ctrl-T p turns DTR over (default : 100)",
     "milliseconds, 1 to 60000"},
    {kExec, "exec", 0, "CMD",
     "run CMD (with sh -c) on the line once it is open, its standard\n"
     "input and output the line (as sz FILE, rz), and end with its\n"
     "status; Ctrl-T q stops it",
     nullptr, nullptr, cli::kNonEmpty},
    {kProtocol, "protocol", 0, "P",
     "Ctrl-T f and g's protocol: block (rsxfer's, the default),\n"
     "xmodem, xmodem-1k or ymodem (lrzsz's sx/rx, sb/rb)",
     "block, xmodem, xmodem-1k or ymodem", "block xmodem xmodem-1k ymodem"},
    {kTrim, "trim", 0, nullptr,
     "an XMODEM file received loses the SUB bytes that end it (the\n"
     "fill of its last block; YMODEM needs none)"},
    {kSocket, "socket", 0, "ADDRESS",
     "share the line: unix:PATH or tcp:PORT (on 127.0.0.1); every\n"
     "client reads what the line receives and may write to it",
     nullptr, nullptr, cli::kNonEmpty},
    {kConfig, "config", 0, "FILE",
     "the profiles' file (default : ~/.config/rsterm/config); LINE\n"
     "that names a [section] of it starts with the section's options",
     nullptr, "<file>", cli::kNonEmpty},
    {cli::kHelp, "help", 'h', nullptr, "this text"},
    {cli::kHelp, nullptr, '?', nullptr, "this text too"},
};
// clang-format on

constexpr cli::Program kProgram{
    "rsterm",
    "Usage: rsterm [option...] [LINE | PROFILE]\n"
    "\n"
    "A terminal on the serial port: typed keys are sent, received bytes are shown.\n"
    "LINE is what the port is wired to, as RS232C_LINE takes it (a device such as\n"
    "/dev/ttyUSB0, tcp:HOST:PORT, loop, sim...); without it RS232C_LINE is used, and\n"
    "without that the built-in unit. RS232C_TRACE=FILE writes every byte and modem\n"
    "line change of the line to FILE.\n"
    "\n"
    "PROFILE names a section of the profiles' file (--config), whose keys are the long\n"
    "options below: [unit], then a line each as line = /dev/ttyUSB0, baud = 19200,\n"
    "map = ICRNL, echo; the options of the command line win.\n"
    "\n",
    kRows,
    "\n"
    "Keys typed at a terminal\n"
    "  Ctrl-T q      end the session (the --prefix key then q); every other key,\n"
    "                @ included, is sent (with --at-quits, @ alone also ends it)\n"
    "  Ctrl-T ?      list the menu keys; Ctrl-T then:\n"
    "    q quit   @ send @   b send break   d toggle DTR   r toggle RTS\n"
    "    m modem lines   i settings and byte counts   s change the settings\n"
    "    e local echo   h hex view   t timestamps   l log file on/off\n"
    "    f send a file   g receive a file   p pulse DTR (--pulse)\n"
    "    x run a command on the line (as sz FILE or rz; Ctrl-T q stops it)\n"
    "    Ctrl-T send Ctrl-T\n"
    "  s asks for new settings, as 19200 8E1 (any of rate, data bits, parity, stop\n"
    "  bits); Enter applies them in place (DTR and RTS stay as they are), Escape\n"
    "  keeps the old ones. f and g ask for a file name and send or receive it with\n"
    "  the file transfer of rsxfer (the far end runs rsxfer recv or rsxfer send),\n"
    "  or by XMODEM or YMODEM (the far end runs rx, sx, rb or sb): Tab in the\n"
    "  question names the next protocol, --protocol the first;\n"
    "  8 data bits and flow control off are needed. A transfer cannot be stopped\n"
    "  from the keyboard: it ends when the far end ends it, on its time-outs (10 s\n"
    "  without an answer), or on an ending signal.\n"
    "\n"
    "When standard input is not a terminal, its bytes are data: each is sent through\n"
    "--enter and --map as a typed key would be, @ and Ctrl-T included, and its end\n"
    "ends the session once what was read from it has been sent.\n",
    "a serial terminal over the RS-232C driver",
    "<file>",
    "Options\n"};

// One option of the table applied; false when its value is not one it takes.
bool apply(const cli::Given& g, Options* options, const char** charset) {
  const std::string_view value = g.value;
  switch (g.option->id) {
    case kRate: return take_rate(value, options);
    case kFlow: options->settings.flow = 1; return true;
    case cli::kLineId: return cli_use_line(std::string(value).c_str()) == 0;
    case kEnter: return parse_enter(value, &options->enter);
    case kMap: return parse_maps(value, &options->maps);
    case kLfCrlf: options->maps.inlcrnl = true; return true;
    case kCharDelay: return parse_ms(value, 0, &options->char_delay_ms);
    case kLineDelay: return parse_ms(value, 0, &options->line_delay_ms);
    case kEcho: options->echo = true; return true;
    case kHex: options->hex = true; return true;
    case kTimestamps: options->timestamps = true; return true;
    case kTimestampFormat: return parse_timestamp_format(value, &options->timestamp_format);
    case kGap: return parse_ms(value, 1, &options->gap_ms);
    case kLog:
      options->log_path = value;
      options->log_from_start = true;
      return true;
    case kScript: options->script_path = value; return true;
    case kNoReconnect: options->reconnect = false; return true;
    case kCharset:
      if (value != "sjis" && value != "bytes") return false;
      *charset = value == "sjis" ? "sjis" : "bytes";
      return true;
    case kPrefix: return parse_prefix(value, &options->prefix);
    case kAtQuits: options->at_quits = true; return true;
    case kReadOnly: options->read_only = true; return true;
    case kExitAfter: return parse_ms(value, 1, &options->exit_after_ms);
    case kDtr: return parse_on_off(value, &options->dtr);
    case kRts: return parse_on_off(value, &options->rts);
    case kPulse: return parse_ms(value, 1, &options->pulse_ms);
    case kConfig: return true;
    case kExec: options->exec_command = value; return true;
    case kSocket: options->socket_address = value; return true;
    case kProtocol: return parse_protocol(std::string(value), &options->protocol);
    case kTrim: options->trim = true; return true;
    default: return cli::is_line_setting(g) && cli::apply_line_setting(g, &options->settings);
  }
}

const cli::Option* row_named(std::string_view long_name) {
  for (const cli::Option& row : kRows) {
    if (row.long_name != nullptr && long_name == row.long_name) return &row;
  }
  return nullptr;
}

// A message of the table's without the program's name, for one that names the file's line.
std::string without_program(const std::string& message) {
  const std::string prefix = std::string(kProgram.name) + ": ";
  return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

// The file of `path` read whole; false with `error` ("PATH: reason").
bool read_whole(const std::string& path, std::string* text, std::string* error) {
  host::InputFile file = host::open_input_file(path);
  if (!file.fd.valid()) {
    *error = file.message;
    return false;
  }
  char block[4096];
  ssize_t n;
  while ((n = read(file.fd.get(), block, sizeof block)) > 0) {
    text->append(block, static_cast<size_t>(n));
  }
  if (n < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The profiles of the file --config names, or of the default file when there is one. False
// with `error` when the file cannot be read or holds a bad line, or a key that is no option.
bool load_profiles(const cli::CommandLine& line, std::string* path, Profiles* profiles,
                   std::string* error) {
  bool named = false;
  for (const cli::Given& g : line.options) {
    if (g.option->id == kConfig) {
      *path = g.value;
      named = true;
    }
  }
  if (!named) {
    *path = default_profile_path();
    struct stat info;
    if (path->empty() || stat(path->c_str(), &info) != 0) return true;
  }
  std::string text;
  if (!read_whole(*path, &text, error)) return false;
  if (!parse_profiles(*path, text, profiles, error)) return false;
  for (const auto& [name, entries] : *profiles) {
    for (const ProfileEntry& entry : entries) {
      const cli::Option* row = row_named(entry.key);
      if (row == nullptr || row->id == kConfig) {
        *error = *path + ":" + std::to_string(entry.line) + ": no option '" + entry.key +
                 "' for a profile (rsterm --help lists the options)";
        return false;
      }
    }
  }
  return true;
}

// A profile's options, each as the command line's long option would be.
bool apply_profile(const std::string& path, const std::vector<ProfileEntry>& entries,
                   Options* options, const char** charset, std::string* error) {
  for (const ProfileEntry& entry : entries) {
    const std::string at = path + ":" + std::to_string(entry.line) + ": ";
    const cli::Option* row = row_named(entry.key);
    std::string arg = "--" + entry.key;
    if (row->value_name != nullptr) {
      arg += "=" + entry.value;
    } else if (entry.has_value && entry.value != "on" && entry.value != "yes" &&
               entry.value != "true") {
      *error = at + entry.key + " takes no value, or on";
      return false;
    }
    const char* argv[] = {kProgram.name, arg.c_str()};
    const cli::CommandLine one = cli::parse(kProgram, 2, argv);
    if (one.outcome == cli::CommandLine::Outcome::kRefused) {
      *error = at + without_program(one.message);
      return false;
    }
    if (!apply(one.options.front(), options, charset)) {
      *error = at + without_program(cli::bad_value(kProgram, one.options.front()));
      return false;
    }
  }
  return true;
}

}  // namespace

const cli::Program& program() { return kProgram; }

Parsed parse_options(int argc, char** argv, Options* options, std::string* message) {
  const cli::CommandLine line = cli::parse(kProgram, argc, argv);
  switch (line.outcome) {
    case cli::CommandLine::Outcome::kHelp: return Parsed::kUsage;
    case cli::CommandLine::Outcome::kVersion: return Parsed::kVersion;
    case cli::CommandLine::Outcome::kRefused:
      *message = line.message;
      return Parsed::kRefused;
    case cli::CommandLine::Outcome::kRun: break;
  }
  // What the machine's console shows: the line's bytes unless asked.
  const char* charset = "bytes";
  std::string path;
  Profiles profiles;
  if (!load_profiles(line, &path, &profiles, message)) {
    *message = "rsterm: " + *message;
    return Parsed::kRefused;
  }
  // The first operand that names a profile is taken as one; its options come first.
  std::vector<std::string_view> operands = line.operands;
  if (!operands.empty()) {
    const auto profile = profiles.find(std::string(operands.front()));
    if (profile != profiles.end()) {
      if (!apply_profile(path, profile->second, options, &charset, message)) {
        *message = "rsterm: " + *message;
        return Parsed::kRefused;
      }
      operands.erase(operands.begin());
    }
  }
  bool have_line = false;
  for (const cli::Given& g : line.options) {
    if (!apply(g, options, &charset)) {
      *message = cli::bad_value(kProgram, g);
      return Parsed::kRefused;
    }
    have_line = have_line || g.option->id == cli::kLineId;
  }
  for (const std::string_view operand : operands) {
    if (have_line) {
      *message = cli::refusal(kProgram, "one line only: '" + std::string(operand) +
                                            "' after the line");
      return Parsed::kRefused;
    }
    if (cli_use_line(std::string(operand).c_str()) != 0) {
      *message = cli::refusal(kProgram, "the line may not be empty");
      return Parsed::kRefused;
    }
    have_line = true;
  }
  if (!cli_rate_fits_machine(&options->settings)) {
    *message = std::string("rsterm: ") + CLI_IBM_ONLY_RATE_TEXT;
    return Parsed::kRefused;
  }
  platform_settings()->console = charset;
  return Parsed::kRun;
}

bool apply_settings_text(const std::string& text, AppSettings* settings) {
  AppSettings next = *settings;
  std::istringstream words(text);
  std::string word;
  bool any = false;
  while (words >> word) {
    any = true;
    if (word.size() >= 2 && std::isdigit(static_cast<unsigned char>(word[1]))) {
      if (!rate_code(word, &next.baud)) return false;
    } else if (!apply_frame_word(word, &next)) {
      return false;
    }
  }
  if (!any || !cli_rate_fits_machine(&next)) return false;
  *settings = next;
  return true;
}

std::string key_name(uint8_t key) {
  // Reverses the masking done in parse_prefix: 0x14 is 20, and 'A' + 20 - 1 is 'T'. Other keys are
  // named by their own character.
  if (key < 0x20) return std::string("Ctrl-") + static_cast<char>('A' + key - 1);
  return std::string(1, static_cast<char>(key));
}

std::string usage_text() { return cli::help_text(kProgram); }

}  // namespace rsterm
