/* The port record and the family-independent half of the driver: open and close dispatch,
 * ring allocation, the byte operations, the pauses and the handling of one received byte
 * that both receive interrupts share. */
#include <stddef.h>

#include "platform/platform.h"
#include "serial/link_hooks.h"
#include "serial/serial.h"
#include "serial/serial_internal.h"

extern "C" {

/* The record at program start: all zero but the receive state (3, empty) and may_send (1). */
#define PORT_AT_START                                                                             \
  {                                                                                               \
    /* machine */ 0, /* link_on */ 0, /* link_tx_pending */ 0, /* link_tx_state */ 0,             \
    /* link_rx_state */ 3, /* own_station */ 0, /* port_index */ 0, /* saved_sysport */ 0,        \
    /* saved_pic_mask */ 0, /* saved_vector */ NULL, /* rx */ {NULL, 0, 0, 0},                    \
    /* rx_high */ 0, /* rx_low */ 0, /* flow_on */ 0, /* xoff_sent */ 0,                          \
    /* last_byte */ 0, /* may_send */ 1, /* tx */ {NULL, 0, 0, 0}                                 \
  }

const SerialPort rs_port_at_start = PORT_AT_START;
SerialPort rs_port = PORT_AT_START;
int16_t rs_baud_code = 0;

LinkHandlers rs_link_handlers = {NULL, NULL, NULL};
LinkControlHandler rs_link_send_wait = NULL;

/* The first candidate ring block; always refused, so the largest ring kept is 16380 bytes. */
static const uint16_t kFirstRingRequest = 65520;
/* Below this the candidate is given up: the smallest block tried is 511 bytes. */
static const uint16_t kSmallestRingRequest = 256;

uint16_t ring_count(const RingBuffer *ring) {
  uint16_t w = ring->write_index;
  uint16_t r = ring->read_index;
  if (w >= r) return (uint16_t)(w - r);
  return (uint16_t)(w + ring->size - r);
}

/* Advances an index by one, wrapping at the ring's size. */
static uint16_t ring_next(const RingBuffer *ring, uint16_t index) {
  index = (uint16_t)(index + 1);
  return index >= ring->size ? (uint16_t)0 : index;
}

int16_t ring_put(RingBuffer *ring, uint8_t byte) {
  /* Full at size - 1 bytes; a ring of size 0 (not allocated) is always full. */
  if ((uint32_t)ring_count(ring) + 1u >= ring->size) return 0;
  ring->data[ring->write_index] = byte;
  ring->write_index = ring_next(ring, ring->write_index);
  return 1;
}

uint8_t ring_take(RingBuffer *ring) {
  uint8_t byte = ring->data[ring->read_index];
  ring->read_index = ring_next(ring, ring->read_index);
  return byte;
}

/* Gives a ring's block back and leaves the ring empty, with no buffer and size 0. */
static void ring_release(RingBuffer *ring) {
  if (ring->data != NULL) dos_free(ring->data);
  ring->data = NULL;
  ring->size = 0;
  ring->write_index = 0;
  ring->read_index = 0;
}

/* Obtains one ring's block: the largest candidate granted, then shrunk to half of it. On
 * success `size` still holds the candidate (rs_alloc_rings halves it); on failure nothing is
 * held. */
static int16_t ring_alloc(RingBuffer *ring) {
  void *block = NULL;
  ring->data = NULL;
  ring->size = kFirstRingRequest;
  for (;;) {
    block = dos_alloc(ring->size);
    if (block != NULL) break;
    ring->size = (uint16_t)(ring->size / 2);
    if (ring->size < kSmallestRingRequest) {
      ring->size = 0;
      return 0;
    }
  }
  void *kept = dos_resize(block, (uint32_t)(ring->size / 2));
  if (kept == NULL) {
    dos_free(block);
    ring->size = 0;
    return 0;
  }
  ring->data = (uint8_t *)kept;
  return 1;
}

int16_t rs_alloc_rings(void) {
  if (!ring_alloc(&rs_port.rx)) return 0;
  if (!ring_alloc(&rs_port.tx)) {
    ring_release(&rs_port.rx);
    return 0;
  }
  rs_port.rx.size = (uint16_t)(rs_port.rx.size / 2);
  rs_port.tx.size = (uint16_t)(rs_port.tx.size / 2);
  return 1;
}

void rs_release_rings(void) {
  ring_release(&rs_port.rx);
  ring_release(&rs_port.tx);
}

void rs_open_tail(int16_t flow) {
  rs_port.rx.write_index = 0;
  rs_port.rx.read_index = 0;
  rs_port.flow_on = flow;
  rs_port.xoff_sent = 0;
  rs_port.rx_high = (uint16_t)((rs_port.rx.size / 4) * 3);
  rs_port.rx_low = (uint16_t)(rs_port.rx.size / 4);
  rs_port.may_send = 1;
  rs_port.tx.read_index = 0;
  rs_port.tx.write_index = 0;
}

int16_t rs_open_port(int16_t machine, int16_t baud, int16_t data_bits, int16_t parity,
                     int16_t stop_bits, int16_t flow, int16_t port_index) {
  rs_port.own_station = 0;
  rs_port.link_on = 0;
  rs_port.link_tx_pending = 0;
  rs_port.link_tx_state = 0;
  rs_port.link_rx_state = 3;
  rs_port.machine = machine;
  rs_baud_code = baud;
  if (rs_is_ibm(machine)) return ibm_open(baud, data_bits, parity, stop_bits, flow, port_index);
  return pc98_open(baud, data_bits, parity, stop_bits, flow);
}

int16_t rs_open(int16_t machine, int16_t baud, int16_t data_bits, int16_t parity,
                int16_t stop_bits, int16_t flow, int16_t port_index) {
  return rs_open_port(machine, baud, data_bits, parity, stop_bits, flow, port_index) == 1
             ? (int16_t)0
             : (int16_t)-1;
}

void rs_close(void) {
  if (rs_is_ibm(rs_port.machine)) {
    ibm_close();
  } else {
    pc98_close();
  }
}

int16_t rs_set_rate(int16_t baud) {
  const int16_t result = rs_is_ibm(rs_port.machine) ? ibm_set_rate(baud) : pc98_set_rate(baud);
  if (result == 0) rs_baud_code = baud;
  return result;
}

void rs_set_frame(int16_t data_bits, int16_t parity, int16_t stop_bits, int16_t dtr,
                  int16_t rts) {
  if (rs_is_ibm(rs_port.machine)) {
    ibm_set_frame(data_bits, parity, stop_bits);
  } else {
    pc98_set_frame(data_bits, parity, stop_bits, dtr, rts);
  }
}

int16_t rs_putc(uint8_t byte) { return ring_put(&rs_port.tx, byte); }

void rs_flush(void) {
  /* A link message on its way out owns the line until the link ends the send. */
  while (rs_port.link_tx_pending == -1 && rs_port.link_on == -1) {
    cpu_idle();
    if (rs_link_send_wait != NULL) rs_link_send_wait();
  }
  if (rs_is_ibm(rs_port.machine)) {
    ibm_drain();
  } else {
    pc98_drain();
  }
}

uint16_t rs_rxcount(void) {
  return rs_is_ibm(rs_port.machine) ? ibm_rxcount() : pc98_rxcount();
}

int16_t rs_getc(void) {
  RingBuffer *rx = &rs_port.rx;
  cpu_mask_interrupts();
  if (rx->read_index == rx->write_index) {
    cpu_unmask_interrupts();
    return 0;
  }
  rs_port.last_byte = ring_take(rx);
  cpu_unmask_interrupts();
  return rs_port.last_byte;
}

void rs_delay(int16_t count) {
  /* The counter is volatile so the empty passes are really made. */
  volatile int16_t passes = 0;
  while (passes < count) passes = (int16_t)(passes + 1);
}

void rs_status_delay(int16_t count) {
  uint16_t port = rs_is_ibm(rs_port.machine) ? ibm_ports()->msr : (uint16_t)kSysPortB;
  for (int16_t i = 0; i < count; ++i) (void)port_in(port);
  rs_delay(2);
}

uint8_t rs_receive_byte(uint8_t byte, int16_t xon_from_isr) {
  SerialPort *p = &rs_port;
  if (p->link_on == -1) {
    LinkControlHandler handler = NULL;
    int16_t is_link_byte = 1;
    switch (byte) {
      case ASCII_ENQ: handler = rs_link_handlers.enq; break;
      case ASCII_NAK: handler = rs_link_handlers.nak; break;
      case ASCII_ACK: handler = rs_link_handlers.ack; break;
      default: is_link_byte = 0; break;
    }
    if (is_link_byte) {
      if (handler != NULL) handler();
      return 0;
    }
  }
  if (p->flow_on != 0 && p->may_send != 0 && byte == ASCII_XOFF) {
    p->may_send = 0;
    return 0;
  }
  if (p->flow_on != 0 && p->may_send == 0 && byte == ASCII_XON) {
    p->may_send = 1;
    return 0;
  }
  if (!ring_put(&p->rx, byte)) return 0;
  if (p->flow_on == 0) return 0;
  uint16_t n = ring_count(&p->rx);
  if (n > p->rx_high && p->xoff_sent == 0) {
    p->xoff_sent = 1;
    return ASCII_XOFF;
  }
  if (xon_from_isr && n < p->rx_low && p->xoff_sent != 0) {
    p->xoff_sent = 0;
    return ASCII_XON;
  }
  return 0;
}

}  // extern "C"
