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

/* The one dispatch rule: non-zero for 2, 3 and 4 (the IBM type), 0 for every other value (the
 * PC-9801). */
static inline int16_t rs_is_ibm(int16_t machine) {
  return (int16_t)(machine >= RS_MACHINE_IBMPC && machine <= RS_MACHINE_AX);
}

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
/* The baud code (0..11) of the last open or rate change, for waits counted in characters. */
extern int16_t rs_baud_code;
/* rs_port as it stands at program start, so that the record can be put back whole. */
extern const SerialPort rs_port_at_start;

/* Bytes waiting in a ring, in 16-bit unsigned arithmetic. */
uint16_t ring_count(const RingBuffer *ring);

/* Opens the port: resets the link fields, stores `machine` (and on the IBM type `port_index`),
 * allocates both rings, programs the family's hardware and installs its receive interrupt.
 * Codes: baud 0..9 (75 to 38400), on the IBM type also 10 (57600) and 11 (115200); data bits
 * 0..3 (5..8), parity 0 none / 1 odd / 3 even, stop bits 1..3; flow non-zero turns XON/XOFF
 * on; port_index 0 or 1 (IBM type only). Returns 0 when open, -1 when not: a baud code the
 * family's table lacks, an IBM port index other than 0 or 1, or no memory
 * for the rings. A failed open touches no port, mask or vector and holds no memory. */
int16_t rs_open(int16_t machine, int16_t baud, int16_t data_bits, int16_t parity,
                int16_t stop_bits, int16_t flow, int16_t port_index);
/* As rs_open, but 1 when open and 0 when not. */
int16_t rs_open_port(int16_t machine, int16_t baud, int16_t data_bits, int16_t parity,
                     int16_t stop_bits, int16_t flow, int16_t port_index);
/* Puts back the interrupt mask and vector (on the PC-9801 also system port C, and the USART
 * is left off), then releases both rings; bytes still queued are lost. Call once after a
 * successful open. */
void rs_close(void);
/* Queues one byte: 1 when queued, 0 when the transmit ring is full (size - 1 bytes) or not
 * allocated. Sends nothing. */
int16_t rs_putc(uint8_t byte);
/* Waits, taking interrupts, while a link message is being sent (link_on and link_tx_pending
 * both -1; the link ends a send whose ENQ goes unanswered, so the wait is bounded), then sends
 * the queued bytes by polling the controller. Returns when the ring is empty or a received
 * XOFF holds the output; held bytes stay queued. */
void rs_flush(void);
/* Bytes waiting in the receive ring, or 0 once after a parity, overrun or framing error
 * (which it clears; the bytes stay). On both families it also sends XON when an XOFF was sent
 * and fewer than rx_low bytes wait (the PC-9801 after its transmitter empties, the IBM type
 * at once; on the IBM type not in the call that reports an error). Runs masked. */
uint16_t rs_rxcount(void);
/* The oldest received byte as 0..255 (also kept in last_byte), or 0 when the ring is empty
 * (last_byte unchanged). Runs masked. */
int16_t rs_getc(void);
/* A busy pause of `count` empty passes that spaces controller accesses; no time unit. */
void rs_delay(int16_t count);
/* Reads the modem-status input `count` times (PC-9801 port B, IBM-type MSR), then
 * rs_delay(2). */
void rs_status_delay(int16_t count);
/* Allocates both rings, the receive ring first, each half of the largest block granted among
 * 65520, 32760, ... 511 bytes. 1 on success; 0 when a ring cannot be had, with nothing held. */
int16_t rs_alloc_rings(void);

/* The hardware halves behind the operations above, with the same contracts: the opens return
 * 1 when open and 0 when not; the drains are rs_flush after its link wait; the rxcounts are
 * rs_rxcount; set_rate and set_frame are rs_set_rate and rs_set_frame. The ISRs are the receive interrupt entries (vector 0x0C on the PC-9801; 0x0C or
 * 0x0B on the IBM type); the RTS switches and control_lines are the family halves of
 * rs_rts_off/rs_rts_on and rs_set_control_lines. */
int16_t pc98_open(int16_t baud, int16_t data_bits, int16_t parity, int16_t stop_bits,
                  int16_t flow);
void pc98_close(void);
void pc98_drain(void);
uint16_t pc98_rxcount(void);
void pc98_isr(void);
void pc98_rts_off(void);
void pc98_rts_on(void);
void pc98_control_lines(int16_t dtr, int16_t rts);
int16_t pc98_set_rate(int16_t baud);
void pc98_set_frame(int16_t data_bits, int16_t parity, int16_t stop_bits, int16_t dtr,
                    int16_t rts);

int16_t ibm_open(int16_t baud, int16_t data_bits, int16_t parity, int16_t stop_bits,
                 int16_t flow, int16_t port_index);
void ibm_close(void);
void ibm_drain(void);
uint16_t ibm_rxcount(void);
void ibm_isr(void);
void ibm_rts_off(void);
void ibm_rts_on(void);
void ibm_control_lines(int16_t dtr, int16_t rts);
int16_t ibm_set_rate(int16_t baud);
void ibm_set_frame(int16_t data_bits, int16_t parity, int16_t stop_bits);

/* Interval timer state: IBM-type ticks left, the expired flag (-1 once run out, set only by
 * the interrupt side), and the user-tick handler to put back. */
extern volatile int32_t tick_countdown;
extern volatile int16_t timer_expired;
extern InterruptHandler saved_tick_vector;

/* Starts a one-shot interval of `count` x 10 ms: the PC-9801 timer BIOS, or on the IBM type
 * the user-tick hook counting (count x 10) / 55 ticks (the flag rises on the tick after).
 * A start while an interval runs restarts it and keeps the handler saved first. */
void rs_timer_start(uint16_t count);
/* 1 once when the interval has run out (the IBM-type hook is then removed), else 0. */
int16_t rs_timer_expired(void);
/* Stops a running interval. PC-9801: stops counter 0 and masks IRQ 0; a flag already risen
 * stays for the next poll. IBM type: puts the saved handler back and clears the flag; does
 * nothing when no interval was ever started. */
void rs_timer_cancel(void);
/* 1 while an interval started is still someone's: from rs_timer_start until rs_timer_expired
 * has returned 1 or rs_timer_cancel was called; else 0. */
int16_t rs_timer_running(void);
/* Interrupt-side entries: the PC-9801 BIOS callback and the IBM-type user-tick hook. */
void interval_callback(void);
void tick_hook(void);
/* Sends a break of 10 timer units and returns when it is over. PC-9801: the USART is left in
 * its normal command 0x37; IBM type: the LCR gets back the value read before. */
void rs_break(void);
/* The line status word, read masked; its bits (RS_LS98_, RS_LSIBM_) by family. PC-9801: the
 * modem inputs of port B, the USART's status bits and the XOFF hold. IBM type: the MSR in the
 * low byte, bit 11 while output is allowed. */
uint16_t rs_line_status(void);
enum {
  RS_LS98_CD = 0x0001,       /* carrier detect on */
  RS_LS98_CS = 0x0002,       /* clear to send on */
  RS_LS98_TXEMPTY = 0x0004,  /* USART transmitter empty */
  RS_LS98_OVERRUN = 0x0010,  /* USART overrun error */
  RS_LS98_FRAMING = 0x0020,  /* USART framing error */
  RS_LS98_HELD = 0x0040,     /* output held by a received XOFF */
  RS_LS98_DSR = 0x0080,      /* data set ready on */
  RS_LSIBM_DCTS = 0x0001,    /* CTS changed since the last read */
  RS_LSIBM_DDSR = 0x0002,    /* DSR changed since the last read */
  RS_LSIBM_TERI = 0x0004,    /* RI went off since the last read */
  RS_LSIBM_DDCD = 0x0008,    /* CD changed since the last read */
  RS_LSIBM_CTS = 0x0010,     /* clear to send on */
  RS_LSIBM_DSR = 0x0020,     /* data set ready on */
  RS_LSIBM_RI = 0x0040,      /* ring indicator on */
  RS_LSIBM_CD = 0x0080,      /* carrier detect on */
  RS_LSIBM_MAY_SEND = 0x0800 /* output allowed: no XOFF holds it */
};
/* Line mode for the message link: RTS (and on the PC-9801 the USART) off, and back on. */
void rs_rts_off(void);
void rs_rts_on(void);
/* Sets the two modem outputs for a terminal user, each on when its argument is non-zero,
 * with the line otherwise in normal operation (PC-9801: transmitter and receiver on, error
 * reset; IBM type: OUT2 on). The open leaves both on; rs_rts_on also puts both back on. */
void rs_set_control_lines(int16_t dtr, int16_t rts);
/* Changes the open port's rate (baud code as rs_open takes it) in place once the transmitter
 * is empty: the rings, the interrupt and the modem outputs stay as they are. 0, or -1 (nothing changed) for a code the
 * family has no divisor for. */
int16_t rs_set_rate(int16_t baud);
/* Changes the open port's frame (codes as rs_open takes them) in place, the rings and the
 * interrupt as they are, once the transmitter is empty. The IBM type leaves the modem outputs
 * untouched; the PC-9801's USART takes a new mode only after an internal reset, which leaves
 * its command byte, DTR and RTS included, at zero until the command that follows restores
 * `dtr` and `rts`. */
void rs_set_frame(int16_t data_bits, int16_t parity, int16_t stop_bits, int16_t dtr, int16_t rts);

#ifdef __cplusplus
}
#endif

#endif
