// rsterm's session: its own loop on the driver's calls between the console and the line,
// with a script before the keyboard and the menu behind the prefix key.
#pragma once

#include "tools/rsterm_options.h"
#include "tools/rsterm_script.h"

namespace rsterm {

// Opens the port with the options' settings, greets, runs --exec's command, or `script` (when
// it has a path) and then the keyboard (typed keys only when options.keys_typed) until the
// menu's quit (or "@" with --at-quits), the end of piped input or of the script with input
// piped (once what they gave has been sent), a quiet line with --exit-after, and closes.
// Returns the exit status: 0, or 1 when the port cannot be opened, an expect of the script
// was not met, received bytes were lost in a script's session, or the last bytes could not be
// sent; with --exec, the command's.
int run_session(const Options& options, const Script& script);
int run_session(const Options& options);

}  // namespace rsterm
