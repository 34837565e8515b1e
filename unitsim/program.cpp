// Command line of the `unitsim` program: LINE, --baud/--bind/--help, and the scenario
// options handed to the engine's parser item by item.
#include "unitsim/program.h"

#include <charconv>

#include "platform/host/socket.h"
#include "platform/host/terminal_mode.h"

namespace unitsim {
namespace {

// The fastest speed the program offers: every standard host speed up to it.
constexpr int kFastestBaud = 230400;

template <typename Number>
bool parse_number(std::string_view text, Number* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Slowest replay speed and longest idle bound accepted: beyond any use, short of overflow.
constexpr double kMaxSpeed = 1000.0;
constexpr double kMaxIdleSeconds = 86400.0 * 365;


}  // namespace

bool baud_supported(int baud) {
  return baud > 0 && baud <= kFastestBaud && host::is_standard_speed(static_cast<uint32_t>(baud));
}

bool parse_line(std::string_view setting, LineSpec* line, std::string* error) {
  if (setting.empty()) {
    *error = "line \"\": empty";
    return false;
  }
  // The conditions of "[ITEMS]LINE" are the line table's to read; the kind is LINE's.
  const std::size_t items_end =
      setting.starts_with('[') ? setting.find(']') : std::string_view::npos;
  const std::string_view text =
      items_end == std::string_view::npos ? setting : setting.substr(items_end + 1);
  if (text == "pty") {
    line->kind = LineSpec::Kind::kPty;
  } else if (text.starts_with("tcp:")) {
    host::HostPort peer;
    host::split_host_port(text.substr(4), 1, &peer);
    line->kind = LineSpec::Kind::kTcp;
    line->host = peer.host;
    line->port = peer.port;
  } else if (text.starts_with("listen:")) {
    line->kind = LineSpec::Kind::kListen;
    line->port = std::string(text.substr(7));
  } else {
    line->kind = LineSpec::Kind::kDevice;
    line->path = std::string(setting);
  }
  return true;
}

bool parse_program_args(int argc, const char* const* argv, ProgramOptions* options,
                        std::string* error) {
  bool have_line = false;
  bool scenario_given = false;
  bool replay_option_given = false;
  bool idle_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      options->help = true;
      return true;
    }
    if (!arg.starts_with("--")) {
      if (arg.size() > 1 && arg.front() == '-') {
        *error = "unknown option \"" + std::string(arg) + "\"";
        return false;
      }
      if (have_line) {
        *error = "more than one LINE: \"" + options->line_text + "\" and \"" +
                 std::string(arg) + "\"";
        return false;
      }
      if (!parse_line(arg, &options->line, error)) return false;
      options->line_text = std::string(arg);
      have_line = true;
      continue;
    }
    std::string_view item = arg.substr(2);
    std::size_t equals = item.find('=');
    bool has_value = equals != std::string_view::npos;
    std::string_view key = item.substr(0, equals);
    std::string_view value = has_value ? item.substr(equals + 1) : std::string_view();
    const bool own = key == "baud" || key == "bind" || key == "replay" || key == "speed" ||
                     key == "fuzz" || key == "idle";
    if (!has_value && (own || option_takes_value(key))) {
      if (i + 1 >= argc) {
        *error = "option \"--" + std::string(key) + "\" needs a value";
        return false;
      }
      value = argv[++i];
      has_value = true;
    }
    if (key == "rfc2217" && !has_value) {
      options->rfc2217 = true;
    } else if (key == "pace" && !has_value) {
      options->pace = true;
    } else if (key == "loop" && !has_value) {
      options->replay_options.loop = true;
      replay_option_given = true;
    } else if (key == "strict" && !has_value) {
      options->replay_options.strict = true;
      replay_option_given = true;
    } else if (key == "replay") {
      if (value.empty()) {
        *error = "option \"--replay\" needs a file";
        return false;
      }
      options->replay = std::string(value);
    } else if (key == "speed") {
      double& speed = options->replay_options.speed;
      if (!parse_number(value, &speed) || !(speed >= 0 && speed <= kMaxSpeed)) {
        *error = "option \"--speed " + std::string(value) + "\": not a factor from 0 to 1000";
        return false;
      }
      replay_option_given = true;
    } else if (key == "fuzz") {
      uint32_t& fuzz = options->replay_options.fuzz;
      if (!parse_number(value, &fuzz) || fuzz > 100) {
        *error = "option \"--fuzz " + std::string(value) + "\": not a percentage from 0 to 100";
        return false;
      }
      replay_option_given = true;
    } else if (key == "idle") {
      double& idle = options->idle_seconds;
      if (!parse_number(value, &idle) || !(idle >= 0 && idle <= kMaxIdleSeconds)) {
        *error = "option \"--idle " + std::string(value) + "\": not a number of seconds";
        return false;
      }
      idle_given = true;
    } else if (key == "baud") {
      if (!parse_number(value, &options->baud) || !baud_supported(options->baud)) {
        *error = "option \"--baud " + std::string(value) + "\": not a supported speed";
        return false;
      }
    } else if (key == "bind") {
      if (value.empty()) {
        *error = "option \"--bind\" needs an address";
        return false;
      }
      options->bind = std::string(value);
      options->bind_given = true;
    } else if (!apply_option(key, value, has_value, &options->scenario, error)) {
      return false;
    } else {
      scenario_given = true;
    }
  }
  if (!have_line) {
    *error = "no LINE given";
    return false;
  }
  if (options->bind_given && options->line.kind != LineSpec::Kind::kListen) {
    *error = "option \"--bind\" applies only to listen:PORT";
    return false;
  }
  if (options->rfc2217 && options->line.kind != LineSpec::Kind::kListen) {
    *error = "option \"--rfc2217\" applies only to listen:PORT";
    return false;
  }
  if (options->pace && !options->rfc2217) {
    *error = "option \"--pace\" applies only with --rfc2217";
    return false;
  }
  if (replay_option_given && options->replay.empty()) {
    *error = "options \"--speed\", \"--fuzz\", \"--loop\" and \"--strict\" apply only "
             "with --replay";
    return false;
  }
  if (scenario_given && !options->replay.empty()) {
    *error = "option \"--replay\" plays the recorded unit: it takes no scenario options";
    return false;
  }
  if (idle_given && options->line.kind != LineSpec::Kind::kListen) {
    *error = "option \"--idle\" applies only to listen:PORT";
    return false;
  }
  if (options->baud != 0 && options->line.kind != LineSpec::Kind::kDevice) {
    *error = "option \"--baud\" applies only to a terminal device";
    return false;
  }
  return true;
}

std::string_view usage_text() {
  return "Usage: unitsim [options] LINE\n"
         "A remote unit on LINE: echoes each command line and answers GS 0, N, E and C\n"
         "with data, a status character (! % ?) and the prompt >. A command line ends\n"
         "with LF (CR LF as qsample1 sends it); with --cr a CR alone ends one too.\n"
         "\n"
         "LINE:\n"
         "  PATH                   a terminal device (/..., ./..., ../...), used raw, locked\n"
         "  pty                    a new pseudo terminal; its path is printed on stderr\n"
         "  tcp:HOST:PORT          connect and serve until the peer closes\n"
         "  listen:PORT            accept connections and serve each at once (up to 256,\n"
         "                         64 from one address; past that a new one closes first\n"
         "                         one never answered, then the one silent longest)\n"
         "  cable:PATH:A|B         one end of a cable to another program on this host\n"
         "  rfc2217:HOST:PORT      a serial port behind a network serial server\n"
         "  [paced]LINE            the unit's bytes at the line's character time\n"
         "\n"
         "Options:\n"
         "  --results \"R1;R2;...\"  results for GS 0 and N (default: three results)\n"
         "  --crlf                 CR LF after each result's data\n"
         "  --gs-status S          status for GS 0: ! % ? (% holds an error until C)\n"
         "  --n-status S           status for N once the results are used up: % ?\n"
         "  --e-status S           status for E: ! % ?\n"
         "  --silent-after CMD     send nothing more once CMD has been echoed\n"
         "  --byte-delay MS        pause before each byte sent, in milliseconds\n"
         "  --pad N                a space and N filler digits after each result's data\n"
         "  --no-echo              do not echo what is received\n"
         "  --cr                   CR or CR LF ends a command, for typing in tio or picocom\n"
         "  --baud N               speed of a terminal device\n"
         "  --bind ADDR            address for listen: (default 127.0.0.1)\n"
         "  --rfc2217              listen: speaks RFC 2217 (a network serial port)\n"
         "  --pace                 with --rfc2217: send at the speed and frame the client set\n"
         "  --idle S               listen: close a client silent for S seconds (default 300,\n"
         "                         0 never)\n"
         "  -h, --help             this text\n"
         "\n"
         "Replay (a recorded unit in place of the simulated one, on any LINE):\n"
         "  --replay FILE          play FILE: an RS232C_TRACE text trace or a umockdev script\n"
         "                         (umockdev-record --script); what the program sent is\n"
         "                         expected, what it received is answered\n"
         "  --speed X              gaps of the recording times X (default 1; 0 at once)\n"
         "  --fuzz N               allow N % mismatched bytes in each expected block\n"
         "  --loop                 start again at the end of FILE\n"
         "  --strict               exit with status 1 at a byte the recording does not expect\n"
         "Each option may also be written --key=value.\n";
}

}  // namespace unitsim
