// rstrace's reader of the text trace (RS232C_TRACE): each line back into the event it says,
// with its time since the epoch (the header's date, else the first day of 1970).
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "platform/trace/event.h"

namespace rstrace {

struct TracedEvent {
  trace::Event event;  // event.text points into `text` once the trace is read
  std::string text;    // the words after the direction
  int line = 0;        // in the trace file, from 1
};

struct Trace {
  std::string line_name;  // from "# line NAME"
  int64_t midnight_us = 0;  // the trace's first day, local midnight, since the epoch
  std::vector<TracedEvent> events;
};

// Reads a whole trace. A line that is not a trace event ends the reading: false, and `error`
// says "NAME:LINE: REASON" with the text of the line.
bool read_trace(std::istream& in, const std::string& name, Trace* trace, std::string* error);

}  // namespace rstrace
