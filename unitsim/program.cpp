// Command line of the `unitsim` program: its option table (the scenario's options, handed to
// the engine's parser one by one, and the program's own), LINE, and what applies with what.
#include "unitsim/program.h"

#include "cli/number.h"
#include "platform/host/socket.h"
#include "platform/host/terminal_mode.h"

namespace unitsim {
namespace {

// The fastest speed the program offers: every standard host speed up to it.
constexpr int kFastestBaud = 230400;

// Slowest replay speed and longest idle bound accepted: beyond any use, short of overflow.
constexpr double kMaxSpeed = 1000.0;
// 86400 * 365 = 31536000 seconds, a year of 365 days. The --idle row spells out the same figure in
// its text, so the two change together.
constexpr double kMaxIdleSeconds = 86400.0 * 365;

// The scenario's options come first: up to kCr, each long name is the engine's key.
enum OptionId {
  // The order carries meaning: take_option hands ids 0 (kResults) to 9 (kCr) to the engine by a
  // single comparison with kCr. A new scenario option belongs before kCr; placed after it, the
  // option would reach the program's own switch and, without a case there, its default, which
  // turns on strict.
  kResults, kCrlf, kGsStatus, kNStatus, kEStatus, kSilentAfter, kByteDelay, kPad, kNoEcho, kCr,
  kBaud, kBind, kRfc2217, kPace, kIdle, kReplay, kSpeed, kFuzz, kLoop, kStrict
};

// clang-format off
constexpr cli::Option kRows[] = {
    {kResults, "results", 0, "\"R1;R2;...\"", "results for GS 0 and N (default: three results)",
     "results separated by ';', none empty and none holding ! % ? > or a line end"},
    {kCrlf, "crlf", 0, nullptr, "CR LF after each result's data"},
    {kGsStatus, "gs-status", 0, "S", "status for GS 0: ! % ? (% holds an error until C)",
     "! % ?", "! % ?"},
    {kNStatus, "n-status", 0, "S", "status for N once the results are used up: % ?", "% ?",
     "% ?"},
    {kEStatus, "e-status", 0, "S", "status for E: ! % ?", "! % ?", "! % ?"},
    {kSilentAfter, "silent-after", 0, "CMD", "send nothing more once CMD has been echoed",
     "a command text without line ends"},
    {kByteDelay, "byte-delay", 0, "MS", "pause before each byte sent, in milliseconds",
     "milliseconds from 0 to 10000"},
    {kPad, "pad", 0, "N", "a space and N filler digits after each result's data",
     "a number of characters from 0 to 65000"},
    {kNoEcho, "no-echo", 0, nullptr, "do not echo what is received"},
    {kCr, "cr", 0, nullptr, "CR or CR LF ends a command, for typing in tio or picocom"},
    {kBaud, "baud", 0, "N", "speed of a terminal device", "a standard speed from 50 to 230400"},
    {kBind, "bind", 0, "ADDR", "address for listen: (default 127.0.0.1)", nullptr, nullptr,
     cli::kNonEmpty},
    {kRfc2217, "rfc2217", 0, nullptr, "listen: speaks RFC 2217 (a network serial port)"},
    {kPace, "pace", 0, nullptr, "with --rfc2217: send at the speed and frame the client set"},
    {kIdle, "idle", 0, "S",
     "listen: close a client silent for S seconds (default 300,\n0 never)",
     "a number of seconds from 0 to 31536000"},
    {kReplay, "replay", 0, "FILE",
     "replay: play FILE, an RS232C_TRACE text trace or a umockdev\n"
     "script (umockdev-record --script); what the program sent is\n"
     "expected, what it received is answered",
     nullptr, "<file>", cli::kNonEmpty},
    {kSpeed, "speed", 0, "X", "replay: gaps of the recording times X (default 1; 0 at once)",
     "a factor from 0 to 1000"},
    {kFuzz, "fuzz", 0, "N", "replay: allow N % mismatched bytes in each expected block",
     "a percentage from 0 to 100"},
    {kLoop, "loop", 0, nullptr, "replay: start again at the end of FILE"},
    {kStrict, "strict", 0, nullptr,
     "replay: exit with status 1 at a byte the recording does not expect"},
    {cli::kHelp, "help", 'h', nullptr, "this text"},
};
// clang-format on

constexpr cli::Program kProgram{
    "unitsim",
    "Usage: unitsim [options] LINE\n"
    "A remote unit on LINE: echoes each command line and answers GS 0, N, E and C\n"
    "with data, a status character (! % ?) and the prompt >. A command line ends\n"
    "with LF (CR LF as qsample1 sends it); with --cr a CR alone ends one too.\n"
    "\n"
    "LINE:\n"
    "  PATH                   a terminal device, used raw\n"
    "  pty                    a new pseudo terminal; its path is printed on stderr\n"
    "  tcp:HOST:PORT          connect and serve until the peer closes\n"
    "  listen:PORT            accept connections and serve each at once (up to 256;\n"
    "                         past that a new one closes the one silent longest)\n"
    "\n",
    kRows,
    "\n"
    "With --replay a recorded unit takes the simulated one's place, on any LINE.\n"
    "Each option may also be written --key=value.\n",
    "the remote unit simulator",
    "pty tcp: listen: <file>"};

// Which options were given, for the checks of what applies with what.
struct Seen {
  bool scenario = false;
  // Set by --speed, --fuzz, --loop or --strict, but not by --replay itself, whose presence shows
  // in a non-empty file name.
  bool replay_option = false;
  // The number alone cannot show this: --idle 300 gives the same value as the default.
  bool idle = false;
};

// Applies one option; false when its value is not accepted.
bool take_option(const cli::Given& given, ProgramOptions* options, Seen* seen) {
  // Values are stored as they are read, so a refusal can leave the options partly filled. What
  // depends on LINE or on other options waits for check_applies, which lets options come in any
  // order.
  const int id = given.option->id;
  if (id <= kCr) {
    seen->scenario = true;
    // The long name doubles as the engine's key, so renaming a row renames the key too. A row
    // without a value name, such as --crlf, tells the engine that no value came with it.
    return apply_option(given.option->long_name, given.value, given.option->value_name != nullptr,
                        &options->scenario, nullptr);
  }
  ReplayOptions& replay = options->replay_options;
  // The old value is kept in the expression because this runs for each of the program's own
  // options: in --loop --bind ADDR, the second must not clear what the first set.
  seen->replay_option = seen->replay_option || id == kSpeed || id == kFuzz || id == kLoop ||
                        id == kStrict;
  switch (id) {
    case kBaud:
      // The range check comes first, then the test for a standard speed, so a number within 1 to
      // 230400 can still be refused. As 0 is refused, check_applies can read a baud of 0 as not
      // given.
      return cli::parse_number(given.value, 1, kFastestBaud, &options->baud) &&
             baud_supported(options->baud);
    case kBind:
      options->bind = std::string(given.value);
      options->bind_given = true;
      return true;
    case kRfc2217: options->rfc2217 = true; return true;
    case kPace: options->pace = true; return true;
    case kIdle:
      seen->idle = true;
      return cli::parse_number(given.value, 0.0, kMaxIdleSeconds, &options->idle_seconds);
    case kReplay: options->replay = std::string(given.value); return true;
    case kSpeed: return cli::parse_number(given.value, 0.0, kMaxSpeed, &replay.speed);
    case kFuzz: return cli::parse_number<uint32_t>(given.value, 0, 100, &replay.fuzz);
    case kLoop: replay.loop = true; return true;
    // Takes kStrict, the one id left over. A new option needs a case of its own above, or giving
    // it would silently mean --strict.
    default: replay.strict = true; return true;
  }
}

// What applies only with what; false and the message for the first option out of place.
bool check_applies(const ProgramOptions& options, const Seen& seen, std::string* why) {
  // The tests run in a fixed order and the first that fails gives the message, whatever the order
  // on the command line. With --rfc2217 --pace pty the complaint is about --rfc2217; with --pace
  // pty it is about --pace. That is why --pace needs no listen test of its own. When everything
  // fits, the message is left untouched.
  const bool listen = options.line.kind == LineSpec::Kind::kListen;
  if (options.bind_given && !listen) {
    *why = "option \"--bind\" applies only to listen:PORT";
  } else if (options.rfc2217 && !listen) {
    *why = "option \"--rfc2217\" applies only to listen:PORT";
  } else if (options.pace && !options.rfc2217) {
    *why = "option \"--pace\" applies only with --rfc2217";
  } else if (seen.replay_option && options.replay.empty()) {
    *why = "options \"--speed\", \"--fuzz\", \"--loop\" and \"--strict\" apply only "
           "with --replay";
  } else if (seen.scenario && !options.replay.empty()) {
    *why = "option \"--replay\" plays the recorded unit: it takes no scenario options";
  } else if (seen.idle && !listen) {
    *why = "option \"--idle\" applies only to listen:PORT";
  } else if (options.baud != 0 && options.line.kind != LineSpec::Kind::kDevice) {
    *why = "option \"--baud\" applies only to a terminal device";
  } else {
    return true;
  }
  return false;
}

}  // namespace

bool baud_supported(int baud) {
  // The sign is tested before the cast, since a negative number would turn into a huge unsigned
  // one.
  return baud > 0 && baud <= kFastestBaud && host::is_standard_speed(static_cast<uint32_t>(baud));
}

// Tries the fixed word and the two prefixes before falling back to a device path, so a device file
// named pty in the current folder has to be written ./pty. A refused text leaves the line as it
// was, because the fields are set only after the checks.
bool parse_line(std::string_view text, LineSpec* line, std::string* error) {
  auto fail = [&](std::string_view why) {
    *error = "line \"" + std::string(text) + "\": " + std::string(why);
    return false;
  };
  if (text.empty()) return fail("empty");
  if (text == "pty") {
    line->kind = LineSpec::Kind::kPty;
    return true;
  }
  if (text.starts_with("tcp:")) {
    host::HostPort peer;
    // The 1 is the lowest port accepted, as port 0 is nothing to connect to. For
    // tcp:localhost:4000 the part split is localhost:4000.
    switch (host::split_host_port(text.substr(4), 1, &peer)) {
      case host::HostPortError::kNone:
        break;
      case host::HostPortError::kShape:
        return fail("expected tcp:HOST:PORT");
      case host::HostPortError::kNoHost:
        return fail("expected tcp:HOST:PORT with a host");
      case host::HostPortError::kPort:
        return fail("port must be a number from 1 to 65535");
    }
    line->kind = LineSpec::Kind::kTcp;
    line->host = peer.host;
    line->port = peer.port;
    return true;
  }
  if (text.starts_with("listen:")) {
    // Port 0 is allowed here, unlike for tcp:, because binding to 0 asks the system for a free
    // port. The port is kept as text.
    if (!host::is_port(text.substr(7), 0)) return fail("port must be a number from 0 to 65535");
    line->port = std::string(text.substr(7));
    line->kind = LineSpec::Kind::kListen;
    return true;
  }
  // Whatever is left counts as a path, and nothing here looks whether it exists; a mistyped word
  // such as tcp without its colon ends up here as well.
  line->kind = LineSpec::Kind::kDevice;
  line->path = std::string(text);
  return true;
}

bool parse_program_args(int argc, const char* const* argv, ProgramOptions* options,
                        std::string* error) {
  const cli::CommandLine line = cli::parse(kProgram, argc, argv);
  // Help and version return before LINE is looked at, so unitsim --help works with no LINE. The
  // caller has to test those two flags before it uses the rest of the options.
  switch (line.outcome) {
    case cli::CommandLine::Outcome::kHelp: options->help = true; return true;
    case cli::CommandLine::Outcome::kVersion: options->version = true; return true;
    case cli::CommandLine::Outcome::kRefused: *error = line.message; return false;
    default: break;
  }
  Seen seen;
  for (const cli::Given& given : line.options) {
    if (!take_option(given, options, &seen)) {
      *error = cli::bad_value(kProgram, given);
      return false;
    }
  }
  // The failing branches below each leave their reason here and meet at the one refusal at the
  // end; success returns from inside the chain.
  std::string why;
  if (line.operands.empty()) {
    why = "no LINE given";
  } else if (line.operands.size() > 1) {
    why = "more than one LINE: \"" + std::string(line.operands[0]) + "\" and \"" +
          std::string(line.operands[1]) + "\"";
  } else if (parse_line(line.operands[0], &options->line, &why)) {
    options->line_text = std::string(line.operands[0]);
    // Comes after parse_line because most of its tests need the kind of line just found.
    if (check_applies(*options, seen, &why)) return true;
  }
  *error = cli::refusal(kProgram, why);
  return false;
}

const cli::Program& program_table() { return kProgram; }

}  // namespace unitsim
