// rstrace --decode: what the timeline names in each burst, fed a byte at a time. It knows the
// library's command lines (echo, answer, prompt), the file transfer's frames (SOH, number,
// its complement, count, its complement, 128 data bytes, checksum) and the single control
// characters of the transfer and the message link. It holds a frame being read, the lines
// being gathered (up to kLongestLine each) and the open burst's notes (beyond kNotesInMemory
// in a temporary file), never the burst.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "platform/trace/event.h"

namespace rstrace {

class Decoder {
 public:
  static constexpr std::size_t kLongestLine = 64 * 1024;
  static constexpr std::size_t kNotesInMemory = 1 << 20;

  // A burst of `direction` begins.
  void begin(trace::Direction direction);
  void add(uint8_t byte);
  // The burst ends: its notes, a row each, to `out`.
  void end(std::ostream& out);

 private:
  // A line gathered over bursts, its bytes beyond kLongestLine counted, not kept.
  struct Gathered {
    std::string bytes;
    uint64_t beyond = 0;
    void add(uint8_t byte);
    void clear() {
      bytes.clear();
      beyond = 0;
    }
    bool empty() const { return bytes.empty() && beyond == 0; }
    bool operator==(const Gathered& other) const {
      return bytes == other.bytes && beyond == other.beyond;
    }
    std::string quoted() const;
  };

  void note(const std::string& text);
  void frame_done();
  void text(uint8_t byte);

  // Across bursts: the command line being typed, the command whose echo is awaited, the
  // unit's answer so far, and whether the last burst of a direction ended in ENQ (so the
  // answer to it is named). A paced line echoes byte by byte, so lines are gathered over
  // bursts and named in the burst that completes them.
  Gathered typing_;
  Gathered echo_;
  Gathered answer_;
  bool enq_pending_[2] = {false, false};

  // The open burst.
  int way_ = 0;  // 0 TX, 1 RX
  bool answering_ = false;
  bool first_byte_ = true;
  bool ended_in_enq_ = false;
  std::string frame_;  // a file frame being read, from its SOH
  std::string notes_;
  struct Close {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Close> spilled_;  // the notes beyond kNotesInMemory
};

}  // namespace rstrace
