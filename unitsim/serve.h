// The `unitsim` program's serving of transports: opens the LINE it was given (terminal
// device, pty, TCP connection or listening socket) and serves the engine on it with poll.
#pragma once

#include "unitsim/program.h"

namespace unitsim {

// Serves the unit (the simulated one, or the recording of --replay, read whole first: a file
// that is not a recording is one line on standard error and status 1) on options.line (on
// listen:, every connection at once, each with a fresh unit on a thread of its own, up to 256,
// past which a new client closes the connection silent longest; a client silent for
// --idle seconds is closed) until SIGINT, SIGTERM or SIGHUP (status 0), until a tcp: peer
// closes (status 0), until a --strict replay meets a byte it does not expect (status 1), or
// until the line cannot be opened or fails (one line on standard error naming LINE and the
// reason, status 1). Those signals end it through the host's exit
// mechanism (exit_signals), which also puts terminals back on every other ending signal.
// A terminal device's settings are put back on every way out.
int run_program(const ProgramOptions& options);

}  // namespace unitsim
