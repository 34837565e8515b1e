/* Driver-internal declarations shared by the files of serial/: the ring helpers, the handling
 * of one received byte, the IBM-type PortTable and the interval timer's saved-vector flag.
 * Nothing outside serial/ (and its tests) includes this. */
#ifndef SERIAL_SERIAL_INTERNAL_H
#define SERIAL_SERIAL_INTERNAL_H

#include <stdint.h>

#include "serial/ascii.h"
#include "serial/registers.h"
#include "serial/serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of baud codes in each half's BaudTable: 0..9 on the PC-9801, whose timer clocks
 * divide no further; 0..11 on the IBM type, whose UART also runs 57600 and 115200 baud. */
enum { RS_BAUD_CODES = 10, RS_IBM_BAUD_CODES = 12 };

/* One entry of the IBM-type PortTable: the vector and the UART register ports of a port. */
typedef struct IbmPortEntry {
  uint8_t vector;
  uint16_t lcr;
  uint16_t dll;
  uint16_t rbr;
  uint16_t thr;
  uint16_t dlm;
  uint16_t ier;
  uint16_t mcr;
  uint16_t lsr;
  uint16_t msr;
} IbmPortEntry;

/* The PortTable entry for `port_index`. The open refuses indexes other than 0 and 1; any
 * non-zero index reaching here names the second port, as it does for the IRQ choice. */
const IbmPortEntry *ibm_ports(void);

/* The end of both opens, with interrupts masked: ring indexes, flow fields, water marks. */
void rs_open_tail(int16_t flow);

/* Gives both rings' blocks back; each ring is left empty with no buffer and size 0. */
void rs_release_rings(void);

/* Stores one byte in a ring: 1 when stored, 0 when the ring is full (or was never allocated). */
int16_t ring_put(RingBuffer *ring, uint8_t byte);

/* Takes the oldest byte from a ring that is not empty. */
uint8_t ring_take(RingBuffer *ring);

/* Handles one byte read by a receive interrupt, with interrupts masked: link control bytes,
 * XON/XOFF, the store in the receive ring and the water marks. Returns the flow-control byte
 * the interrupt must now send (ASCII_XOFF, or ASCII_XON when `xon_from_isr` is non-zero), or 0. */
uint8_t rs_receive_byte(uint8_t byte, int16_t xon_from_isr);

/* Non-zero once an IBM-type interval has been started, so a cancel has a handler to put back.
 * Cleared only at program start (and by test fixtures). */
extern int16_t tick_vector_saved;
/* Set from rs_timer_start until the run-out has been polled or the interval cancelled. */
extern int16_t timer_running;

#ifdef __cplusplus
}
#endif

#endif
