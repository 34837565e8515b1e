// rstrace -o: a text trace written again as pcapng or VCD (through the encoders the live
// trace uses, so the file is the one the program would have written) or as a umockdev script.
#pragma once

#include <string>

#include "tools/rstrace_reader.h"

namespace rstrace {

// The bytes of `trace` in the form `*path` asks for: a prefix "pcapng:", "vcd:" or
// "script:" (taken off the path: for a FIFO or standard output), else the extension
// ".pcapng", ".vcd" or ".script". false and `error` for any other.
bool encode(const Trace& trace, std::string* path, std::string* out, std::string* error);

// A umockdev script: "w" blocks for what the program wrote, "r" blocks for what it read, each
// with the milliseconds since the block before; a block ends at a change of direction or a
// silence of more than 10 ms. Everything else of the trace goes into "#" lines.
std::string umockdev_script(const Trace& trace);

// Writes `data` to `path` through a temporary file beside it and a rename, so that `path` is
// either left as it was or complete. false and `error` (naming the path) on failure.
bool write_whole(const std::string& path, const std::string& data, std::string* error);

}  // namespace rstrace
