// Notes: what a line has to say beyond bytes and modem lines (a network serial server that
// refused or never answered a request). The trace line asks its inner line for them and
// writes them among its events.
#pragma once

#include <string_view>

namespace line {

// Takes notes from any thread; each call is one whole note.
class NoteSink {
 public:
  virtual ~NoteSink() = default;
  virtual void note(std::string_view text) = 0;
};

// A line that makes notes. Notes made before a sink is set are kept (a few) and handed to
// the first sink; nullptr stops the notes. The sink must outlive its setting.
class NoteSource {
 public:
  virtual ~NoteSource() = default;
  virtual void set_note_sink(NoteSink* sink) = 0;
};

}  // namespace line
