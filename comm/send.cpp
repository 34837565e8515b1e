/* Command transport, sending: lines, counted runs and single control bytes, each queued with
 * the driver's rs_putc and pushed out by one polled rs_flush. */
#include "comm/comm.h"
#include "serial/serial.h"

enum { CR = 0x0D, LF = 0x0A };

/* Queues one byte. A full transmit ring gets one flush to make room before the byte is offered
 * again; if flow control holds the line the ring stays full and the byte is lost, as the
 * driver's ring would lose it anyway. */
static void queue_byte(uint8_t byte) {
  if (rs_putc(byte) == 0) {
    rs_flush();
    (void)rs_putc(byte);
  }
}

static void queue_run(const uint8_t *buf, int16_t count) {
  for (int16_t i = 0; i < count; ++i) queue_byte(buf[i]);
}

int16_t rs_send_line(const char *text) {
  int16_t length = 0;
  while (length <= RS_MAX_LINE && text[length] != '\0') ++length;
  if (length > RS_MAX_LINE) return RS_TOO_LONG;
  queue_run((const uint8_t *)text, length);
  queue_byte(CR);
  queue_byte(LF);
  rs_flush();
  return RS_OK;
}

int16_t rs_send_bytes(const uint8_t *buf, int16_t count) {
  if (count > RS_MAX_LINE) return RS_TOO_LONG;
  queue_run(buf, count);
  rs_flush();
  return RS_OK;
}

void rs_send_raw(const uint8_t *buf, int16_t count) {
  queue_run(buf, count);
  rs_flush();
}

void rs_send_ctrl(uint8_t byte) {
  queue_byte(byte);
  rs_flush();
}
