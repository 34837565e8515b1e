/* Whole-second timers of the transport and of file transfer, and the wait for one received
 * byte under a byte timer. Internal to comm/ and the message link above it, whose bounded
 * waits run on the same timers. */
#ifndef COMM_SECOND_TIMER_H
#define COMM_SECOND_TIMER_H

#include <stdint.h>

#include "platform/platform.h"
#include "serial/serial.h"

/* A timer is the clock reading at its start. It has expired once the elapsed seconds, taken
 * modulo 2^32 as unsigned, exceed the time-out widened with its sign: so a wrap of the clock
 * is harmless and a negative time-out (close to 2^32) never expires. */
static inline uint32_t timer_start(void) { return clock_seconds(); }

static inline int16_t timer_has_expired(uint32_t start, int16_t timeout) {
  uint32_t elapsed = clock_seconds() - start;
  return elapsed > (uint32_t)(int32_t)timeout;
}

/* Starts a byte timer and polls until a byte waits (1) or the timer expires first (0). A
 * waiting byte is seen before the clock is looked at. */
static inline int16_t await_byte(int16_t timeout) {
  uint32_t start = timer_start();
  while (rs_rxcount() == 0) {
    if (timer_has_expired(start, timeout)) return 0;
  }
  return 1;
}

#endif
