/* Waiting for a quiet line, finer than the whole seconds of the calendar clock: the driver's
 * interval timer measures it while no one else has an interval running, the calendar clock
 * otherwise. Internal to comm/, for the file transfer. */
#ifndef COMM_QUIET_H
#define COMM_QUIET_H

#include <stdint.h>

/* The quiet time in interval units of 10 ms: three of the longest characters (12 bits) at the
 * port's rate, and never less than 100 ms, which outlasts the gaps that a host's scheduling
 * leaves between the bytes of one frame. It is rounded up to whole 55 ms ticks, so the IBM
 * type's tick-counted interval lasts it too: 110 ms from 600 baud up, 495 ms at 75 baud. */
uint16_t rs_quiet_units(void);

/* Takes and drops received bytes until none has come for the quiet time: 1. 0 when the call
 * timer started at `call` with `timeout` runs out first. */
int16_t rs_drop_until_quiet(uint32_t call, int16_t timeout);

/* 1 when no byte comes for the quiet time; 0 as soon as one waits (it is left in the ring).
 * Bounded by the quiet time alone. */
int16_t rs_stays_quiet(void);

#endif
