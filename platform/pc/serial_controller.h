// A serial controller as the serial wiring sees it, whichever chip it is (the PC-9801's 8251,
// an IBM port's 8250): a receive register the wire fills, the modem inputs it is shown, and a
// transmitter the wire keeps busy while the line cannot take its byte.
#pragma once

#include <cstdint>

#include "platform/line/line.h"

namespace pc {

class SerialController {
 public:
  // Whether the receiver takes bytes off the wire at all (an 8251 with RxE clear does not).
  bool receiving() const { return receiving_; }
  // A received byte waits in the receive register.
  bool holds_byte() const { return holding_; }
  // A byte from the wire into the receive register with its errors; over a waiting byte it
  // is an overrun, which the chip flags.
  virtual void receive(uint8_t byte, uint8_t errors) = 0;
  // The modem inputs as the wire presents them (a chip that has none of its own ignores it).
  virtual void set_modem_inputs(line::ModemInputs inputs) = 0;
  // While the wire has not taken the last byte written: the transmitter reads busy.
  virtual void set_transmitter_busy(bool busy) = 0;

 protected:
  ~SerialController() = default;

  // Kept by the chip as its registers change: the wiring asks several times a platform call.
  bool receiving_ = true;
  bool holding_ = false;
};

}  // namespace pc
