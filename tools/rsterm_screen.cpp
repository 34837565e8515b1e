// rsterm's view of the session. Everything shown goes out by direct console output, so it
// keeps its order with what the line sends; the log gets the received bytes as they came.
#include "tools/rsterm_screen.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/host/run_status.h"
#include "platform/platform.h"

namespace rsterm {
namespace {

constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';
constexpr int kHexPerLine = 16;

using SystemClock = std::chrono::system_clock;

std::string local_time(const char* format, bool millis,
                       SystemClock::time_point now = SystemClock::now()) {
  const std::time_t seconds = SystemClock::to_time_t(now);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[64];
  size_t n = std::strftime(text, sizeof text, format, &parts);
  if (millis) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(ms));
  }
  return text;
}

}  // namespace

Screen::Screen(const Maps& maps, bool hex, bool timestamps, TimestampFormat format,
               uint32_t gap_ms)
    : maps_(maps),
      gap_(gap_ms),
      hex_(hex),
      timestamps_(timestamps),
      format_(format),
      last_shown_stamp_(SystemClock::now()),
      last_logged_stamp_(last_shown_stamp_) {}

std::string Screen::stamp(SystemClock::time_point* last) const {
  const SystemClock::time_point now = SystemClock::now();
  const auto ms = [](SystemClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  char text[64];
  switch (format_) {
    case TimestampFormat::kHms:
      return "[" + local_time("%H:%M:%S", true, now) + "] ";
    case TimestampFormat::kIso: {
      const std::time_t seconds = SystemClock::to_time_t(now);
      std::tm parts{};
      localtime_r(&seconds, &parts);
      char zone[8];
      std::strftime(zone, sizeof zone, "%z", &parts);
      return "[" + local_time("%Y-%m-%dT%H:%M:%S", true, now) + zone + "] ";
    }
    case TimestampFormat::kDelta: {
      const long long since = ms(now - *last);
      std::snprintf(text, sizeof text, "[+%lld.%03lld] ", since / 1000, since % 1000);
      break;
    }
    case TimestampFormat::kEpoch: {
      const long long at = ms(now.time_since_epoch());
      std::snprintf(text, sizeof text, "[%lld.%03lld] ", at / 1000, at % 1000);
      break;
    }
  }
  *last = now;
  return text;
}

Screen::~Screen() { stop_log(); }

void Screen::put(uint8_t byte) { console_put_byte(byte); }

void Screen::put_text(const std::string& text) {
  for (char c : text) put(static_cast<uint8_t>(c));
}

void Screen::line_start() {
  if (at_line_start_ && timestamps_) put_text(stamp(&last_shown_stamp_));
  at_line_start_ = false;
}

void Screen::log_byte(uint8_t byte) {
  if (timestamps_ && log_at_line_start_) std::fputs(stamp(&last_logged_stamp_).c_str(), log_);
  std::fputc(byte, log_);
  log_at_line_start_ = byte == kLf;
}

void Screen::new_line() {
  if (at_line_start_) return;
  put(kCr);
  put(kLf);
  at_line_start_ = true;
  hex_column_ = 0;
}

void Screen::put_hex(uint8_t byte) {
  line_start();
  char text[4];
  std::snprintf(text, sizeof text, "%02X ", byte);
  put_text(text);
  if (++hex_column_ == kHexPerLine) new_line();
}

void Screen::received(uint8_t byte) {
  if (log_ != nullptr) log_byte(byte);
  // The silence is measured as bytes are taken, which the session does as they arrive.
  if (gap_.count() > 0 && (hex_ || timestamps_)) {
    const Clock::time_point now = Clock::now();
    if (received_any_ && now - last_received_ >= gap_) new_line();
    last_received_ = now;
    received_any_ = true;
  }
  if (hex_) {
    put_hex(byte);
    return;
  }
  if (byte == kCr && maps_.igncr) return;
  if (byte == kCr && maps_.icrnl) byte = kLf;
  line_start();
  if (byte == kLf && maps_.inlcrnl) put(kCr);
  put(byte);
  if (byte == kLf) at_line_start_ = true;
}

void Screen::typed(uint8_t byte) {
  if (hex_) {
    put_hex(byte);
    return;
  }
  if (byte == kCr) {
    put(kCr);
    put(kLf);
    at_line_start_ = true;
    return;
  }
  line_start();
  put(byte);
  if (byte == kLf) at_line_start_ = true;
}

bool Screen::start_log(const std::string& path, std::string* error) {
  stop_log();
  log_ = std::fopen(path.c_str(), "wb");
  if (log_ == nullptr) {
    *error = "cannot write the log " + path + ": " + std::strerror(errno);
    return false;
  }
  log_path_ = path;
  log_at_line_start_ = true;
  return true;
}

// A log that could not be written is said once it is closed, and the run ends with status 1.
void Screen::stop_log() {
  if (log_ == nullptr) return;
  const bool failed = std::ferror(log_) != 0;
  errno = 0;
  if (std::fclose(log_) != 0 || failed) {
    std::fprintf(stderr, "rsterm: cannot write the log %s: %s\n", log_path_.c_str(),
                 std::strerror(errno != 0 ? errno : EIO));
    host::fail_at_exit();
  }
  log_ = nullptr;
}

std::string default_log_path() { return "rsterm-" + local_time("%Y%m%d-%H%M%S", false) + ".log"; }

}  // namespace rsterm
