/* The serial port driver: one global port record, its receive and transmit rings, open and
 * close for the PC-9801 and IBM-type families, byte operations, the interval timer, break,
 * line status and the RTS switches. Every hardware operation dispatches on `machine`. */
#ifndef SERIAL_SERIAL_H
#define SERIAL_SERIAL_H

#include <stdint.h>

#include "platform/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* MachineType codes. 2, 3 and 4 take the IBM-type half; every other value the PC-9801 half. */
enum {
  RS_MACHINE_PC98 = 1,
  RS_MACHINE_IBMPC = 2,
  RS_MACHINE_J3100 = 3,
  RS_MACHINE_AX = 4
};

/* A byte ring; equal indexes mean empty, it holds at most size - 1 bytes. The indexes are
 * shared between the main line and the receive interrupt, hence volatile. */
typedef struct RingBuffer {
  uint8_t *data;
  uint16_t size;
  volatile uint16_t write_index;
  volatile uint16_t read_index;
} RingBuffer;

/* The single driver record. Words that the receive interrupt writes are volatile, so a
 * main-line poll reads them afresh on every pass. */
typedef struct SerialPort {
  int16_t machine;
  volatile int16_t link_on;
  volatile int16_t link_tx_pending;
  volatile int16_t link_tx_state;
  volatile int16_t link_rx_state;
  int16_t own_station;
  int16_t port_index;
  uint16_t saved_sysport;
  uint16_t saved_pic_mask;
  InterruptHandler saved_vector;
  RingBuffer rx;
  uint16_t rx_high;
  uint16_t rx_low;
  int16_t flow_on;
  volatile int16_t xoff_sent;
  uint8_t last_byte;
  volatile int16_t may_send;
  RingBuffer tx;
} SerialPort;

extern SerialPort rs_port;

/* Bytes waiting in a ring, in 16-bit unsigned arithmetic. */
uint16_t ring_count(const RingBuffer *ring);

/* Opens the port: 0 when open and ready, -1 when the open failed. */
int16_t rs_open(int16_t machine, int16_t baud, int16_t data_bits, int16_t parity,
                int16_t stop_bits, int16_t flow, int16_t port_index);
/* As rs_open, but 1 when open and 0 when not. */
int16_t rs_open_port(int16_t machine, int16_t baud, int16_t data_bits, int16_t parity,
                     int16_t stop_bits, int16_t flow, int16_t port_index);
/* Puts back mask, vector (and PC-9801 system port and USART) and releases the rings. */
void rs_close(void);
/* Queues one byte: 1 when queued, 0 when the transmit ring is full. Sends nothing. */
int16_t rs_putc(uint8_t byte);
/* Sends the queued bytes by polling; returns when the ring is empty or flow control holds. */
void rs_flush(void);
/* Bytes waiting in the receive ring, or 0 after a line error (which it clears). */
uint16_t rs_rxcount(void);
/* The oldest received byte as 0..255, or 0 when the ring is empty. */
int16_t rs_getc(void);
/* Busy pauses that space controller accesses; no time unit. */
void rs_delay(int16_t count);
void rs_status_delay(int16_t count);
/* Allocates both rings: 1 on success, 0 when not even 511 bytes can be had for a ring. */
int16_t rs_alloc_rings(void);

/* The hardware halves. */
int16_t pc98_open(int16_t baud, int16_t data_bits, int16_t parity, int16_t stop_bits,
                  int16_t flow);
void pc98_close(void);
void pc98_drain(void);
uint16_t pc98_rxcount(void);
void pc98_isr(void);
void pc98_rts_off(void);
void pc98_rts_on(void);

int16_t ibm_open(int16_t baud, int16_t data_bits, int16_t parity, int16_t stop_bits,
                 int16_t flow, int16_t port_index);
void ibm_close(void);
void ibm_drain(void);
uint16_t ibm_rxcount(void);
void ibm_isr(void);
void ibm_rts_off(void);
void ibm_rts_on(void);

/* Interval timer (10 ms units), break, line status and control lines. */
extern volatile int32_t tick_countdown;
extern volatile int16_t timer_expired;
extern InterruptHandler saved_tick_vector;

void rs_timer_start(uint16_t count);
int16_t rs_timer_expired(void);
void rs_timer_cancel(void);
void interval_callback(void);
void tick_hook(void);
void rs_break(void);
uint16_t rs_line_status(void);
void rs_rts_off(void);
void rs_rts_on(void);

#ifdef __cplusplus
}
#endif

#endif
