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

std::string local_time(const char* format, bool millis) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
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

Screen::Screen(const Maps& maps, bool hex, bool timestamps, uint32_t gap_ms)
    : maps_(maps), gap_(gap_ms), hex_(hex), timestamps_(timestamps) {}

Screen::~Screen() { stop_log(); }

void Screen::put(uint8_t byte) { console_put_byte(byte); }

void Screen::put_text(const std::string& text) {
  for (char c : text) put(static_cast<uint8_t>(c));
}

void Screen::line_start() {
  if (at_line_start_ && timestamps_) put_text("[" + local_time("%H:%M:%S", true) + "] ");
  at_line_start_ = false;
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
  if (log_ != nullptr) std::fputc(byte, log_);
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
