// rstrace's views of a trace on standard output: the timeline (bursts per direction, with
// hex and text, and each other event as a row of its own), with what it recognises of this
// library's protocols, and the summary.
#pragma once

#include <cstdint>
#include <ostream>

#include "tools/rstrace_reader.h"

namespace rstrace {

struct TimelineOptions {
  int64_t gap_us = 10'000;  // a silence longer than this starts a new row
  bool hex = true;
  bool text = true;
  bool decode = false;
  int64_t from_us = INT64_MIN;  // bounds on the time of day, microseconds since midnight
  int64_t to_us = INT64_MAX;
};

void print_timeline(const Trace& trace, const TimelineOptions& options, std::ostream& out);

// Bytes each way, time span, modem-line changes, receive errors, faults, breaks and notes.
void print_summary(const Trace& trace, std::ostream& out);

}  // namespace rstrace
