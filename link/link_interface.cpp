/* The message link on the main line: enable and disable, queue one message (ENQ goes out),
 * fetch the one received message, and the send and receive states. Owns the link's variables
 * and its two block buffers; the link fields themselves live in the driver's record. */
#include <string.h>

#include "link/link.h"
#include "link/link_internal.h"

#include "comm/second_timer.h"
#include "platform/platform.h"
#include "serial/link_hooks.h"
#include "serial/ascii.h"
#include "serial/serial.h"

extern "C" {

uint16_t link_tx_length = 0;
uint16_t link_rx_length = 0;
uint16_t link_crc = 0;
uint8_t link_tx_block[LINK_BLOCK_SIZE];
uint8_t link_rx_block[LINK_BLOCK_SIZE];
uint32_t link_enq_second = 0;

/* Offsets in a block, and the longest block a send makes. */
static const uint16_t kStationOffset = 0;
static const uint16_t kHeaderOffset = 1;
static const uint16_t kDataOffset = 1 + LINK_HEADER_SIZE;
static const uint16_t kLongestBlock = kDataOffset + LINK_MAX_DATA;

void link_end_unanswered_send(void) {
  SerialPort *p = &rs_port;
  if (p->link_tx_pending != -1) return;
  if (!timer_has_expired(link_enq_second, LINK_ENQ_SECONDS)) return;
  cpu_mask_interrupts();
  /* The answer may have been handled by the clock reading above. */
  if (p->link_tx_pending == -1) {
    p->link_tx_state = LINK_TX_REFUSED;
    p->link_tx_pending = 0;
  }
  cpu_unmask_interrupts();
}

/* Ends a send still waiting for its answer when the link is switched; masked by the caller. */
static void cancel_waiting_send(void) {
  if (rs_port.link_tx_state == LINK_TX_WAITING) rs_port.link_tx_state = LINK_TX_FAILED;
  rs_port.link_tx_pending = 0;
}

int16_t link_enable(int16_t station) {
  cpu_mask_interrupts();
  cancel_waiting_send();
  rs_port.own_station = station;
  rs_link_handlers.enq = link_handle_enq;
  rs_link_handlers.nak = link_handle_nak;
  rs_link_handlers.ack = link_handle_ack;
  rs_link_send_wait = link_end_unanswered_send;
  rs_port.link_on = -1;
  cpu_unmask_interrupts();
  return LINK_OK;
}

int16_t link_disable(void) {
  if (rs_port.link_on != -1) return LINK_OFF;
  cpu_mask_interrupts();
  rs_port.link_on = 0;
  cancel_waiting_send();
  cpu_unmask_interrupts();
  return LINK_OK;
}

int16_t link_send_state(void) {
  cpu_idle();
  if (rs_port.link_on != -1) return LINK_OFF;
  link_end_unanswered_send();
  return rs_port.link_tx_state;
}

int16_t link_recv_state(void) {
  cpu_idle();
  if (rs_port.link_on != -1) return LINK_OFF;
  return rs_port.link_rx_state;
}

int16_t link_send(int16_t station, int16_t length, const uint8_t *header, const uint8_t *data) {
  SerialPort *p = &rs_port;
  if (p->link_on != -1) return LINK_OFF;
  if (station == p->own_station) return LINK_TO_SELF;
  if (length < 0 || length > LINK_MAX_DATA) return LINK_BAD_LENGTH;
  link_end_unanswered_send();
  if (p->link_tx_state == LINK_TX_WAITING || p->link_tx_pending == -1) return LINK_BUSY;

  link_tx_block[kStationOffset] = (uint8_t)(p->own_station & 0xFF);
  memcpy(&link_tx_block[kHeaderOffset], header, LINK_HEADER_SIZE);
  if (length > 0) memcpy(&link_tx_block[kDataOffset], data, (size_t)length);
  link_tx_length = (uint16_t)(length + kDataOffset);

  cpu_mask_interrupts();
  /* What the ring may send goes first; ENQ itself is written past the ring, so bytes that
   * flow control holds there cannot hold it back while the send counts as pending. */
  rs_flush();
  if (link_serial_put(ASCII_ENQ) != 0) {
    /* A transmitter busy past the bound never took ENQ, so no answer can come. The send is
     * refused at once rather than after the answer's time. */
    p->link_tx_state = LINK_TX_REFUSED;
    p->link_tx_pending = 0;
    cpu_unmask_interrupts();
    return LINK_OK;
  }
  link_enq_second = clock_seconds();
  p->link_tx_state = LINK_TX_WAITING;
  p->link_tx_pending = -1;
  cpu_unmask_interrupts();
  return LINK_OK;
}

int16_t link_receive(uint8_t *header, uint8_t *data, uint16_t *sender, int16_t *length) {
  cpu_idle();
  SerialPort *p = &rs_port;
  if (p->link_on != -1) return LINK_OFF;
  if (p->link_rx_state == LINK_RX_EMPTY) return LINK_NO_MESSAGE;
  int16_t n = 0;
  if (link_rx_length > kLongestBlock) {
    n = LINK_MAX_DATA;
  } else if (link_rx_length >= kDataOffset) {
    n = (int16_t)(link_rx_length - kDataOffset);
  }
  *sender = link_rx_block[kStationOffset];
  *length = n;
  memcpy(header, &link_rx_block[kHeaderOffset], LINK_HEADER_SIZE);
  if (n > 0) memcpy(data, &link_rx_block[kDataOffset], (size_t)n);
  p->link_rx_state = LINK_RX_EMPTY;
  return LINK_OK;
}

}  // extern "C"
