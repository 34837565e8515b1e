// rstrace -o: a trace written again as pcapng or VCD (through the encoders the live trace
// uses, so the file is the one the program would have written) or as a umockdev script, as
// the events come.
#pragma once

#include <string>

#include "tools/rstrace_source.h"

namespace rstrace {

// Writes the events of `source` to `path` in the form it asks for: a prefix "pcapng:", "vcd:"
// or "script:" (taken off the path: for a FIFO or standard output), else the extension
// ".pcapng", ".vcd" or ".script". A regular file is written through a temporary file beside
// it (beside a symbolic link's target) and a rename, so that it is either left as it was or
// complete, with the mode and owner it had; another file (a FIFO, a device) in place. false
// and `error` (naming the path, or the source's error) for another form or on failure.
//
// The umockdev script: "w" blocks for what the program wrote, "r" blocks for what it read,
// each with the milliseconds since the block before; a block ends at a change of direction or
// a silence of more than 10 ms. Everything else of the trace goes into "#" lines.
bool write_output(Source& source, std::string path, std::string* error);

// Checks the output's form before any input is read: false and `error` for another one.
bool output_form_known(std::string path, std::string* error);

}  // namespace rstrace
