// rsterm's outgoing bytes: keys through Enter and the line-end mappings, a script's bytes as
// they are, queued and fed to the driver's transmit ring in steps short enough that what the
// line brings is taken between them, and paced on the interval timer when asked.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "tools/rsterm_options.h"

namespace rsterm {

// The modem inputs and the XOFF hold as rsterm shows them; RI is not reported on the PC-9801.
struct ModemLines {
  bool cts, dsr, cd, ri, ri_known, held;
};
ModemLines read_modem_lines(int16_t machine);

class Outgoing {
 public:
  explicit Outgoing(const Options& options);

  // The port's settings (rate and family), which set the size of a sending step.
  void set_settings(const AppSettings& settings);
  // A key typed (CR as --enter says), mapped as --map says.
  void key(uint8_t key);
  // Bytes as they are.
  void bytes(const std::string& bytes);
  // One pass: a step of what waits into the ring and out on the line, where the far end
  // allows it; paced, at most one byte, after the delay of the one before.
  void pump();
  // The delay in progress is given up (the interval timer is wanted for something else).
  void stop_pacing() { pacing_ = false; }
  // Sends what is in the ring now, where the far end allows it.
  void send_ring();

  // Bytes queued or in the ring, or the delay after the last one runs.
  bool sending() const;
  // Bytes not yet sent: queued and in the ring.
  uint32_t waiting() const;
  // Bytes that have left the ring.
  uint32_t sent() const;
  // Bytes put into the ring per pass: about 20 ms of the line's time.
  uint32_t step() const { return step_; }
  // So much waits that no more keys are read for now.
  bool full() const { return queue_.size() >= kLimit; }

 private:
  // Bytes waiting before no more keys are read (pasted text under a delay).
  static constexpr size_t kLimit = 4096;

  void mapped(uint8_t byte);
  bool held() const;
  void put(uint8_t byte);
  bool paced() const { return char_delay_ms_ != 0 || line_delay_ms_ != 0; }

  const Enter enter_;
  const Maps maps_;
  const uint32_t char_delay_ms_;
  const uint32_t line_delay_ms_;
  int16_t machine_ = 0;
  uint32_t step_ = 1;  // bytes put into the ring per pass
  std::deque<uint8_t> queue_;
  bool pacing_ = false;  // the interval timer runs the delay after a byte sent
  uint32_t queued_ = 0;  // bytes put into the ring
};

// Milliseconds as a count of the interval timer (10 ms units), rounded up.
uint16_t timer_units(uint32_t ms);

}  // namespace rsterm
