// The driver tests' fixture: resets the driver's globals, installs the recording machine,
// and opens ports on hardware that reads as ready.
#include "tests/serial/serial_fixture.h"

#include "platform/machine.h"

namespace serial_test {

LinkCalls link_calls;

namespace {

void count_enq() { ++link_calls.enq; }
void count_nak() { ++link_calls.nak; }
void count_ack() { ++link_calls.ack; }

}  // namespace

void install_counting_link_handlers() {
  rs_link_handlers.enq = count_enq;
  rs_link_handlers.nak = count_nak;
  rs_link_handlers.ack = count_ack;
}

void SerialTest::SetUp() {
  reset_driver();
  platform::install_machine(&m);
}

void SerialTest::reset_driver() {
  rs_port = rs_port_at_start;
  rs_link_handlers = LinkHandlers{nullptr, nullptr, nullptr};
  link_calls = LinkCalls{};
  tick_countdown = 0;
  timer_expired = 0;
  saved_tick_vector = nullptr;
  tick_vector_saved = 0;
  timer_running = 0;
  m.clear_log();
}

void SerialTest::TearDown() { platform::install_machine(nullptr); }

void SerialTest::open(const Family& family, int16_t flow) {
  // PC-9801: status TxEMPTY and no error, port B with CS and CD on.
  m.set_read_default(kUsartStatus, USART_ST_TXEMPTY);
  m.set_read_default(kSysPortB, 0x00);
  // IBM type: LSR THRE and TEMT, MSR CTS, for both ports.
  for (uint16_t base : {uint16_t{kIbmFirstBase}, uint16_t{kIbmSecondBase}}) {
    m.set_read_default(base + kUartLsr, LSR_THRE | LSR_TEMT);
    m.set_read_default(base + kUartMsr, MSR_CTS);
  }
  ASSERT_EQ(rs_open(family.machine, 7, 3, 0, 1, flow, family.port_index), 0) << family.name;
  m.clear_log();
}

void SerialTest::receive(const Family& family, uint8_t byte) {
  m.script_reads(family.data_port, {byte});
  m.raise(family.vector);
}

std::vector<record::Event> SerialTest::hardware_events() const {
  std::vector<record::Event> out;
  for (const record::Event& e : m.events()) {
    if (e.op != record::Op::kAlloc && e.op != record::Op::kResize && e.op != record::Op::kFree) {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace serial_test
