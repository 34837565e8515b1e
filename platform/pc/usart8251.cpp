// The 8251A model. After a reset the chip expects a mode byte; a synchronous mode byte is
// followed by one or two sync characters, which is why writing three zeros before the reset
// command brings the chip to a known state from wherever it was.
#include "platform/pc/usart8251.h"

namespace pc {
namespace {

constexpr uint8_t MODE_FACTOR = 0x03;   // 00 synchronous; 01 x1, 10 x16, 11 x64 clock
constexpr uint8_t MODE_LENGTH = 0x0C;   // character length: 00 = 5 .. 11 = 8 bits
constexpr uint8_t MODE_PEN = 0x10;      // parity enable
constexpr uint8_t MODE_EP = 0x20;       // even parity (with PEN)
constexpr uint8_t MODE_STOP = 0xC0;     // 01 = 1, 10 = 1.5, 11 = 2 stop bits
constexpr uint8_t MODE_SCS = 0x80;      // synchronous mode: single sync character

}  // namespace

uint8_t Usart8251::write_control(uint8_t value) {
  const uint8_t change = take_control(value);
  receiving_ = state_ == State::kCommand && (command_ & CMD_RXE);
  return change;
}

uint8_t Usart8251::take_control(uint8_t value) {
  switch (state_) {
    case State::kMode:
      mode_ = value;
      if ((value & MODE_FACTOR) == 0) {
        async_mode_ = false;
        state_ = (value & MODE_SCS) ? State::kSync2 : State::kSync1;
        return kNoChange;
      }
      async_mode_ = true;
      state_ = State::kCommand;
      return kAsyncModeSet;
    case State::kSync1:
      state_ = State::kSync2;
      return kNoChange;
    case State::kSync2:
      state_ = State::kCommand;
      return kNoChange;
    case State::kCommand:
      break;
  }
  if (value & CMD_IR) {
    state_ = State::kMode;
    command_ = 0;
    errors_ = 0;
    holding_ = false;
    return kCommandSet;
  }
  if (value & CMD_ER) errors_ = 0;
  command_ = value;
  return kCommandSet;
}

bool Usart8251::write_data(uint8_t value, uint8_t* wire_byte) {
  if (state_ != State::kCommand || !(command_ & CMD_TXEN)) return false;
  *wire_byte = value & data_mask();
  return true;
}

uint8_t Usart8251::read_status(bool dsr) const {
  uint8_t status = (tx_busy_ ? 0 : ST_TXRDY | ST_TXEMPTY) | errors_;
  if (holding_) status |= ST_RXRDY;
  if (dsr) status |= ST_DSR;
  return status;
}

uint8_t Usart8251::read_data() {
  holding_ = false;
  return data_;
}

void Usart8251::receive(uint8_t byte, uint8_t errors) {
  if (holding_) errors_ |= ST_OE;
  data_ = byte & data_mask();
  if (errors & line::kRxParity) errors_ |= ST_PE;
  if (errors & line::kRxFraming) errors_ |= ST_FE;
  if (errors & line::kRxOverrun) errors_ |= ST_OE;
  holding_ = true;
}

uint8_t Usart8251::data_mask() const {
  const int bits = 5 + ((mode_ & MODE_LENGTH) >> 2);
  return static_cast<uint8_t>((1u << bits) - 1);
}

line::Format Usart8251::frame(uint32_t clock_hz, uint32_t divisor) const {
  static constexpr uint32_t kFactor[] = {1, 1, 16, 64};
  line::Format format;
  format.baud = clock_hz / (divisor ? divisor : 1) / kFactor[mode_ & MODE_FACTOR];
  format.data_bits = static_cast<uint8_t>(5 + ((mode_ & MODE_LENGTH) >> 2));
  format.parity = !(mode_ & MODE_PEN) ? line::Parity::kNone
                  : (mode_ & MODE_EP) ? line::Parity::kEven
                                      : line::Parity::kOdd;
  // Stop field 01/10/11 is 1, 1.5 or 2 bits; 00 is not a valid asynchronous setting and is
  // taken as 1.
  static constexpr uint8_t kStopHalves[] = {2, 2, 3, 4};
  format.stop_halves = kStopHalves[(mode_ & MODE_STOP) >> 6];
  return format;
}

line::ModemOutputs Usart8251::outputs() const {
  return line::ModemOutputs{.rts = (command_ & CMD_RTS) != 0, .dtr = (command_ & CMD_DTR) != 0};
}

}  // namespace pc
