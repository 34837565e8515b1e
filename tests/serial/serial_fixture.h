// The fixture of the driver tests: a recording machine installed behind platform.h, the
// driver's globals back at their program-start values, and helpers that open either family
// with ready hardware and deliver received bytes through the installed interrupt.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/testing/recording_machine.h"
#include "serial/link_hooks.h"
#include "serial/serial.h"
#include "serial/serial_internal.h"

namespace serial_test {

// The serial vector of the PC-9801 and of the first IBM-type port: both receive interrupts
// are raised through it.
constexpr uint8_t kSerialVector = 0x0C;

// One family as the tests drive it: the machine code, the port index and the data port the
// receive interrupt reads and the drain writes.
struct Family {
  const char* name;
  int16_t machine;
  int16_t port_index;
  uint16_t data_port;
  uint8_t vector;
};

inline const Family kPc98{"pc98", 1, 0, 0x30, 0x0C};
inline const Family kIbm0{"ibm0", 2, 0, 0x3F8, 0x0C};
inline const Family kIbm1{"ibm1", 2, 1, 0x2F8, 0x0B};

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The driver's globals back at program start and the log cleared; the machine's scripts,
  // defaults, vectors and memory settings stay. For tables of cases within one test.
  void reset_driver();

  // Opens with the defaults (9600 baud, 8 data bits, no parity, 1 stop bit) on hardware that
  // reads as ready: transmitter empty, clear to send, no line error. Clears the log.
  void open(const Family& family, int16_t flow = 0);
  // Delivers one received byte through the installed receive interrupt.
  void receive(const Family& family, uint8_t byte);
  // The log without memory requests: ports, interrupt flag, vectors, BIOS timer.
  std::vector<record::Event> hardware_events() const;

  record::RecordingMachine m;
};

// Counts of the link handlers' calls, reset by the fixture.
struct LinkCalls {
  int enq = 0;
  int nak = 0;
  int ack = 0;
};
extern LinkCalls link_calls;
// Fills rs_link_handlers with handlers that count into link_calls.
void install_counting_link_handlers();

}  // namespace serial_test
