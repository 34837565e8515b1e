// A device that is not there yet when rsterm starts (a USB adapter still to be plugged in):
// waited for as a lost line is, before the machine is made, since the machine ends a program
// whose line cannot be opened.
#pragma once

#include <string>

namespace rsterm {

// When `line` is a device path (it begins with '/') that does not exist, says so once on
// standard error and waits, looking every 500 ms, until it does; an ending signal ends the
// wait (and rsterm) as it ends a session. Returns at once for any other line.
void await_device(const std::string& line);

}  // namespace rsterm
