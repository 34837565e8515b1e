// Reading the line trace (RS232C_TRACE) back in the end-to-end tests: the bytes of each
// direction in order, whatever the grouping of bytes per line.
#pragma once

#include <string>

namespace e2e {

struct TracedBytes {
  std::string tx;  // sent by the program's serial port: what the unit received
  std::string rx;  // received by the program's serial port
};

// Takes each line that holds a TX or RX field and the hex byte pairs that follow it (an offset
// field "0000:" is skipped; the bytes end at a field that is not a hex pair or at a run of
// spaces that sets off a printable column). Lines of other events carry no bytes.
TracedBytes parse_trace(const std::string& text);

// The trace file at `path`, parsed; empty when it cannot be read.
TracedBytes read_trace(const std::string& path);

}  // namespace e2e
