/* Command transport: lines and byte runs out, counted runs in, waits for the remote unit's
 * status, prompt and ACK/NAK characters with time-outs in whole seconds, and the terminal loop.
 * Built only on the driver's byte operations (rs_putc, rs_flush, rs_rxcount, rs_getc), the
 * calendar clock and, for the terminal loop, the console; holds no state between calls. */
#ifndef COMM_COMM_H
#define COMM_COMM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* StatusCode values of the transport and of file transfer (comm/transfer.h). */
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

/* Sending. Each send queues its bytes in order with rs_putc and ends with one polled rs_flush;
 * a byte that the transmit ring refuses is offered again once after a flush, so a run longer
 * than the ring's room still goes out whole while the line is free (while flow control holds
 * the line, what does not fit is lost). */

/* Sends text (NUL-terminated) followed by CR LF. RS_OK when sent; RS_TOO_LONG, with nothing
 * queued or flushed, when the text has more than RS_MAX_LINE characters. Reads the text no
 * further than RS_MAX_LINE + 1 characters. */
int16_t rs_send_line(const char *text);
/* Sends buf[0..count-1]. RS_OK when sent (a count of 0 or below sends nothing but still
 * flushes); RS_TOO_LONG, with nothing queued or flushed, when count is above RS_MAX_LINE. */
int16_t rs_send_bytes(const uint8_t *buf, int16_t count);
/* Sends buf[0..count-1] with no length limit (nothing when count is 0 or below), then flushes. */
void rs_send_raw(const uint8_t *buf, int16_t count);
/* Sends one byte. Only queues and flushes by polling, so it may be called with interrupts
 * masked (the message link does). */
void rs_send_ctrl(uint8_t byte);

/* Time-outs are whole seconds on clock_seconds(). A timer expires on the first clock reading
 * whose distance from its start, taken modulo 2^32 as unsigned, is above the time-out widened
 * with its sign: a wait of T >= 0 lasts T to T + 1 seconds, 0 ends when the second changes,
 * a negative time-out never expires. Timed calls keep a call timer, started on entry, and a
 * byte timer, restarted before each byte: silence longer than the byte timer ends the call, and
 * so does the call timer, checked after each byte that does not end the call. A byte already
 * waiting is always taken first. The longest call thus lasts about 2T + 2 seconds. */

/* Receives a run into buf and stores the number of bytes put there in *received.
 * wait == 0: takes min(count, waiting bytes, RS_MAX_LINE) bytes at once (none when count is
 * 0 or below) and returns RS_OK; timeout is not used.
 * wait != 0: takes bytes until count have arrived and returns RS_OK (at once with none when
 * count is 0 or below). A count above RS_MAX_LINE ends after RS_MAX_LINE + 1 bytes, so buf
 * must hold min(count, RS_MAX_LINE + 1) bytes. RS_TIMEOUT when a timer expires first; the
 * bytes taken until then stay in buf and are counted. */
int16_t rs_recv_bytes(int16_t wait, int16_t count, uint8_t *buf, int16_t *received,
                      int16_t timeout);
/* Waits, with no time-out, for a received byte and returns it as 0 to 255. */
int16_t rs_getc_wait(void);
/* Drops every byte waiting in the receive ring; returns when it is empty. */
void rs_rx_discard(void);
/* The waits take and drop received bytes until one of their ending bytes arrives (that byte is
 * consumed too); bytes after it stay in the receive ring. RS_TIMEOUT when a timer expires. */
/* Ends on ch: RS_OK. */
int16_t rs_wait_char(uint8_t ch, int16_t timeout);
/* Ends on the prompt ">": RS_OK. */
int16_t rs_wait_prompt(int16_t timeout);
/* Ends on the status character: "!" RS_OK, "%" RS_UNIT_ERROR, "?" RS_CMD_ERROR. */
int16_t rs_wait_status(int16_t timeout);
/* Ends on ACK (0x06): RS_ACK, or NAK (0x15): RS_NAK. */
int16_t rs_wait_ack_nak(int16_t timeout);
/* The answer to the file transfer's opening ENQ: ACK RS_ACK; NAK, or the 'C' with which an
 * XMODEM receiver asks for its first block, RS_NAK (neither is a receiver of these blocks). */
int16_t rs_wait_enq_answer(int16_t timeout);

/* Connects console and line until the user types "@" (0x40, not sent). Each pass shows at most
 * one received byte unchanged with console_put_byte, then reads a waiting key without echo and
 * sends it at once as one byte; the key code 0xFF is dropped. No time-out. The console is in
 * raw mode (console_raw_begin/console_raw_end) only while the loop runs. */
void rs_terminal(void);

#ifdef __cplusplus
}
#endif

#endif
