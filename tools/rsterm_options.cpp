// rsterm's command line. Short options keep qsample1's letters and values (through the shared
// option walk); long options follow tio and picocom; anything unknown is refused.
#include "tools/rsterm_options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tools/line_option.h"

namespace rsterm {
namespace {

constexpr uint8_t kCtrlMask = 0x1F;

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
    switch (tool_line_option(argc, argv, &i)) {
      case TOOL_LINE_TAKEN:
        have_line = true;
        continue;
      case TOOL_LINE_MISSING:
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
    } else if (is_key("--charset")) {
      if (!value_of("--charset", &value) || (value != "sjis" && value != "bytes")) {
        *message = refuse("'--charset' takes sjis or bytes");
        return Parsed::kRefused;
      }
      charset = value == "sjis" ? "sjis" : "bytes";
    } else if (arg == "--lf-crlf") {
      options->lf_as_crlf = true;
    } else if (arg == "-e" || arg == "--echo") {
      options->echo = true;
    } else if (arg == "--hex") {
      options->hex = true;
    } else if (arg == "--timestamps") {
      options->timestamps = true;
    } else if (arg == "-X" || arg == "-x") {
      options->settings.flow = 1;
    } else if (arg.size() >= 2 && arg[0] == '-' && std::strchr("MBLPSmblps", arg[1]) != nullptr) {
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
      if (tool_use_line(argv[i]) != 0) {
        *message = refuse("the line may not be empty");
        return Parsed::kRefused;
      }
      have_line = true;
    }
  }
  setenv("RS232C_CONSOLE", charset, 1);
  return Parsed::kRun;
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
         "  -Mn  Machine   n : 0(PC9801), 1(IBMPC), 2(J3100), 3(AX) (default : 0)\n"
         "  -Bn  Baudrate  n : 1200, 1800, 2400, 4800, 9600, 19200 (default : 9600)\n"
         "  -Ln  Data bit  n : 5, 6, 7, 8 (default : 8)\n"
         "  -Pn  Parity    n : 0(NONE), 1(ODD), 3(EVEN) (default : 0)\n"
         "  -Sn  Stop bit  n : 0(1bit), 1(1.5bit), 3(2bit) (default : 0)\n"
         "  -X   XON/XOFF flow control on (default : off)\n" TOOL_LINE_USAGE
         "  --enter cr|lf|crlf  what Enter sends (default : cr)\n"
         "  --lf-crlf     show each received LF as CR LF\n"
         "  -e, --echo    show what is typed (local echo)\n"
         "  --hex         show received bytes in hex\n"
         "  --timestamps  show the time at the start of each received line\n"
         "  --log FILE    write every received byte to FILE\n"
         "  --charset sjis  show Shift-JIS as UTF-8 on a UTF-8 terminal (default : bytes,\n"
         "                the line's bytes as they are)\n"
         "  --prefix KEY  the menu key, a letter for Ctrl-letter (default : t, Ctrl-T)\n"
         "  -h, --help, -?  this text\n"
         "\n"
         "Keys\n"
         "  @             end the session\n"
         "  Ctrl-T ?      list the menu keys; Ctrl-T then:\n"
         "    q quit   @ send @   b send break   d toggle DTR   r toggle RTS\n"
         "    m modem lines   i settings and byte counts   e local echo   h hex view\n"
         "    t timestamps   l log file on/off   Ctrl-T send Ctrl-T\n"
         "\n"
         "When standard input is not a terminal, its end ends the session once what was\n"
         "read from it has been sent.\n";
}

}  // namespace rsterm
