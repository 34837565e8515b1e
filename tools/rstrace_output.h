// rstrace -o: a text trace written again as pcapng or VCD (through the encoders the live
// trace uses, so the file is the one the program would have written) or as a umockdev script.
#pragma once

#include <string>

#include "tools/rstrace_reader.h"

namespace rstrace {

// A umockdev script: "w" blocks for what the program wrote, "r" blocks for what it read, each
// with the milliseconds since the block before; a block ends at a change of direction or a
// silence of more than 10 ms. Everything else of the trace goes into "#" lines.
std::string umockdev_script(const Trace& trace);

// Writes `trace` to `path` in the form it asks for: a prefix "pcapng:", "vcd:" or "script:"
// (taken off the path: for a FIFO or standard output), else the extension ".pcapng", ".vcd"
// or ".script". A regular file is written through a temporary file beside it and a rename, so
// that it is either left as it was or complete; another file (a FIFO, a device) in place.
// false and `error` (naming the path) for another form or on failure.
bool write_output(const Trace& trace, std::string path, std::string* error);

}  // namespace rstrace
