// The trace's forms and their encoders. An encoder turns events, in time order, into the bytes
// of its file; the live trace and rstrace drive the same encoder, so both write the same file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/trace/event.h"

namespace trace {

enum class Form : uint8_t { kText, kPcapng, kVcd };

// The form a trace setting asks for and the path it names: a prefix "pcapng:", "vcd:" or
// "text:" chooses it (and is taken off the path); otherwise the extension ".pcapng" or
// ".vcd"; anything else is text.
struct FormAndPath {
  Form form;
  std::string path;
};
FormAndPath form_of(std::string_view setting);

class Encoder {
 public:
  virtual ~Encoder() = default;
  // The file's head, for the line named `line_name`, with the first event at `start_us`.
  virtual void begin(std::string_view line_name, int64_t start_us, std::string& out) = 0;
  // Appends what `event` adds to the file. Times never go back: an earlier one is taken as
  // the latest seen.
  virtual void add(const Event& event, std::string& out) = 0;
  // Appends what is due by `now_us` (a burst that has been quiet for longer than a frame, the
  // part of a waveform that lies in the past), so a reader sees it without waiting for the
  // next event.
  virtual void due(int64_t now_us, std::string& out) = 0;
  // When something held back becomes due (microseconds since the epoch), kNothingHeld when
  // nothing is held.
  virtual int64_t due_us() const = 0;
  static constexpr int64_t kNothingHeld = INT64_MAX;
  // Appends what is still held back, a part of at most about kEndPart bytes a call (a long
  // waveform queued behind an unpaced line can run to many megabytes); true once the file is
  // complete.
  virtual bool end(std::string& out) = 0;
  static constexpr std::size_t kEndPart = 1 << 16;
};

std::unique_ptr<Encoder> make_pcapng_encoder();
std::unique_ptr<Encoder> make_vcd_encoder();

// The length of one frame of `format` in microseconds (start, data, parity, stop bits), at
// least 1.
int64_t frame_us(const line::Format& format);

}  // namespace trace
