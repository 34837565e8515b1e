// The driver's port record as it stands at program start, for every test that runs the
// driver: each test begins from it.
#pragma once

#include "serial/serial.h"

namespace serial_test {

inline void reset_port_record() {
  const RingBuffer empty{nullptr, 0, 0, 0};
  rs_port.machine = 0;
  rs_port.link_on = 0;
  rs_port.link_tx_pending = 0;
  rs_port.link_tx_state = 0;
  rs_port.link_rx_state = 3;
  rs_port.own_station = 0;
  rs_port.port_index = 0;
  rs_port.saved_sysport = 0;
  rs_port.saved_pic_mask = 0;
  rs_port.saved_vector = nullptr;
  rs_port.rx = empty;
  rs_port.rx_high = 0;
  rs_port.rx_low = 0;
  rs_port.flow_on = 0;
  rs_port.xoff_sent = 0;
  rs_port.last_byte = 0;
  rs_port.may_send = 1;
  rs_port.tx = empty;
}

}  // namespace serial_test
