// rsterm's command line. Short options keep qsample1's letters and values (through the shared
// option walk), -B with every rate of the driver; long options follow tio and picocom;
// anything unknown is refused.
#include "tools/rsterm_options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include "cli/line_option.h"
#include "cli/settings_text.h"
#include "platform/settings.h"

namespace rsterm {
namespace {

constexpr uint8_t kCtrlMask = 0x1F;
// Longest pause or gap an option takes, in milliseconds.
constexpr uint32_t kLongestMs = 60000;
// The rate qsample1 takes but the driver has no code for, and the code it stores.
constexpr std::string_view kRateWithoutCode = "1800";
constexpr int16_t kCodeFor1800 = 5;
constexpr int16_t kParityCodes[] = {0, 1, 3};  // N, O, E

// "t", "T", "^T", "ctrl-t": the control key of a letter.
bool parse_prefix(std::string_view text, uint8_t* key) {
  if (text.size() == 2 && text[0] == '^') text.remove_prefix(1);
  if (text.size() == 6 && (text.substr(0, 5) == "ctrl-" || text.substr(0, 5) == "Ctrl-")) {
    text.remove_prefix(5);
  }
  if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  *key = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(text[0])) & kCtrlMask);
  return true;
}

bool parse_enter(std::string_view text, Enter* enter) {
  if (text == "cr") *enter = Enter::kCr;
  else if (text == "lf") *enter = Enter::kLf;
  else if (text == "crlf") *enter = Enter::kCrLf;
  else return false;
  return true;
}

std::string refuse(const std::string& what) {
  return "rsterm: " + what + " (rsterm --help lists the options)";
}

// A letter option of qsample1's set, checked by the shared walk on its own.
bool take_letter_option(const char* arg, AppSettings* settings) {
  const char* one[] = {"rsterm", arg};
  return options_walk(2, const_cast<char**>(one), settings, nullptr, nullptr) == OPT_OK;
}

// A rate of the driver's table ("75" to "38400") as its code.
bool rate_code(std::string_view text, int16_t* code) {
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
  if (text == kRateWithoutCode) {
    options->settings.baud = kCodeFor1800;
    options->baud_note = "the driver has no 1800 baud: the port runs at 2400";
    return true;
  }
  options->baud_note.clear();
  return rate_code(text, &options->settings.baud);
}

// A whole number of milliseconds from `least` to kLongestMs.
bool parse_ms(std::string_view text, uint32_t least, uint32_t* ms) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < least || value > kLongestMs) return false;
  *ms = value;
  return true;
}

// "ICRNL,ONLCRNL": the mappings named, each turned on.
bool parse_maps(std::string_view text, Maps* maps) {
  if (text.empty()) return false;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    if (name == "ICRNL") maps->icrnl = true;
    else if (name == "IGNCR") maps->igncr = true;
    else if (name == "INLCRNL") maps->inlcrnl = true;
    else if (name == "ONLCRNL") maps->onlcrnl = true;
    else if (name == "OCRNL") maps->ocrnl = true;
    else return false;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return false;
  }
  return true;
}

// One word of a frame: data bits 5 to 8, parity N, O or E, stop bits 1, 1.5 or 2, each
// optional but in that order ("8E1", "7E", "N", "2").
bool apply_frame_word(std::string_view word, AppSettings* s) {
  AppSettings next = *s;
  if (!word.empty() && word[0] >= '5' && word[0] <= '8') {
    next.data_bits = static_cast<int16_t>(word[0] - '5');
    word.remove_prefix(1);
  }
  if (!word.empty()) {
    const char* const letters = "NOE";
    const char* at = std::strchr(letters, std::toupper(static_cast<unsigned char>(word[0])));
    if (at != nullptr && *at != '\0') {
      next.parity = kParityCodes[at - letters];
      word.remove_prefix(1);
    }
  }
  if (word == "1") next.stop_bits = 1;
  else if (word == "1.5") next.stop_bits = 2;
  else if (word == "2") next.stop_bits = 3;
  else if (!word.empty()) return false;
  *s = next;
  return true;
}

}  // namespace

Parsed parse_options(int argc, char** argv, Options* options, std::string* message) {
  bool have_line = false;
  // What the machine's console shows (RS232C_CONSOLE): the line's bytes unless asked.
  const char* charset = "bytes";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The value of "--key VALUE" or "--key=VALUE"; false when there is none.
    auto value_of = [&](std::string_view key, std::string_view* value) {
      if (arg.size() > key.size() && arg.substr(0, key.size()) == key && arg[key.size()] == '=') {
        *value = arg.substr(key.size() + 1);
        return true;
      }
      if (arg != key || i + 1 >= argc) return false;
      *value = argv[++i];
      return true;
    };
    auto is_key = [&](std::string_view key) {
      return arg == key || (arg.size() > key.size() && arg.substr(0, key.size()) == key &&
                            arg[key.size()] == '=');
    };
    std::string_view value;

    if (arg == "-h" || arg == "--help" || arg == "-?") return Parsed::kUsage;
    switch (cli_line_option(argc, argv, &i)) {
      case CLI_LINE_TAKEN:
        have_line = true;
        continue;
      case CLI_LINE_MISSING:
        *message = refuse("'--line' needs a line");
        return Parsed::kRefused;
      default:
        break;
    }
    if (is_key("--enter")) {
      if (!value_of("--enter", &value) || !parse_enter(value, &options->enter)) {
        *message = refuse("'--enter' takes cr, lf or crlf");
        return Parsed::kRefused;
      }
    } else if (is_key("--prefix")) {
      if (!value_of("--prefix", &value) || !parse_prefix(value, &options->prefix)) {
        *message = refuse("'--prefix' takes a letter, as t or ^T for Ctrl-T");
        return Parsed::kRefused;
      }
    } else if (is_key("--log")) {
      if (!value_of("--log", &value) || value.empty()) {
        *message = refuse("'--log' needs a file name");
        return Parsed::kRefused;
      }
      options->log_path = value;
      options->log_from_start = true;
    } else if (is_key("--map")) {
      if (!value_of("--map", &value) || !parse_maps(value, &options->maps)) {
        *message = refuse("'--map' takes a comma-separated list of ICRNL, IGNCR, INLCRNL, "
                          "ONLCRNL, OCRNL");
        return Parsed::kRefused;
      }
    } else if (is_key("--char-delay") || is_key("--line-delay")) {
      const bool per_char = is_key("--char-delay");
      const char* key = per_char ? "--char-delay" : "--line-delay";
      if (!value_of(key, &value) ||
          !parse_ms(value, 0, per_char ? &options->char_delay_ms : &options->line_delay_ms)) {
        *message = refuse("'" + std::string(key) + "' takes milliseconds, 0 to 60000");
        return Parsed::kRefused;
      }
    } else if (is_key("--gap")) {
      if (!value_of("--gap", &value) || !parse_ms(value, 1, &options->gap_ms)) {
        *message = refuse("'--gap' takes milliseconds, 1 to 60000");
        return Parsed::kRefused;
      }
    } else if (is_key("--script")) {
      if (!value_of("--script", &value) || value.empty()) {
        *message = refuse("'--script' needs a file name");
        return Parsed::kRefused;
      }
      options->script_path = value;
    } else if (arg == "--no-reconnect") {
      options->reconnect = false;
    } else if (is_key("--charset")) {
      if (!value_of("--charset", &value) || (value != "sjis" && value != "bytes")) {
        *message = refuse("'--charset' takes sjis or bytes");
        return Parsed::kRefused;
      }
      charset = value == "sjis" ? "sjis" : "bytes";
    } else if (arg == "--lf-crlf") {
      options->maps.inlcrnl = true;
    } else if (arg == "-e" || arg == "--echo") {
      options->echo = true;
    } else if (arg == "--hex") {
      options->hex = true;
    } else if (arg == "--timestamps") {
      options->timestamps = true;
    } else if (arg == "-X" || arg == "-x") {
      options->settings.flow = 1;
    } else if (arg.size() >= 2 && arg[0] == '-' && (arg[1] == 'B' || arg[1] == 'b')) {
      if (!take_rate(arg.substr(2), options)) {
        *message = refuse("invalid option '" + std::string(arg) + "'");
        return Parsed::kRefused;
      }
    } else if (arg.size() >= 2 && arg[0] == '-' && std::strchr("MLPSmlps", arg[1]) != nullptr) {
      if (!take_letter_option(argv[i], &options->settings)) {
        *message = refuse("invalid option '" + std::string(arg) + "'");
        return Parsed::kRefused;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      *message = refuse("unknown option '" + std::string(arg) + "'");
      return Parsed::kRefused;
    } else if (have_line) {
      *message = refuse("one line only: '" + std::string(arg) + "' after the line");
      return Parsed::kRefused;
    } else {
      if (cli_use_line(argv[i]) != 0) {
        *message = refuse("the line may not be empty");
        return Parsed::kRefused;
      }
      have_line = true;
    }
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
  if (key < 0x20) return std::string("Ctrl-") + static_cast<char>('A' + key - 1);
  return std::string(1, static_cast<char>(key));
}

std::string usage_text() {
  return "Usage: rsterm [option...] [LINE]\n"
         "\n"
         "A terminal on the serial port: typed keys are sent, received bytes are shown.\n"
         "LINE is what the port is wired to, as RS232C_LINE takes it (a device such as\n"
         "/dev/ttyUSB0, tcp:HOST:PORT, loop, sim...); without it RS232C_LINE is used, and\n"
         "without that the built-in unit. RS232C_TRACE=FILE writes every byte and modem\n"
         "line change of the line to FILE.\n"
         "\n"
         "Options\n"
         CLI_USAGE_MACHINE("  ")
         "  -Bn  Baudrate  n : 75, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400,\n"
         "                     57600, 115200 (IBM type only) (default : 9600); 1800,\n"
         "                     which the driver has no code for, runs at 2400\n"
         CLI_USAGE_FRAME("  ")
         "  -X   XON/XOFF flow control on (default : off)\n" CLI_LINE_USAGE
         "  --enter cr|lf|crlf  what Enter sends (default : cr)\n"
         "  --map LIST    line-end mappings, comma-separated: ICRNL (a received CR is\n"
         "                shown as LF), IGNCR (a received CR is not shown), INLCRNL (a\n"
         "                received LF is shown as CR LF), ONLCRNL (a sent LF goes out as\n"
         "                CR LF), OCRNL (a sent CR goes out as LF)\n"
         "  --lf-crlf     the same as --map INLCRNL\n"
         "  --char-delay MS  pause MS milliseconds after each byte sent\n"
         "  --line-delay MS  pause MS milliseconds more after each line end sent\n"
         "                (in the interval timer's steps: 10 ms, 55 ms on the IBM type)\n"
         "  -e, --echo    show what is typed (local echo)\n"
         "  --hex         show received bytes in hex\n"
         "  --timestamps  show the time at the start of each received line\n"
         "  --gap MS      in hex view or with timestamps, a silence of MS milliseconds\n"
         "                starts a new line (default : off)\n"
         "  --log FILE    write every received byte to FILE\n"
         "  --script FILE  run the commands of FILE first, one a line: send \"TEXT\",\n"
         "                expect \"TEXT\" [SECONDS] (default 10), sleep MS, break,\n"
         "                dtr on|off, rts on|off, log \"TEXT\" (to standard error),\n"
         "                # comment; TEXT takes \\r \\n \\t \\\" \\\\ \\xHH. An expect not met\n"
         "                ends the session with status 1; at the end of the script the\n"
         "                keyboard follows when standard input is a terminal\n"
         "  --no-reconnect  end the session when the line is lost; by default a session\n"
         "                at a terminal waits for the line to come back (the device path\n"
         "                to reappear, the TCP port to accept), looking every 500 ms, and\n"
         "                goes on at the same settings; Ctrl-T q ends the wait. Piped and\n"
         "                scripted sessions end with status 1 when the line is lost\n"
         "  --charset sjis  show Shift-JIS as UTF-8 on a UTF-8 terminal (default : bytes,\n"
         "                the line's bytes as they are)\n"
         "  --prefix KEY  the menu key, a letter for Ctrl-letter (default : t, Ctrl-T)\n"
         "  -h, --help, -?  this text\n"
         "\n"
         "Keys typed at a terminal\n"
         "  @             end the session\n"
         "  Ctrl-T ?      list the menu keys; Ctrl-T then:\n"
         "    q quit   @ send @   b send break   d toggle DTR   r toggle RTS\n"
         "    m modem lines   i settings and byte counts   s change the settings\n"
         "    e local echo   h hex view   t timestamps   l log file on/off\n"
         "    f send a file   g receive a file   Ctrl-T send Ctrl-T\n"
         "  s asks for new settings, as 19200 8E1 (any of rate, data bits, parity, stop\n"
         "  bits); Enter applies them by opening the port again, Escape keeps the old\n"
         "  ones. f and g ask for a file name and send or receive it with the file\n"
         "  transfer of rsxfer (the far end runs rsxfer recv or rsxfer send); 8 data bits\n"
         "  and flow control off are needed. A transfer cannot be stopped from the\n"
         "  keyboard: it ends when the far end ends it, on its time-outs (10 s without an\n"
         "  answer), or on an ending signal.\n"
         "\n"
         "When standard input is not a terminal, its bytes are data: each is sent through\n"
         "--enter and --map as a typed key would be, @ and Ctrl-T included, and its end\n"
         "ends the session once what was read from it has been sent.\n";
}

}  // namespace rsterm
