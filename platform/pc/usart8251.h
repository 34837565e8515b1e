// The 8251A USART of the PC-9801 serial port: the mode/command state machine after reset,
// the command byte's enables and modem outputs, the status byte, and one receive register.
// The machine moves wire bytes in and sends what the transmitter takes; the baud clock comes
// from the 8253 counter that the machine owns.
#pragma once

#include <cstdint>

#include "platform/line/line.h"
#include "platform/pc/serial_controller.h"

namespace pc {

// Command byte bits (written to the control port once a mode byte has been taken).
constexpr uint8_t CMD_TXEN = 0x01;   // transmitter enable
constexpr uint8_t CMD_DTR = 0x02;    // data terminal ready output
constexpr uint8_t CMD_RXE = 0x04;    // receiver enable
constexpr uint8_t CMD_SBRK = 0x08;   // send break (TxD held low)
constexpr uint8_t CMD_ER = 0x10;     // error reset: clears PE, OE, FE
constexpr uint8_t CMD_RTS = 0x20;    // request to send output
constexpr uint8_t CMD_IR = 0x40;     // internal reset: the next control byte is a mode byte

// Status byte bits (read from the control port).
constexpr uint8_t ST_TXRDY = 0x01;    // transmit buffer empty
constexpr uint8_t ST_RXRDY = 0x02;    // a received byte waits in the data register
constexpr uint8_t ST_TXEMPTY = 0x04;  // transmitter idle
constexpr uint8_t ST_PE = 0x08;       // parity error
constexpr uint8_t ST_OE = 0x10;       // overrun error
constexpr uint8_t ST_FE = 0x20;       // framing error
constexpr uint8_t ST_DSR = 0x80;      // data set ready input asserted

class Usart8251 final : public SerialController {
 public:
  Usart8251() { receiving_ = false; }  // out of reset: a mode byte comes first
  // What a control-port write did, for the machine's wiring.
  enum Change : uint8_t {
    kNoChange = 0,
    kAsyncModeSet = 0x01,  // an asynchronous mode byte was taken: this chip is programmed
    kCommandSet = 0x02,    // a command byte (or internal reset) changed enables or outputs
  };

  // One byte to the control port; returns Change bits.
  uint8_t write_control(uint8_t value);
  // One byte to the data port. When the transmitter is enabled, returns true with the byte
  // masked to the data bits in `wire_byte`; with TxEN clear the byte is not sent.
  bool write_data(uint8_t value, uint8_t* wire_byte);

  uint8_t read_status(bool dsr) const;
  // While the wire has not taken the last data byte: TxRDY and TxEMPTY read clear.
  void set_transmitter_busy(bool busy) override { tx_busy_ = busy; }
  // The data register; clears RxRDY.
  uint8_t read_data();

  bool receiver_enabled() const { return receiving_; }
  bool rx_ready() const { return holding_; }
  // A byte from the wire into the data register, masked to the data bits, with its errors.
  // A byte arriving while RxRDY is still set overwrites it and sets OE, as the chip does.
  void receive(uint8_t byte, uint8_t errors) override;

  // The board reads the modem inputs from the wiring itself (DSR in the status byte, CTS and
  // CD on system port B), so the chip keeps none.
  void set_modem_inputs(line::ModemInputs) override {}

  // The frame the mode byte selects; valid once an asynchronous mode byte was taken. The baud
  // rate is `clock_hz` / `divisor` / the mode's clock factor.
  bool async_mode() const { return async_mode_; }
  line::Format frame(uint32_t clock_hz, uint32_t divisor) const;
  line::ModemOutputs outputs() const;
  bool break_on() const { return command_ & CMD_SBRK; }

 private:
  enum class State : uint8_t { kMode, kSync1, kSync2, kCommand };
  uint8_t data_mask() const;
  uint8_t take_control(uint8_t value);

  State state_ = State::kMode;  // a chip out of hardware reset expects a mode byte
  uint8_t mode_ = 0;
  bool async_mode_ = false;
  uint8_t command_ = 0;
  uint8_t errors_ = 0;  // ST_PE | ST_OE | ST_FE
  uint8_t data_ = 0;
  bool tx_busy_ = false;
};

}  // namespace pc
