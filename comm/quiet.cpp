/* The quiet-line waits of the file transfer's receiver: bytes dropped or watched until no
 * byte has come for a whole interval of the driver's interval timer, under the call timer. */
#include "comm/quiet.h"

#include "comm/second_timer.h"
#include "serial/serial.h"

/* Watches the line for the quiet time under the call timer. drop: take every byte and go on
 * until an interval passes with none; otherwise stop at the first byte. The clock read of
 * every pass is also the platform call at which the interval's interrupt is taken. */
static int16_t watch_line(uint32_t call, int16_t timeout, int16_t drop) {
  int16_t heard = 0;
  rs_timer_start(RS_QUIET_UNITS);
  for (;;) {
    if (rs_rxcount() != 0) {
      if (!drop) break;
      (void)rs_getc();
      heard = 1;
    } else if (rs_timer_expired()) {
      if (!heard) return 1;
      heard = 0;
      rs_timer_start(RS_QUIET_UNITS);
    }
    if (timer_has_expired(call, timeout)) break;
  }
  rs_timer_cancel();
  return 0;
}

int16_t rs_drop_until_quiet(uint32_t call, int16_t timeout) { return watch_line(call, timeout, 1); }

int16_t rs_stays_quiet(uint32_t call, int16_t timeout) { return watch_line(call, timeout, 0); }
