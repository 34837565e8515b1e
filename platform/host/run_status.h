// A failure a program has said on standard error but that must not end it at once (a log it
// could not write): the program goes on, and ends with status 1 once its own logic is done.
#pragma once

namespace host {

// Notes the failure; the end of the program (the emulated PC's end-of-run check) turns it
// into status 1.
void fail_at_exit();

// Whether a failure was noted.
bool failing_at_exit();

}  // namespace host
