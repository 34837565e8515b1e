// The counting entry: the driver's receive interrupt runs within it; a byte read while the
// ring was full leaves the ring's write index where it was.
#include "tools/rsterm_receive_watch.h"

#include <initializer_list>

#include "platform/platform.h"
#include "serial/serial.h"

namespace rsterm {
namespace {

// The receive interrupt's vectors: the PC-9801's and the first IBM-type port's, and the
// second IBM-type port's.
constexpr uint8_t kFirstPortVector = 0x0C;
constexpr uint8_t kSecondPortVector = 0x0B;

// Written by the interrupt side and taken down on the main line; the one
// machine has one port, so one entry and one count.
InterruptHandler driver_entry = nullptr;
volatile uint32_t lost_bytes = 0;

void counting_entry() {
  const RingBuffer& rx = rs_port.rx;
  const bool full = static_cast<uint32_t>(ring_count(&rx)) + 1u >= rx.size;
  const uint16_t before = rx.write_index;
  const int16_t may_send = rs_port.may_send;
  driver_entry();
  // An XON or XOFF taken for flow control is not stored, full ring or not.
  if (full && rx.write_index == before && rs_port.may_send == may_send) {
    lost_bytes = lost_bytes + 1;
  }
}

}  // namespace

void watch_receive_ring() {
  const InterruptHandler ours = rs_is_ibm(rs_port.machine) ? ibm_isr : pc98_isr;
  for (uint8_t vector : {kFirstPortVector, kSecondPortVector}) {
    if (vector_get(vector) != ours) continue;
    cpu_mask_interrupts();
    driver_entry = ours;
    vector_set(vector, counting_entry);
    cpu_unmask_interrupts();
    return;
  }
}

uint32_t take_lost_bytes() {
  // The interrupt side runs only within a platform call, so these two accesses need no mask.
  const uint32_t lost = lost_bytes;
  lost_bytes = 0;
  return lost;
}

}  // namespace rsterm
