// rsterm's outgoing part. rs_flush sends by polling until the ring is empty, taking receive
// interrupts all the while but not the session's turn: a step of about 20 ms of the line's
// time at a time keeps the receive ring read while a long text goes out.
#include "tools/rsterm_outgoing.h"

#include <cstdlib>

#include "cli/settings_text.h"
#include "serial/serial.h"

namespace rsterm {
namespace {

constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';
constexpr uint32_t kMsPerTimerUnit = 10;
constexpr uint32_t kMostTimerUnits = 0xFFFF;
// A byte on the line takes about ten bit times; a step lasts about 1/kStepsPerSecond s.
constexpr uint32_t kBitsPerByte = 10;
constexpr uint32_t kStepsPerSecond = 50;

}  // namespace

uint16_t timer_units(uint32_t ms) {
  const uint32_t units = (ms + kMsPerTimerUnit - 1) / kMsPerTimerUnit;
  return static_cast<uint16_t>(units < kMostTimerUnits ? units : kMostTimerUnits);
}

ModemLines read_modem_lines(int16_t machine) {
  const uint16_t s = rs_line_status();
  if (rs_is_ibm(machine)) {
    return {(s & RS_LSIBM_CTS) != 0, (s & RS_LSIBM_DSR) != 0, (s & RS_LSIBM_CD) != 0,
            (s & RS_LSIBM_RI) != 0,  true, (s & RS_LSIBM_MAY_SEND) == 0};
  }
  return {(s & RS_LS98_CS) != 0, (s & RS_LS98_DSR) != 0, (s & RS_LS98_CD) != 0, false, false,
          (s & RS_LS98_HELD) != 0};
}

Outgoing::Outgoing(const Options& options)
    : enter_(options.enter),
      maps_(options.maps),
      char_delay_ms_(options.char_delay_ms),
      line_delay_ms_(options.line_delay_ms) {
  set_settings(options.settings);
}

void Outgoing::set_settings(const AppSettings& settings) {
  machine_ = settings.machine;
  const uint32_t rate = static_cast<uint32_t>(std::atoi(cli_baud_text(settings.baud)));
  const uint32_t step = rate / kBitsPerByte / kStepsPerSecond;
  step_ = step == 0 ? 1 : step;
}

void Outgoing::mapped(uint8_t byte) {
  if (byte == kCr && maps_.ocrnl) {
    queue_.push_back(kLf);
  } else if (byte == kLf && maps_.onlcrnl) {
    queue_.push_back(kCr);
    queue_.push_back(kLf);
  } else {
    queue_.push_back(byte);
  }
}

void Outgoing::key(uint8_t key) {
  if (key != kCr) {
    mapped(key);
    return;
  }
  if (enter_ != Enter::kLf) mapped(kCr);
  if (enter_ != Enter::kCr) mapped(kLf);
}

void Outgoing::bytes(const std::string& bytes) {
  for (char byte : bytes) queue_.push_back(static_cast<uint8_t>(byte));
}

bool Outgoing::held() const {
  const ModemLines lines = read_modem_lines(machine_);
  return lines.held || !lines.cts;
}

// The drain waits without end for clear-to-send, so it is entered only while CTS is on:
// keys and the menu stay live while the far end holds the line.
void Outgoing::send_ring() {
  if (ring_count(&rs_port.tx) == 0 || held()) return;
  rs_flush();
}

void Outgoing::put(uint8_t byte) {
  if (rs_putc(byte)) ++queued_;
}

// Paced, one byte at a time: it is sent, then the interval timer runs the delay (the line
// delay too after a line end: LF, or CR not followed by LF) before the next.
void Outgoing::pump() {
  if (!paced()) {
    for (uint32_t n = 0; n < step_ && !queue_.empty() &&
                         ring_count(&rs_port.tx) + 1u < rs_port.tx.size;
         ++n) {
      put(queue_.front());
      queue_.pop_front();
    }
    send_ring();
    return;
  }
  if (pacing_) {
    if (rs_timer_expired() == 0) return;
    pacing_ = false;
  }
  if (ring_count(&rs_port.tx) != 0 || queue_.empty()) {
    send_ring();
    return;
  }
  const uint8_t byte = queue_.front();
  queue_.pop_front();
  put(byte);
  send_ring();
  const bool line_end = byte == kLf || (byte == kCr && (queue_.empty() || queue_.front() != kLf));
  const uint32_t ms = char_delay_ms_ + (line_end ? line_delay_ms_ : 0);
  if (ms != 0) {
    rs_timer_start(timer_units(ms));
    pacing_ = true;
  }
}

bool Outgoing::sending() const { return !queue_.empty() || ring_count(&rs_port.tx) != 0 || pacing_; }

uint32_t Outgoing::waiting() const {
  return ring_count(&rs_port.tx) + static_cast<uint32_t>(queue_.size());
}

uint32_t Outgoing::sent() const { return queued_ - ring_count(&rs_port.tx); }

}  // namespace rsterm
