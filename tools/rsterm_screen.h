// How rsterm shows the session on the console: received bytes as they are (line ends mapped as
// asked) or in hex, a time at the start of each line, a new line after a silence, local echo,
// and the session log.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/rsterm_options.h"

namespace rsterm {

class Screen {
 public:
  // `gap_ms` 0: no line is started for a silence.
  Screen(const Maps& maps, bool hex, bool timestamps, TimestampFormat format, uint32_t gap_ms);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // One byte from the line: written to the log unchanged (after a time at a line's start
  // while timestamps are on), shown as the view says.
  void received(uint8_t byte);
  // One byte typed and sent, shown for local echo (Enter as a new line); not logged.
  void typed(uint8_t byte);

  bool toggle_hex() { return new_line(), hex_ = !hex_; }
  bool toggle_timestamps() { return timestamps_ = !timestamps_; }
  bool hex() const { return hex_; }
  bool timestamps() const { return timestamps_; }
  // True when the next byte shown starts a line, so a message can begin cleanly.
  bool at_line_start() const { return at_line_start_; }
  // Ends the line shown, when one is open.
  void new_line();
  // The cursor is at a line start already (a message ended one on standard error).
  void mark_line_start() {
    at_line_start_ = true;
    hex_column_ = 0;
  }

  // Starts the log in `path` (created or truncated); false and `error` naming the file when
  // it cannot be opened. stop_log closes it; both leave the view unchanged.
  bool start_log(const std::string& path, std::string* error);
  void stop_log();
  bool logging() const { return log_ != nullptr; }
  const std::string& log_path() const { return log_path_; }

 private:
  void put(uint8_t byte);
  void put_text(const std::string& text);
  void put_hex(uint8_t byte);
  void line_start();
  void log_byte(uint8_t byte);

  using Clock = std::chrono::steady_clock;

  // The time of a line's start as the format says; `last` is the one before (for delta).
  std::string stamp(std::chrono::system_clock::time_point* last) const;

  Maps maps_;
  std::chrono::milliseconds gap_;
  Clock::time_point last_received_{};
  bool received_any_ = false;
  bool hex_;
  bool timestamps_;
  TimestampFormat format_;
  std::chrono::system_clock::time_point last_shown_stamp_;
  std::chrono::system_clock::time_point last_logged_stamp_;
  bool log_at_line_start_ = true;
  bool at_line_start_ = true;
  int hex_column_ = 0;
  std::FILE* log_ = nullptr;
  std::string log_path_;
};

// The log name the menu uses when none was given: rsterm-YYYYmmdd-HHMMSS.log.
std::string default_log_path();

}  // namespace rsterm
