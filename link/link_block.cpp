/* The block transfer of the message link: a block (length, station byte, header, data, CRC)
 * sent and received in line mode, repeated on NAK, and the block CRC. Called by the
 * receive-interrupt handlers, over the line-mode byte layer. */
#include "link/link.h"
#include "link/link_internal.h"

#include "serial/ascii.h"
#include "serial/serial.h"

extern "C" {

/* Generator of the block CRC: x^16 + x^12 + x^5 + 1. */
static const uint16_t kCrcPolynomial = 0x1021;
/* Pauses, in modem-status reads, before the receiver takes the first block. */
static const int16_t kFirstBlockPause = 50;

void link_crc_update(uint8_t byte) {
  for (int16_t bit = 0; bit < 8; ++bit) {
    uint16_t carry = (uint16_t)(link_crc & 0x8000);
    link_crc = (uint16_t)((link_crc << 1) | ((byte >> bit) & 1));
    if (carry) link_crc = (uint16_t)(link_crc ^ kCrcPolynomial);
  }
}

/* Sends one byte and feeds it into the CRC. */
static int16_t put_counted(uint8_t byte) {
  link_crc_update(byte);
  return link_line_putc(byte);
}

int16_t link_send_block(const uint8_t *block) {
  uint16_t length = link_tx_length;
  for (;;) {
    link_crc = 0;
    if (link_line_putc(ASCII_SOH) != 0) return -1;
    if (put_counted((uint8_t)(length & 0xFF)) != 0) return -1;
    if (put_counted((uint8_t)(length >> 8)) != 0) return -1;
    for (uint16_t i = 0; i < length; ++i) {
      if (put_counted(block[i]) != 0) return -1;
    }
    link_crc_update(0);
    link_crc_update(0);
    uint16_t crc = link_crc;
    if (link_line_putc((uint8_t)(crc & 0xFF)) != 0) return -1;
    if (link_line_putc((uint8_t)(crc >> 8)) != 0) return -1;
    int16_t reply = link_line_getc();
    if (reply == ASCII_NAK) continue;
    return reply == ASCII_ACK ? (int16_t)0 : (int16_t)-1;
  }
}

/* Takes one byte and feeds it into the CRC: the byte, or -1 when a wait ran out. */
static int16_t get_counted(void) {
  int16_t byte = link_line_getc();
  if (byte >= 0) link_crc_update((uint8_t)byte);
  return byte;
}

int16_t link_recv_block(uint8_t *block) {
  LinkBound bound;
  link_bound_begin(&bound);
  while (link_peer_idle() != 0) {
    if (link_bound_over(&bound, LINK_WAIT_SECONDS)) return -1;
  }
  rs_status_delay(kFirstBlockPause);
  int16_t bad = 0;
  for (;;) {
    link_crc = 0;
    int16_t byte;
    do {
      byte = link_line_getc();
      if (byte < 0) return -1;
    } while (byte != ASCII_SOH);
    int16_t lo = get_counted();
    if (lo < 0) return -1;
    int16_t hi = get_counted();
    if (hi < 0) return -1;
    link_rx_length = (uint16_t)(hi * 256 + lo);
    /* A length beyond the buffer is read to its end, stored only as far as the buffer goes,
     * and refused: the sender is then waiting for the reply, not still sending. */
    for (uint16_t i = 0; i < link_rx_length; ++i) {
      byte = get_counted();
      if (byte < 0) return -1;
      if (i < LINK_BLOCK_SIZE) block[i] = (uint8_t)byte;
    }
    int16_t crc_lo = link_line_getc();
    if (crc_lo < 0) return -1;
    int16_t crc_hi = link_line_getc();
    if (crc_hi < 0) return -1;
    link_crc_update(0);
    link_crc_update(0);
    if (link_rx_length > LINK_BLOCK_SIZE) {
      (void)link_line_putc(ASCII_CAN);
      return -1;
    }
    if ((uint16_t)(crc_hi * 256 + crc_lo) == link_crc) {
      /* The block is good whether or not the sender takes the ACK in time. */
      (void)link_line_putc(ASCII_ACK);
      return 0;
    }
    bad = (int16_t)(bad + 1);
    if (bad > LINK_MAX_NAKS) {
      (void)link_line_putc(ASCII_CAN);
      return -1;
    }
    if (link_line_putc(ASCII_NAK) != 0) return -1;
  }
}

}  // extern "C"
