// The `unitsim` program's serving: opens the LINE it was given through the line table (every
// line of the host, and the program's own `pty` and `listen:PORT`) and pumps the unit on it.
#pragma once

#include "unitsim/program.h"

namespace unitsim {

// Serves the unit (the simulated one, or the recording of --replay, read whole first: a file
// that is not a recording is one line on standard error and status 1) on options.line_text
// (on listen:, every connection at once, each with a fresh unit on a thread of its own, up to
// 256 and 64 from one address, past which a new client closes first a connection never
// answered; a client silent for --idle seconds is closed) until SIGINT, SIGTERM or SIGHUP
// (ended by that signal, in order, as every program), until a tcp: peer closes (status 0),
// until a --strict replay meets a byte it does not expect (status 1), or until the line
// cannot be opened or is lost (one line on standard error naming LINE and the reason, status
// 1). A terminal device's settings are put back on every way out.
int run_program(const ProgramOptions& options);

}  // namespace unitsim
