/* The one-shot interval timer (10 ms units) on the PC-9801 timer BIOS or the IBM-type user
 * tick. */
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

/* Interval units and user ticks in milliseconds. */
static const uint32_t kUnitMs = 10;
static const uint32_t kTickMs = 55;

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

}  // extern "C"
