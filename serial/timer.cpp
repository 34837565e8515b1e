/* The one-shot interval timer (10 ms units) on the PC-9801 timer BIOS or the IBM-type user
 * tick, the timed break, the line-status word and the dispatch of the control-line switches. */
#include <stddef.h>

#include "platform/platform.h"
#include "serial/serial.h"
#include "serial/serial_internal.h"

extern "C" {

volatile int32_t tick_countdown = 0;
volatile int16_t timer_expired = 0;
InterruptHandler saved_tick_vector = NULL;
int16_t tick_vector_saved = 0;
int16_t timer_running = 0;

/* Interval units and user ticks in milliseconds; a break lasts this many units. */
static const uint32_t kUnitMs = 10;
static const uint32_t kTickMs = 55;
static const uint16_t kBreakUnits = 10;

/* CD and CS of port B move to bits 0 and 1 of the PC-9801 status word. */
enum {
  LS98_MODEM_SHIFT = 5,
  LS98_MODEM_MASK = RS_LS98_CD | RS_LS98_CS
};

void interval_callback(void) { timer_expired = -1; }

void tick_hook(void) {
  tick_countdown = tick_countdown - 1;
  if (tick_countdown < 0) timer_expired = -1;
}

void rs_timer_start(uint16_t count) {
  timer_running = 1;
  if (!rs_is_ibm(rs_port.machine)) {
    timer_expired = 0;
    bios_timer_interval(count, interval_callback);
    return;
  }
  /* A restart while the hook is still in place keeps the handler saved by the first start;
   * saving the hook itself would leave it installed for good. */
  InterruptHandler current = vector_get(kUserTickVector);
  if (current != tick_hook) saved_tick_vector = current;
  tick_vector_saved = 1;
  timer_expired = 0;
  tick_countdown = (int32_t)(((uint32_t)count * kUnitMs) / kTickMs);
  vector_set(kUserTickVector, tick_hook);
}

/* Puts the saved user-tick handler back and leaves the IBM-type timer idle. */
static void ibm_timer_restore(void) {
  vector_set(kUserTickVector, saved_tick_vector);
  timer_expired = 0;
  tick_countdown = 0;
}

int16_t rs_timer_expired(void) {
  if (timer_expired == 0) return 0;
  timer_running = 0;
  if (rs_is_ibm(rs_port.machine)) {
    ibm_timer_restore();
  } else {
    timer_expired = 0;
  }
  return 1;
}

int16_t rs_timer_running(void) { return timer_running; }

void rs_timer_cancel(void) {
  timer_running = 0;
  if (rs_is_ibm(rs_port.machine)) {
    if (tick_vector_saved) ibm_timer_restore();
    return;
  }
  /* Reload counter 0 with nothing and mask IRQ 0, so the BIOS interval never ends; a flag
   * that already rose stays for the next poll. */
  cpu_mask_interrupts();
  port_out(kPitControl, PIT_COUNTER0_ONESHOT);
  port_out(kPitCounter0, 0x00);
  port_out(kPitCounter0, 0x00);
  uint8_t mask = port_in(kPc98PicMask);
  port_out(kPc98PicMask, (uint8_t)(mask | PIC98_IRQ0));
  cpu_unmask_interrupts();
}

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
  port_out(ports->lcr, (uint8_t)(lcr | LCR_BREAK));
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
