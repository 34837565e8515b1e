// The line trace in two steps, so that a trace that cannot be created ends a program before
// its line opens: the file first (open_trace_file), then the wrapper around the opened line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/host/fd.h"
#include "platform/line/line.h"
#include "platform/trace/encoder.h"

namespace line {

// The trace's clock: microseconds since the epoch. The host's real-time clock unless a test
// gives its own.
using TraceClock = std::function<int64_t()>;

struct TraceFile {
  host::UniqueFd fd;
  trace::Form form = trace::Form::kText;
  std::string path;  // as the setting named it, prefix taken off
};

// Creates (or truncates) the file `setting` names, in the form its prefix or extension gives
// (trace::form_of). A FIFO is opened for writing, which waits for its reader. On failure the
// fd is empty (-1) and `error` names the path and the reason.
TraceFile open_trace_file(const std::string& setting, std::string* error);

// Wraps `inner` so that every byte both ways, every format, modem-line change, break, fault
// and note is written to `file` as it happens. Never fails.
std::unique_ptr<Line> make_trace_line(std::unique_ptr<Line> inner, TraceFile file,
                                      TraceClock clock = {});

}  // namespace line
