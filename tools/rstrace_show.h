// rstrace's views of a trace on standard output: the timeline (bursts per direction, with
// hex and text, and each other event as a row of its own), with what it recognises of this
// library's protocols, and the summary.
#pragma once

#include <cstdint>
#include <ostream>

#include <string>

#include "platform/trace/event.h"
#include "tools/rstrace_decode.h"

namespace rstrace {

struct TimelineOptions {
  int64_t gap_us = 10'000;  // a silence longer than this starts a new row
  bool hex = true;
  bool text = true;
  bool decode = false;
  int64_t from_us = INT64_MIN;  // bounds on the time of day, microseconds since midnight
  int64_t to_us = INT64_MAX;
};

// The timeline, shown as the events come: of a burst only its last row is held (and with
// --decode, what the decoder holds).
class Timeline {
 public:
  Timeline(const TimelineOptions& options, std::ostream& out) : options_(options), out_(out) {}
  // `event` of a trace whose first day began at `midnight_us`.
  void add(const trace::Event& event, int64_t midnight_us);
  // Shows the burst still open.
  void finish() { close(); }

 private:
  void close();
  void show_rows(bool all);

  const TimelineOptions& options_;
  std::ostream& out_;
  int64_t midnight_us_ = 0;
  bool open_ = false;
  trace::Direction direction_ = trace::Direction::kTx;
  int64_t start_us_ = 0;
  int64_t last_us_ = 0;
  std::string bytes_;  // the open burst's bytes not yet shown: its last row
  bool first_row_shown_ = false;
  Decoder decoder_;
};

// Bytes each way, time span, modem-line changes, receive errors, faults, breaks and notes,
// counted as the events come.
class Summary {
 public:
  void add(const trace::Event& event);
  void print(const std::string& line_name, int64_t midnight_us, std::ostream& out) const;

 private:
  uint64_t tx_ = 0, rx_ = 0, changes_ = 0, errors_ = 0, faults_ = 0, breaks_ = 0, notes_ = 0;
  bool inputs_seen_ = false;
  bool any_ = false;
  int64_t first_us_ = 0;
  int64_t last_us_ = 0;
};

}  // namespace rstrace
