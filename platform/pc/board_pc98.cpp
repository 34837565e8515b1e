// The PC-9801 board's port decode: 8259 at 0x00/0x02, 8251 at 0x30/0x32, 8255 system ports
// at 0x33/0x35/0x37, 8253 at 0x71..0x77.
#include "platform/pc/board_pc98.h"

namespace pc {
namespace {

constexpr uint16_t kPicCommand = 0x00;     // 8259: ICW1, OCW2, OCW3; IRR/ISR read
constexpr uint16_t kPicMask = 0x02;        // 8259: ICW2..4, mask
constexpr uint16_t kUsartData = 0x30;      // 8251 data
constexpr uint16_t kUsartControl = 0x32;   // 8251 mode/command write, status read
constexpr uint16_t kSysPortB = 0x33;       // 8255 port B (input): modem inputs
constexpr uint16_t kSysPortC = 0x35;       // 8255 port C: serial interrupt enables
constexpr uint16_t kSysPortControl = 0x37; // 8255 control: port C bit set/reset
constexpr uint16_t kPitCounter0 = 0x71;    // 8253 counter 0: the timer BIOS's interval
constexpr uint16_t kPitCounter1 = 0x73;    // 8253 counter 1: the beeper
constexpr uint16_t kPitCounter2 = 0x75;    // 8253 counter 2: the USART's baud clock
constexpr uint16_t kPitControl = 0x77;     // 8253 control word

constexpr uint8_t PORTB_CD = 0x20;            // carrier detect, 0 = on
constexpr uint8_t PORTB_CS = 0x40;            // clear to send, 0 = on
constexpr uint8_t PORTB_CI = 0x80;            // ring indicator, 0 = on
constexpr uint8_t PORTC_RXRE = 0x01;          // serial receive interrupt enable
constexpr uint8_t PPI_MODE_SET = 0x80;        // control byte is a mode set (else bit set/reset)
constexpr uint8_t PIT_COUNTER0_MODE0 = 0x30;  // counter 0, LSB then MSB, interrupt on count

constexpr int kIrqSerial = 4;

constexpr uint32_t kPitClock8MhzLine = 1996800;  // (b & 0x70) != 0x10 and bit 7 set
constexpr uint32_t kPitClock5MhzLine = 2457600;  // every other machine

}  // namespace

std::optional<uint8_t> Pc98Board::in(uint16_t port, SerialWiring& wiring) {
  switch (port) {
    case kPicCommand:
      return pic_.read(false);
    case kPicMask:
      return pic_.read(true);
    case kUsartData:
      return usart_.read_data();
    case kUsartControl:
      wiring.status_read(Wire::kUsart);
      return usart_.read_status(wiring.inputs_for(Wire::kUsart).dsr);
    case kSysPortB: {
      wiring.cts_read(Wire::kUsart);
      const line::ModemInputs inputs = wiring.inputs_for(Wire::kUsart);
      return static_cast<uint8_t>((inputs.cd ? 0 : PORTB_CD) | (inputs.cts ? 0 : PORTB_CS) |
                                  (inputs.ri ? 0 : PORTB_CI));
    }
    case kSysPortC:
      return port_c_;
    case kPitCounter0:
    case kPitCounter1:
    case kPitCounter2:
      return 0x00;  // counting itself is not modelled
    default:
      return std::nullopt;
  }
}

bool Pc98Board::out(uint16_t port, uint8_t value, SerialWiring& wiring, Timers& timers) {
  switch (port) {
    case kPicCommand:
      pic_.write(false, value);
      return true;
    case kPicMask:
      pic_.write(true, value);
      return true;
    case kUsartData: {
      uint8_t wire_byte = 0;
      if (usart_.write_data(value, &wire_byte)) wiring.transmit(Wire::kUsart, wire_byte);
      return true;
    }
    case kUsartControl: {
      const uint8_t change = usart_.write_control(value);
      if (change & Usart8251::kAsyncModeSet) {
        wiring.plug(Wire::kUsart, usart_setup());
      } else if (change & Usart8251::kCommandSet) {
        wiring.sync(Wire::kUsart, usart_setup());
      }
      return true;
    }
    case kSysPortC:
      port_c_ = value;
      return true;
    case kSysPortControl:
      if (!(value & PPI_MODE_SET)) {
        const uint8_t bit = static_cast<uint8_t>(1u << ((value >> 1) & 7));
        port_c_ = (value & 1) ? (port_c_ | bit) : (port_c_ & static_cast<uint8_t>(~bit));
      }
      return true;
    case kPitControl:
      if (pit_.write_control(value) == 0) timers.disarm_bios();
      return true;
    case kPitCounter0:
      pit_.write_count(0, value);
      timers.disarm_bios();
      return true;
    case kPitCounter1:
      pit_.write_count(1, value);
      return true;
    case kPitCounter2:
      if (pit_.write_count(2, value)) wiring.sync(Wire::kUsart, usart_setup());
      return true;
    default:
      return false;
  }
}

bool Pc98Board::serial_unmasked() const { return !(pic_.read(true) & (1u << kIrqSerial)); }

void Pc98Board::update_irq_lines() {
  pic_.set_line(kIrqSerial, usart_.rx_ready() && (port_c_ & PORTC_RXRE));
}

void Pc98Board::program_timer_counter() { pit_.write_control(PIT_COUNTER0_MODE0); }

LineSetup Pc98Board::usart_setup() const {
  LineSetup setup;
  if (usart_.async_mode()) setup.format = usart_.frame(pit_clock_hz(), pit_.divisor(2));
  setup.outputs = usart_.outputs();
  setup.break_on = usart_.break_on();
  return setup;
}

uint32_t Pc98Board::pit_clock_hz() const {
  const uint8_t b = clock_byte_;
  return ((b & 0x70) != 0x10 && (b & 0x80)) ? kPitClock8MhzLine : kPitClock5MhzLine;
}

}  // namespace pc
