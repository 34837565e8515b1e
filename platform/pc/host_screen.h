// The process's screen: the display on standard output that the host console and the
// program's formatted output (stdout) share, so both keep their order. A message on standard
// error follows what was printed: where both go to one place it is written only once the
// display has been delivered.
#pragma once

#include "platform/pc/display.h"
#include "platform/pc/render.h"

namespace pc {

// The display on descriptor 1, made on first use together with the stdout and stderr streams
// over it. Formatted output goes to it too; it is buffered only while a host console is
// attached (the machine runs), and goes to the host at once otherwise. The first call after
// install_host_screen settles what the display shows.
Display& host_display();

// At program start: makes the display and, at exit, delivers it; a standard output that
// refused a write, or a failure noted with host::fail_at_exit, then ends the program with one
// message on standard error and status 1. `charset` is asked once, at the first output, what
// the console shows: Shift-JIS is converted only when standard output is a terminal and the
// locale's character set is UTF-8.
void install_host_screen(Charset (*charset)());

// Delivers formatted output and the display to the host before a message on standard error.
void deliver_screen();

}  // namespace pc
