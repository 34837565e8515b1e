// Where rstrace's events come from: a trace file read an event at a time, whatever its form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/trace/text.h"

namespace rstrace {

class Source {
 public:
  using Result = trace::TextReader::Result;
  virtual ~Source() = default;
  // The next event; kError: error() says what and where.
  virtual Result next(trace::TextEvent* out) = 0;
  virtual const std::string& line_name() const = 0;
  // Local midnight of the trace's first day since the epoch.
  virtual int64_t midnight_us() const = 0;
  virtual const std::string& error() const = 0;
};

// The source reading `fd` (the caller's), `name` naming it in errors: the form told from the
// first bytes. nullptr and `error` for a file of another kind, named as what it is.
std::unique_ptr<Source> open_source(int fd, const std::string& name, std::string* error);

}  // namespace rstrace
