/* Shared by the files of link/: the bound on one wait, the serial-level operations of the
 * exchange (transmitter, one byte in and out past the rings) and the handshake inputs and
 * outputs, each for both families. Nothing outside link/ includes this. */
#ifndef LINK_LINK_INTERNAL_H
#define LINK_LINK_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One wait's bound: the clock is read from the first poll that finds the condition unmet, so
 * a condition already met costs no clock reading, and then once in LINK_POLLS_PER_CLOCK unmet
 * polls: a reading costs far more than the port read of a poll, and a bound of seconds may
 * run over by that many polls. */
enum { LINK_POLLS_PER_CLOCK = 64 };
typedef struct LinkBound {
  uint32_t start;
  int16_t started;
  uint16_t polls;
} LinkBound;

/* Starts a bound that has not yet read the clock. */
void link_bound_begin(LinkBound *bound);
/* Called on each unmet poll: non-zero once more than `seconds` have passed since the first. */
int16_t link_bound_over(LinkBound *bound, int16_t seconds);

/* Handshake inputs as read from the family's ports. */
enum {
  LINK_IN_CTS = 0x01,
  LINK_IN_DSR = 0x02
};

/* The station's CTS and DSR now (LINK_IN_ bits), one reading of each port involved. */
uint8_t link_inputs(void);
/* CTS alone, 1 while on: on the PC-9801 one read of system port B, without the USART's status. */
int16_t link_cts_on(void);
/* Waits until (link_inputs() & mask) == value: 0, or -1 after LINK_WAIT_SECONDS. */
int16_t link_wait_inputs(uint8_t mask, uint8_t value);
/* Drives DTR and RTS (non-zero = on) in one register write, the controller's data line off
 * (PC-9801) or left as it is (IBM type). */
void link_drive(int16_t dtr, int16_t rts);

/* Serial data line, past the rings. link_serial_put waits for the transmitter to be empty,
 * writes the byte and waits (bounded) for it to be empty again: 0 once the byte is written,
 * since it then goes out; -1 when the first wait ran out and the byte was not written.
 * link_serial_read_until reads received bytes and drops
 * them until `byte` arrives: 0, or -1 when it has not come within LINK_WAIT_SECONDS. */
int16_t link_serial_put(uint8_t byte);
int16_t link_serial_read_until(uint8_t byte);

/* The calendar second at which the pending send's ENQ went out. */
extern uint32_t link_enq_second;
/* Ends a pending send whose ENQ has waited longer than LINK_ENQ_SECONDS: state 6, nothing
 * pending. Called on the main line with interrupts enabled. */
void link_end_unanswered_send(void);

#ifdef __cplusplus
}
#endif

#endif
