// Reading back the pcapng captures the trace writes (link type 250, RTAC serial): each
// record's bytes and the events its comment names, an event at a time, as the text reader
// gives them. A record keeps the time of its first byte only: the bytes after it are placed
// a frame apart (at the format the capture last named), the pace a line gives them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "platform/trace/text.h"

namespace trace {

// The first four bytes of every pcapng file (a section header block's type).
constexpr uint32_t kPcapngMagic = 0x0A0D0D0A;

class PcapngReader {
 public:
  using Result = TextReader::Result;
  // A block longer than this is none the trace writes.
  static constexpr uint32_t kLongestBlock = 1 << 20;

  // `name` names the input in errors; the descriptor stays the caller's. `already_read`: the
  // input's first bytes (with fd -1, the whole input).
  PcapngReader(int fd, std::string name, std::string already_read = {});

  // The next event; kError: error() says "NAME: REASON" (the block's offset in the file).
  Result next(TextEvent* out);

  const std::string& line_name() const { return line_name_; }
  // Local midnight of the first record's day since the epoch.
  int64_t midnight_us() const { return midnight_us_; }
  const std::string& error() const { return error_; }

 private:
  bool read_exactly(std::size_t size, std::string* bytes);
  bool take_block();
  bool take_record(std::string_view body);
  void add_bytes(int64_t time_us, Direction direction, std::string_view bytes,
                 std::string_view comment);
  void add_error_byte(int64_t time_us, uint8_t type, uint8_t byte, std::string_view comment);
  void add_comment_event(int64_t time_us, std::string_view comment);
  bool fail(const std::string& why);

  int fd_;
  std::string name_;
  std::string held_;  // bytes read ahead (the caller's look at the head)
  uint64_t offset_ = 0;
  bool big_endian_ = false;
  bool sectioned_ = false;
  bool dated_ = false;
  std::string line_name_;
  int64_t midnight_us_ = 0;
  line::Format format_{};
  std::deque<TextEvent> ready_;
  std::string error_;
};

}  // namespace trace
