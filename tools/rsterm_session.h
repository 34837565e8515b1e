// rsterm's session: its own loop on the driver's calls between the console and the line,
// with the menu behind the prefix key.
#pragma once

#include "tools/rsterm_options.h"

namespace rsterm {

// Opens the port with the options' settings, greets, runs until "@", the menu's quit or the
// end of piped input (once what it gave has been sent), and closes. Returns the exit status:
// 0, or 1 when the port cannot be opened or piped input's last bytes could not be sent.
int run_session(const Options& options);

}  // namespace rsterm
