// The text form of the trace: one event a line, "HH:MM:SS.uuuuuu DIR WORDS", after a head of
// "# line NAME" and "# date YYYY-MM-DD +HHMM". The words are built here for the live trace
// (in place, with no allocation: the CPU thread writes them) and for the encoder; the reader
// turns the lines back into events one at a time, for rstrace and the replay alike.
//
//   # line sim
//   # date 2026-12-24 +0100
//   13:52:24.120001 RX CTS=1 DSR=1 CD=1 RI=0          (the modem inputs found on attaching)
//   13:52:24.123456 TX 47  'G'
//   13:52:24.125012 RX 06  ACK
//   13:52:24.125100 RX 41  'A' parity
//   13:52:24.130000 TX RTS=1 DTR=1
//   13:52:24.130002 TX break on (unsupported)
//   13:52:24.131000 RX fault: corrupt 0x41->0x43     (from a line under conditions)
//   13:52:24.431002 -- rfc2217: SET-CONTROL DTR-ON not acknowledged within 300 ms
//   13:52:25.000100 -- lost: connection closed by the server
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/trace/encoder.h"
#include "platform/trace/event.h"

namespace trace {

// One line of the text trace, built in place; what does not fit is cut.
class TextLine {
 public:
  static constexpr std::size_t kCapacity = 192;

  void put(char c) {
    if (size_ < kCapacity) text_[size_++] = c;
  }
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  void put(const char* s) { put(std::string_view(s)); }
  void digits(long value, int width);
  void hex(uint8_t byte);
  void flag(const char* name, bool on);

  // "HH:MM:SS.uuuuuu DIR " of `time_us` in the local time `utc_offset_s` from UTC.
  void stamp(int64_t time_us, long utc_offset_s, Direction direction);
  // The words of a byte, a format, the modem outputs or inputs, a break; the words of a
  // fault or a note are their own text.
  void byte_words(uint8_t byte, uint8_t errors);
  void format_words(const line::Format& format);
  void outputs_words(line::ModemOutputs outputs);
  void inputs_words(line::ModemInputs inputs);
  void break_words(bool on);

  std::string_view view() const { return {text_, size_}; }
  const char* data() const { return text_; }
  std::size_t size() const { return size_; }

 private:
  char text_[kCapacity];
  std::size_t size_ = 0;
};

const char* direction_name(Direction direction);

// The text trace's head for `line_name`, opened at `start_us`; `utc_offset_s` is set to the
// local time's offset then, which the stamps use.
std::string text_head(std::string_view line_name, int64_t start_us, long* utc_offset_s);

// The text form as an encoder beside pcapng and VCD: the head, then one line an event (a
// byte's words from its value, every other event's from its text).
std::unique_ptr<Encoder> make_text_encoder();

// An event read back, with its words (`event.text` points into `words` until the next read)
// and the line of the file it came from (from 1).
struct TextEvent {
  Event event;
  std::string words;
  int64_t line = 0;
};

// Reads a text trace from a descriptor an event at a time, holding one line. The head's
// lines (and comments, blank lines) are taken on the way.
class TextReader {
 public:
  // A line longer than this is no line of a trace.
  static constexpr std::size_t kLongestLine = 4096;

  enum class Result { kEvent, kEnd, kError };

  // `name` names the input in errors; the descriptor stays the caller's. `already_read`: the
  // input's first bytes, read by a caller that looked at them to tell the form (with fd -1,
  // the whole input). `longest_line`: for a reader of another form in the same file (a
  // umockdev script's line holds a whole block).
  TextReader(int fd, std::string name, std::string already_read = {},
             std::size_t longest_line = kLongestLine);

  // The next event. kError: `error()` says "NAME:LINE: REASON" with the line quoted (its
  // bytes that are not printable escaped), or "NAME: cannot read: REASON".
  Result next(TextEvent* out);

  // The next raw line, its end taken off, for a reader of another form in the same file;
  // false at the end or on a read error (error() then says so). A line longer than the
  // longest is given cut there, line_cut() then true.
  bool next_line(std::string_view* line);
  bool line_cut() const { return cut_; }
  int64_t line_number() const { return line_number_; }

  // One line of the trace into `out`; false with `why` ("not a trace event", "not a date")
  // when it is neither an event nor a line of the head. `*is_event` false for the head,
  // comments and blank lines.
  bool take_line(std::string_view line, TextEvent* out, bool* is_event, std::string* why);

  const std::string& line_name() const { return line_name_; }
  // Local midnight of the trace's first day since the epoch (0 without a date line).
  int64_t midnight_us() const { return midnight_us_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  bool fill();

  int fd_;
  std::string name_;
  std::size_t longest_line_;
  bool cut_ = false;
  std::string buffer_;
  std::size_t start_ = 0;
  bool at_end_ = false;
  bool skipping_ = false;  // the rest of a line too long to be one
  int64_t line_number_ = 0;
  std::string line_;
  std::string line_name_;
  int64_t midnight_us_ = 0;
  int64_t day_us_ = 0;
  int64_t last_us_ = -1;
  std::string error_;
};

// The event that the words after the direction say (`event->direction` set already): its
// kind and values; false when they say none. Also the words of a capture's comments.
bool parse_words(std::string_view words, Event* event);

// `bytes` as they may stand in a message: what is not printable as "\xNN", so that outside
// bytes (a terminal's control sequences) never reach the terminal raw.
std::string printable(std::string_view bytes);

}  // namespace trace
