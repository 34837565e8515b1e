/* The line's own controls beside the data: the timed break (on the interval timer), the
 * line-status word and the dispatch of the control-line switches to the family halves. */
#include "platform/platform.h"
#include "serial/serial.h"
#include "serial/serial_internal.h"

extern "C" {

/* A break lasts this many interval units of 10 ms. */
static const uint16_t kBreakUnits = 10;

/* CD and CS of port B move to bits 0 and 1 of the PC-9801 status word. */
enum {
  LS98_MODEM_SHIFT = 5,
  LS98_MODEM_MASK = RS_LS98_CD | RS_LS98_CS
};

/* Starts a break-length interval and waits it out, taking interrupts while it runs. */
static void rs_break_wait(void) {
  rs_timer_start(kBreakUnits);
  while (rs_timer_expired() != 1) {
    rs_delay(2);
    cpu_idle();
  }
}

void rs_break(void) {
  if (!rs_is_ibm(rs_port.machine)) {
    port_out(kUsartCommand, USART_CMD_BREAK);
    rs_break_wait();
    port_out(kUsartCommand, USART_CMD_NORMAL);
    return;
  }
  const IbmPortEntry *ports = ibm_ports();
  uint8_t lcr = port_in(ports->lcr);
  port_out(ports->lcr, (uint8_t)(lcr | LCR_SBC));
  rs_break_wait();
  port_out(ports->lcr, lcr);
}

uint16_t rs_line_status(void) {
  uint16_t status;
  cpu_mask_interrupts();
  if (!rs_is_ibm(rs_port.machine)) {
    status = (uint16_t)(port_in(kUsartStatus) & USART_ST_STATUS_BITS);
    if (rs_port.may_send == 0) status = (uint16_t)(status | RS_LS98_HELD);
    uint8_t inputs = (uint8_t)~port_in(kSysPortB);
    status = (uint16_t)(status | ((inputs >> LS98_MODEM_SHIFT) & LS98_MODEM_MASK));
  } else {
    status = port_in(ibm_ports()->msr);
    if (rs_port.may_send != 0) status = (uint16_t)(status | RS_LSIBM_MAY_SEND);
  }
  cpu_unmask_interrupts();
  return status;
}

void rs_rts_off(void) {
  if (rs_is_ibm(rs_port.machine)) {
    ibm_rts_off();
  } else {
    pc98_rts_off();
  }
}

void rs_rts_on(void) {
  if (rs_is_ibm(rs_port.machine)) {
    ibm_rts_on();
  } else {
    pc98_rts_on();
  }
}

void rs_set_control_lines(int16_t dtr, int16_t rts) {
  if (rs_is_ibm(rs_port.machine)) {
    ibm_control_lines(dtr, rts);
  } else {
    pc98_control_lines(dtr, rts);
  }
}

}  // extern "C"
