// The 8250 UART of the IBM-type serial ports: divisor latch behind DLAB, line and modem
// control, line and modem status with their read-to-clear bits, the interrupt identification
// and the OUT2-gated interrupt output. The machine moves wire bytes in and sends THR bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/line/line.h"
#include "platform/pc/serial_controller.h"

namespace pc {

// Register offsets from the port's base.
constexpr uint8_t UART_RBR = 0;  // read, DLAB 0: receive buffer
constexpr uint8_t UART_THR = 0;  // write, DLAB 0: transmit holding
constexpr uint8_t UART_DLL = 0;  // DLAB 1: divisor latch low byte
constexpr uint8_t UART_IER = 1;  // DLAB 0: interrupt enable
constexpr uint8_t UART_DLM = 1;  // DLAB 1: divisor latch high byte
constexpr uint8_t UART_IIR = 2;  // read: interrupt identification
constexpr uint8_t UART_LCR = 3;  // line control
constexpr uint8_t UART_MCR = 4;  // modem control
constexpr uint8_t UART_LSR = 5;  // line status
constexpr uint8_t UART_MSR = 6;  // modem status
constexpr uint8_t UART_SCR = 7;  // scratch

constexpr uint8_t IER_RDI = 0x01;   // interrupt on received data
constexpr uint8_t IER_THRI = 0x02;  // interrupt on transmit holding register empty
constexpr uint8_t IER_RLSI = 0x04;  // interrupt on a receive line error
constexpr uint8_t IER_MSI = 0x08;   // interrupt on a modem status change

constexpr uint8_t IIR_NO_INT = 0x01;  // no interrupt pending
constexpr uint8_t IIR_MSI = 0x00;     // modem status change
constexpr uint8_t IIR_THRI = 0x02;    // transmit holding register empty
constexpr uint8_t IIR_RDI = 0x04;     // received data available
constexpr uint8_t IIR_RLSI = 0x06;    // receive line error

constexpr uint8_t LCR_WLEN = 0x03;   // word length: 0 = 5 .. 3 = 8 bits
constexpr uint8_t LCR_STOP = 0x04;   // 2 stop bits (1.5 with 5-bit words)
constexpr uint8_t LCR_PARITY = 0x08; // parity enable
constexpr uint8_t LCR_EPAR = 0x10;   // even parity
constexpr uint8_t LCR_SBC = 0x40;    // set break
constexpr uint8_t LCR_DLAB = 0x80;   // divisor latch access

constexpr uint8_t MCR_DTR = 0x01;   // data terminal ready output
constexpr uint8_t MCR_RTS = 0x02;   // request to send output
constexpr uint8_t MCR_OUT2 = 0x08;  // gates the interrupt output onto the IRQ line

constexpr uint8_t LSR_DR = 0x01;    // data ready
constexpr uint8_t LSR_OE = 0x02;    // overrun error (cleared on read)
constexpr uint8_t LSR_PE = 0x04;    // parity error (cleared on read)
constexpr uint8_t LSR_FE = 0x08;    // framing error (cleared on read)
constexpr uint8_t LSR_THRE = 0x20;  // transmit holding register empty
constexpr uint8_t LSR_TEMT = 0x40;  // transmitter empty

constexpr uint8_t MSR_DCTS = 0x01;  // CTS changed (cleared on read)
constexpr uint8_t MSR_DDSR = 0x02;  // DSR changed (cleared on read)
constexpr uint8_t MSR_TERI = 0x04;  // RI went off (cleared on read)
constexpr uint8_t MSR_DDCD = 0x08;  // CD changed (cleared on read)
constexpr uint8_t MSR_CTS = 0x10;   // clear to send
constexpr uint8_t MSR_DSR = 0x20;   // data set ready
constexpr uint8_t MSR_RI = 0x40;    // ring indicator
constexpr uint8_t MSR_DCD = 0x80;   // carrier detect

// The UART's input clock divided by 16 (1.8432 MHz): baud = kUartBaudClock / divisor.
constexpr uint32_t kUartBaudClock = 115200;

class Uart8250 final : public SerialController {
 public:
  // What a register write did, for the machine's wiring.
  enum Change : uint8_t {
    kNoChange = 0,
    kLineSetup = 0x01,     // LCR or the divisor latch was written: this chip is programmed
    kModemControl = 0x02,  // MCR written
  };

  // Register read at `offset`, with its side effects (RBR clears DR; LSR clears errors; MSR
  // clears deltas; an IIR read reporting THRE clears that interrupt).
  uint8_t read(uint8_t offset);
  // Register write; returns Change bits. A THR write sets `*wire_byte` (masked to the word
  // length) and returns with `*sent` true.
  uint8_t write(uint8_t offset, uint8_t value, uint8_t* wire_byte, bool* sent);

  // While the wire has not taken the last THR byte: THRE and TEMT clear, no THRE interrupt.
  // Clearing it empties the holding register (THRE interrupt when enabled).
  void set_transmitter_busy(bool busy) override;
  bool can_receive() const { return !(lsr_ & LSR_DR); }
  // A byte from the wire into RBR with its errors; overwrites a waiting byte with OE set.
  void receive(uint8_t byte, uint8_t errors) override;
  // The modem inputs as they stand; a change sets the delta bits.
  void set_modem_inputs(line::ModemInputs inputs) override;

  // The interrupt output as it reaches the IRQ line (gated by OUT2).
  bool irq() const { return (mcr_ & MCR_OUT2) && interrupt_id() != IIR_NO_INT; }
  // The programmed frame; none while DLAB is set (a setup in progress) or the divisor is 0.
  std::optional<line::Format> format() const;
  line::ModemOutputs outputs() const;
  bool break_on() const { return lcr_ & LCR_SBC; }

 private:
  uint8_t interrupt_id() const;
  uint8_t data_mask() const { return static_cast<uint8_t>((1u << (5 + (lcr_ & LCR_WLEN))) - 1); }

  uint16_t divisor_ = 12;  // 9600 baud, as a BIOS leaves it
  uint8_t rbr_ = 0;
  uint8_t ier_ = 0;
  uint8_t lcr_ = 0x03;
  uint8_t mcr_ = 0;
  uint8_t lsr_ = LSR_THRE | LSR_TEMT;
  uint8_t msr_ = 0;
  uint8_t scr_ = 0;
  bool thre_pending_ = false;
};

}  // namespace pc
