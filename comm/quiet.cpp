/* The quiet-line waits of the file transfer's receiver: bytes dropped or watched until no
 * byte has come for the quiet time. An application's interval running across a transfer is
 * left alone: the quiet time is then counted in calendar seconds instead. */
#include "comm/quiet.h"

#include "comm/second_timer.h"
#include "serial/serial.h"

enum {
  QUIET_CHARACTERS = 3,
  LONGEST_CHARACTER_BITS = 12, /* start, 8 data bits, parity, 2 stop bits */
  QUIET_MIN_MS = 100,
  INTERVAL_UNIT_MS = 10,
  IBM_TICK_MS = 55,
  /* Two turns of the calendar second: at least one whole second, longer than any quiet time. */
  CALENDAR_QUIET_SECONDS = 2
};

static const uint32_t kBaudRates[] = {75, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400};

uint16_t rs_quiet_units(void) {
  const int16_t code = rs_baud_code;
  const uint32_t baud = code >= 0 && code <= 9 ? kBaudRates[code] : kBaudRates[0];
  uint32_t ms = (QUIET_CHARACTERS * LONGEST_CHARACTER_BITS * 1000u + baud - 1) / baud;
  if (ms < QUIET_MIN_MS) ms = QUIET_MIN_MS;
  const uint32_t ticks = (ms + IBM_TICK_MS - 1) / IBM_TICK_MS;
  return (uint16_t)((ticks * IBM_TICK_MS + INTERVAL_UNIT_MS - 1) / INTERVAL_UNIT_MS);
}

/* One quiet time being measured: on the interval timer when it was free, else from a
 * calendar reading. */
typedef struct QuietMeasure {
  int16_t on_interval;
  int16_t holds_interval; /* started by this measure and not yet seen out */
  uint32_t start;
} QuietMeasure;

static void measure_start(QuietMeasure *m) {
  m->on_interval = (int16_t)(rs_timer_running() == 0);
  m->holds_interval = m->on_interval;
  m->start = m->on_interval ? 0 : timer_start();
  if (m->on_interval) rs_timer_start(rs_quiet_units());
}

static int16_t measure_over(QuietMeasure *m) {
  if (!m->on_interval) return (int16_t)(clock_seconds() - m->start >= CALENDAR_QUIET_SECONDS);
  if (!rs_timer_expired()) return 0;
  m->holds_interval = 0;
  return 1;
}

static void measure_stop(QuietMeasure *m) {
  if (m->holds_interval) rs_timer_cancel();
}

/* Watches the line for the quiet time under the call timer. drop: take every byte and go on
 * until a quiet time passes with none; otherwise stop at the first byte. The clock read of
 * every pass is also the platform call at which the interval's interrupt is taken. */
static int16_t watch_line(uint32_t call, int16_t timeout, int16_t drop) {
  QuietMeasure m;
  int16_t heard = 0;
  int16_t quiet = 0;
  measure_start(&m);
  for (;;) {
    if (rs_rxcount() != 0) {
      if (!drop) break;
      (void)rs_getc();
      heard = 1;
    } else if (measure_over(&m)) {
      if (!heard) {
        quiet = 1;
        break;
      }
      heard = 0;
      measure_start(&m);
    }
    if (timer_has_expired(call, timeout)) break;
  }
  measure_stop(&m);
  return quiet;
}

int16_t rs_drop_until_quiet(uint32_t call, int16_t timeout) { return watch_line(call, timeout, 1); }

/* A negative time-out never runs out: the watch ends with the first byte or the quiet time. */
int16_t rs_stays_quiet(void) { return watch_line(timer_start(), -1, 0); }
