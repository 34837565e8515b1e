// The 8250 model. The transmitter hands every THR byte to the wire at once, so THRE and TEMT
// read set unless the wire has not taken the byte yet; loopback mode (MCR bit 4) is not
// modelled.
#include "platform/pc/uart8250.h"

namespace pc {
namespace {
// The bits an LSR read clears; while one is set, it also keeps the line status interrupt asserted.
constexpr uint8_t LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE;
constexpr uint8_t MSR_DELTAS = MSR_DCTS | MSR_DDSR | MSR_TERI | MSR_DDCD;
}  // namespace

uint8_t Uart8250::read(uint8_t offset) {
  const bool dlab = lcr_ & LCR_DLAB;
  switch (offset & 7) {
    case UART_RBR:
      if (dlab) return static_cast<uint8_t>(divisor_);
      // Only data ready is cleared here; error bits stay until the LSR is read.
      lsr_ &= static_cast<uint8_t>(~LSR_DR);
      holding_ = false;
      return rbr_;
    case UART_IER:
      return dlab ? static_cast<uint8_t>(divisor_ >> 8) : ier_;
    case UART_IIR: {
      const uint8_t id = interrupt_id();
      // Reading IIR acknowledges the transmitter interrupt only when that is the source reported.
      // If a higher one masks it, it stays pending for a later read.
      if (id == IIR_THRI) thre_pending_ = false;
      return id;
    }
    case UART_LCR:
      return lcr_;
    case UART_MCR:
      return mcr_;
    case UART_LSR: {
      const uint8_t value = lsr_;
      lsr_ &= static_cast<uint8_t>(~LSR_ERRORS);
      return value;
    }
    case UART_MSR: {
      const uint8_t value = msr_;
      msr_ &= static_cast<uint8_t>(~MSR_DELTAS);
      return value;
    }
    default:
      return scr_;
  }
}

void Uart8250::set_transmitter_busy(bool busy) {
  if (busy) {
    lsr_ &= static_cast<uint8_t>(~(LSR_THRE | LSR_TEMT));
    thre_pending_ = false;
  } else if (!(lsr_ & LSR_THRE)) {
    // Reached only on the change from busy to idle, so a repeated idle call raises no second
    // interrupt.
    lsr_ |= LSR_THRE | LSR_TEMT;
    thre_pending_ = ier_ & IER_THRI;
  }
}

uint8_t Uart8250::write(uint8_t offset, uint8_t value, uint8_t* wire_byte, bool* sent) {
  *sent = false;
  const bool dlab = lcr_ & LCR_DLAB;
  switch (offset & 7) {
    case UART_THR:
      if (dlab) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
        return kLineSetup;
      }
      *wire_byte = value & data_mask();
      *sent = true;
      // THRE does not drop on a write, so the next interrupt is due at once;
      // set_transmitter_busy(true) withdraws it if the byte has to wait.
      thre_pending_ = ier_ & IER_THRI;
      return kNoChange;
    case UART_IER:
      if (dlab) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
        return kLineSetup;
      }
      // Turning the enable on raises the interrupt without a byte having been sent; writing it
      // again while on does not.
      if ((value & IER_THRI) && !(ier_ & IER_THRI)) thre_pending_ = true;
      ier_ = value & 0x0F;
      return kNoChange;
    case UART_LCR:
      lcr_ = value;
      return kLineSetup;
    case UART_MCR:
      mcr_ = value & 0x1F;
      return kModemControl;
    case UART_SCR:
      scr_ = value;
      return kNoChange;
    default:  // IIR and the status registers are read-only
      return kNoChange;
  }
}

void Uart8250::receive(uint8_t byte, uint8_t errors) {
  // An unread byte is overwritten by the new one, and the overrun bit records the loss.
  if (lsr_ & LSR_DR) lsr_ |= LSR_OE;
  rbr_ = byte & data_mask();
  if (errors & line::kRxParity) lsr_ |= LSR_PE;
  if (errors & line::kRxFraming) lsr_ |= LSR_FE;
  if (errors & line::kRxOverrun) lsr_ |= LSR_OE;
  lsr_ |= LSR_DR;
  holding_ = true;
}

void Uart8250::set_modem_inputs(line::ModemInputs inputs) {
  const uint8_t before = msr_;
  uint8_t now = 0;
  if (inputs.cts) now |= MSR_CTS;
  if (inputs.dsr) now |= MSR_DSR;
  if (inputs.ri) now |= MSR_RI;
  if (inputs.cd) now |= MSR_DCD;
  // Changes add up until the MSR is read: CTS going on and off again between two reads leaves
  // MSR_DCTS set with MSR_CTS clear.
  uint8_t deltas = before & MSR_DELTAS;
  if ((before ^ now) & MSR_CTS) deltas |= MSR_DCTS;
  if ((before ^ now) & MSR_DSR) deltas |= MSR_DDSR;
  // Ring counts only when it ends, unlike the other three inputs, which count both ways.
  if ((before & MSR_RI) && !(now & MSR_RI)) deltas |= MSR_TERI;
  if ((before ^ now) & MSR_DCD) deltas |= MSR_DDCD;
  msr_ = now | deltas;
}

// The order of the tests is the priority: errors, received data, transmitter, modem status.
uint8_t Uart8250::interrupt_id() const {
  if ((ier_ & IER_RLSI) && (lsr_ & LSR_ERRORS)) return IIR_RLSI;
  if ((ier_ & IER_RDI) && (lsr_ & LSR_DR)) return IIR_RDI;
  if ((ier_ & IER_THRI) && thre_pending_) return IIR_THRI;
  if ((ier_ & IER_MSI) && (msr_ & MSR_DELTAS)) return IIR_MSI;
  return IIR_NO_INT;
}

std::optional<line::Format> Uart8250::format() const {
  // No format while the divisor latch is open, when only half may be written, and none for a zero
  // divisor, which could not be divided by.
  if ((lcr_ & LCR_DLAB) || divisor_ == 0) return std::nullopt;
  line::Format format;
  format.baud = kUartBaudClock / divisor_;
  format.data_bits = static_cast<uint8_t>(5 + (lcr_ & LCR_WLEN));
  format.parity = !(lcr_ & LCR_PARITY) ? line::Parity::kNone
                  : (lcr_ & LCR_EPAR)  ? line::Parity::kEven
                                       : line::Parity::kOdd;
  // Counted in half bits: 2 is one stop bit, 3 is one and a half (5 data bits only), 4 is two.
  format.stop_halves = !(lcr_ & LCR_STOP) ? 2 : (format.data_bits == 5 ? 3 : 4);
  return format;
}

line::ModemOutputs Uart8250::outputs() const {
  return line::ModemOutputs{.rts = (mcr_ & MCR_RTS) != 0, .dtr = (mcr_ & MCR_DTR) != 0};
}

}  // namespace pc
