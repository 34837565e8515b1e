/* Waiting for a quiet line, finer than the whole seconds of the calendar clock: the driver's
 * interval timer in 10 ms units measures it. Internal to comm/, for the file transfer. */
#ifndef COMM_QUIET_H
#define COMM_QUIET_H

#include <stdint.h>

/* The quiet time in interval units of 10 ms: a line is quiet once a whole interval passes
 * with no byte. 100 ms is a few character times down to 300 baud and outlasts the gaps that
 * a host's scheduling leaves between the bytes of one frame; on the IBM type the interval is
 * counted in 55 ms ticks, so a quiet time lasts 55 to 110 ms there. */
enum { RS_QUIET_UNITS = 10 };

/* Takes and drops received bytes until none has come for the quiet time: 1. 0 when the call
 * timer started at `call` with `timeout` runs out first. The interval timer is the caller's
 * no longer: it is left idle. */
int16_t rs_drop_until_quiet(uint32_t call, int16_t timeout);

/* 1 when no byte comes for the quiet time; 0 as soon as one waits (it is left in the ring)
 * or when the call timer runs out first. Leaves the interval timer idle. */
int16_t rs_stays_quiet(uint32_t call, int16_t timeout);

#endif
