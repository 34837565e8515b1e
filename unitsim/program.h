// The `unitsim` program's command line: scenario options (the engine's keys as --key value
// or --key=value), its own options and the LINE it serves. Host I/O lives in serve.h.
#pragma once

#include <string>
#include <string_view>

#include "cli/option_table.h"
#include "unitsim/replay_runner.h"
#include "unitsim/unit_sim.h"

namespace unitsim {

// Where the program serves the unit.
struct LineSpec {
  enum class Kind { kDevice, kPty, kTcp, kListen };
  Kind kind = Kind::kDevice;
  std::string path;  // kDevice: the terminal device
  std::string host;  // kTcp: the peer to connect to
  std::string port;  // kTcp (1 to 65535), kListen (0 to 65535; 0 lets the host choose)
};

struct ProgramOptions {
  Scenario scenario;
  std::string line_text;  // LINE as given, for messages
  LineSpec line;
  int baud = 0;           // terminal device speed; 0 leaves the device's own
  std::string bind = "127.0.0.1";
  bool bind_given = false;
  bool rfc2217 = false;   // listen: serves the Telnet COM-PORT option (RFC 2217)
  bool pace = false;      // with rfc2217: each byte sent takes a character time at the
                          // client's speed
  std::string replay;     // a recorded unit to play in place of the engine (recording.h)
  ReplayOptions replay_options;
  double idle_seconds = 300;  // listen: a client silent this long is closed; 0 never
  bool help = false;
  bool version = false;
};

// Parses LINE: "pty", "tcp:HOST:PORT" (HOST may be a bracketed IPv6 address),
// "listen:PORT", or else a device path. false and a message naming LINE when it is malformed.
bool parse_line(std::string_view text, LineSpec* line, std::string* error);

// Parses argv[1..argc-1] into `options` over the program's table. "-h"/"--help" sets help,
// "--version" version, and each stops parsing. Exactly one LINE is required otherwise;
// --baud takes a standard speed (see baud_supported); --bind and --rfc2217 apply only to
// listen:, --pace only with --rfc2217. --speed, --fuzz, --loop and --strict apply only with
// --replay, which takes no scenario options; --idle only to listen:. false and the one line
// to print on error, naming the bad argument and pointing at --help.
bool parse_program_args(int argc, const char* const* argv, ProgramOptions* options,
                        std::string* error);

// True for the speeds a host terminal device can be set to (50 to 230400, the POSIX and
// common Linux rates).
bool baud_supported(int baud);

// The program's option table: --help, --version, the man page's options and the completion.
const cli::Program& program_table();

}  // namespace unitsim
