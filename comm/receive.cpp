/* Command transport, receiving: counted runs with or without waiting, the untimed byte wait,
 * the discard, and the waits for an ending byte, all timed by whole seconds of the calendar
 * clock with a call timer and a byte timer. */
#include "comm/comm.h"
#include "comm/second_timer.h"
#include "serial/ascii.h"
#include "serial/serial.h"

enum { XMODEM_CRC_REQUEST = 'C' };

int16_t rs_recv_bytes(int16_t wait, int16_t count, uint8_t *buf, int16_t *received,
                      int16_t timeout) {
  if (wait == 0) {
    int16_t n = count > RS_MAX_LINE ? (int16_t)RS_MAX_LINE : count;
    uint16_t waiting = rs_rxcount();
    if (waiting > RS_MAX_LINE) waiting = RS_MAX_LINE;
    if ((int16_t)waiting < n) n = (int16_t)waiting;
    if (n < 0) n = 0; /* a negative count asks for nothing: never report a negative run */
    for (int16_t i = 0; i < n; ++i) buf[i] = (uint8_t)rs_getc();
    *received = n;
    return RS_OK;
  }

  uint32_t call = timer_start();
  int16_t n = 0;
  if (count <= 0) {
    *received = 0;
    return RS_OK;
  }
  for (;;) {
    if (!await_byte(timeout)) break;
    buf[n] = (uint8_t)rs_getc();
    ++n;
    if (n == count || n > RS_MAX_LINE) {
      *received = n;
      return RS_OK;
    }
    if (timer_has_expired(call, timeout)) break;
  }
  *received = n;
  return RS_TIMEOUT;
}

int16_t rs_getc_wait(void) {
  while (rs_rxcount() == 0) {
  }
  return rs_getc();
}

void rs_rx_discard(void) {
  while (rs_rxcount() != 0) (void)rs_getc();
}

/* One byte that ends a wait and the result it gives. */
typedef struct EndByte {
  uint8_t byte;
  int16_t result;
} EndByte;

/* The common wait: takes bytes, dropping all but the first ending byte, whose result it
 * returns; RS_TIMEOUT when the byte timer or, after a dropped byte, the call timer expires. */
static int16_t wait_for_end(const EndByte *ends, int16_t end_count, int16_t timeout) {
  uint32_t call = timer_start();
  for (;;) {
    if (!await_byte(timeout)) return RS_TIMEOUT;
    uint8_t byte = (uint8_t)rs_getc();
    for (int16_t i = 0; i < end_count; ++i) {
      if (ends[i].byte == byte) return ends[i].result;
    }
    if (timer_has_expired(call, timeout)) return RS_TIMEOUT;
  }
}

int16_t rs_wait_char(uint8_t ch, int16_t timeout) {
  const EndByte ends[] = {{ch, RS_OK}};
  return wait_for_end(ends, 1, timeout);
}

int16_t rs_wait_prompt(int16_t timeout) { return rs_wait_char('>', timeout); }

int16_t rs_wait_status(int16_t timeout) {
  static const EndByte ends[] = {{'!', RS_OK}, {'%', RS_UNIT_ERROR}, {'?', RS_CMD_ERROR}};
  return wait_for_end(ends, 3, timeout);
}

int16_t rs_wait_ack_nak(int16_t timeout) {
  static const EndByte ends[] = {{ASCII_ACK, RS_ACK}, {ASCII_NAK, RS_NAK}};
  return wait_for_end(ends, 2, timeout);
}

int16_t rs_wait_enq_answer(int16_t timeout) {
  static const EndByte ends[] = {
      {ASCII_ACK, RS_ACK}, {ASCII_NAK, RS_NAK}, {XMODEM_CRC_REQUEST, RS_NAK}};
  return wait_for_end(ends, 3, timeout);
}
