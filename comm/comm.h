/* Command transport: lines and byte runs out, counted runs in, waits for the remote unit's
 * status, prompt and ACK/NAK characters with time-outs in whole seconds, and the terminal loop.
 * Built only on the driver's byte operations and the calendar clock; holds no state. */
#ifndef COMM_COMM_H
#define COMM_COMM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* StatusCode values of the transport and of file transfer. */
enum {
  RS_OK = 0,
  RS_TOO_LONG = -1,
  RS_EOT = 4,
  RS_ACK = 6,
  RS_FILE_SHORT = 10,
  RS_READ_ERROR = 11,
  RS_WRITE_ERROR = 12,
  RS_TIMEOUT = 13,
  RS_NAK = 21,
  RS_UNIT_ERROR = 37,
  RS_CMD_ERROR = 63
};

/* The longest line or run that one send accepts. */
enum { RS_MAX_LINE = 128 };

int16_t rs_send_line(const char *text);
int16_t rs_send_bytes(const uint8_t *buf, int16_t count);
void rs_send_raw(const uint8_t *buf, int16_t count);
void rs_send_ctrl(uint8_t byte);
int16_t rs_recv_bytes(int16_t wait, int16_t count, uint8_t *buf, int16_t *received,
                      int16_t timeout);
int16_t rs_getc_wait(void);
void rs_rx_discard(void);
int16_t rs_wait_char(uint8_t ch, int16_t timeout);
int16_t rs_wait_prompt(int16_t timeout);
int16_t rs_wait_status(int16_t timeout);
int16_t rs_wait_ack_nak(int16_t timeout);
void rs_terminal(void);

#ifdef __cplusplus
}
#endif

#endif
