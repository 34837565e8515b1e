/* XMODEM and YMODEM, sending: the wait for the receiver's request, the blocks, the EOT close
 * and YMODEM's block 0 before the file and the empty one after it. */
#include <stdio.h>
#include <string.h>

#include "comm/second_timer.h"
#include "comm/xmodem_frame.h"
#include "serial/serial.h"

/* Waits for 'C' (*crc = 1) or NAK (*crc = 0): RS_OK, RS_CANCELLED or RS_TIMEOUT. What else
 * comes is dropped, and so are any further requests that wait behind the first. */
static int16_t await_request(int16_t *crc, int16_t timeout) {
  uint32_t call = timer_start();
  int16_t cans = 0;
  for (;;) {
    int16_t b = xm_read_byte(timeout);
    if (b < 0) return RS_TIMEOUT;
    if (b == XM_CRC || b == ASCII_NAK) {
      *crc = (int16_t)(b == XM_CRC);
      rs_rx_discard();
      return RS_OK;
    }
    cans = b == ASCII_CAN ? (int16_t)(cans + 1) : (int16_t)0;
    if (cans == 2) return RS_CANCELLED;
    if (timer_has_expired(call, timeout)) return RS_TIMEOUT;
  }
}

/* The receiver's answer to a frame: RS_ACK, RS_NAK, RS_CANCELLED or RS_TIMEOUT. Other bytes
 * (a late 'C') are dropped. */
static int16_t await_answer(int16_t timeout) {
  uint32_t call = timer_start();
  int16_t cans = 0;
  for (;;) {
    int16_t b = xm_read_byte(timeout);
    if (b < 0) return RS_TIMEOUT;
    if (b == ASCII_ACK) return RS_ACK;
    if (b == ASCII_NAK) return RS_NAK;
    cans = b == ASCII_CAN ? (int16_t)(cans + 1) : (int16_t)0;
    if (cans == 2) return RS_CANCELLED;
    if (timer_has_expired(call, timeout)) return RS_TIMEOUT;
  }
}

/* Fills block 0's data: the name, a NUL, then the size in decimal and the time in octal
 * when known; NULL leaves the empty block 0 that ends a batch. Returns the block's size: a
 * name too long for 128 bytes takes a 1024-byte block. */
static int16_t fill_block_zero(const XmodemFile *file) {
  uint8_t *data = rs_xmodem_buffer.frame + XM_HEAD;
  memset(data, 0, XM_LONG_BLOCK);
  if (file == NULL) return XM_SHORT_BLOCK;
  char info[32] = "";
  size_t name_length = strnlen(file->name, RS_XMODEM_NAME - 1);
  if (file->size >= 0) {
    snprintf(info, sizeof info, "%ld %lo", (long)file->size, (unsigned long)file->mtime);
  }
  memcpy(data, file->name, name_length);
  memcpy(data + name_length + 1, info, strlen(info));
  return name_length + 1 + strlen(info) + 1 > XM_SHORT_BLOCK ? (int16_t)XM_LONG_BLOCK
                                                              : (int16_t)XM_SHORT_BLOCK;
}

/* Sends the sealed frame of `length` bytes until it is acknowledged. */
static int16_t send_frame(int16_t length, int16_t timeout) {
  for (int16_t tries = 0; tries < XM_TRIES; ++tries) {
    rs_send_raw(rs_xmodem_buffer.frame, length);
    int16_t r = await_answer(timeout);
    if (r == RS_ACK) return RS_OK;
    if (r != RS_NAK) return r;
  }
  xm_cancel();
  return RS_BAD_BLOCKS;
}

/* The empty block 0 that ends a batch. Every block of the file has been acknowledged by
 * then, and lrzsz's rb ends on this block without answering it: silence is the end too. */
static int16_t send_batch_end(void) {
  int16_t length = xm_seal_frame(0, fill_block_zero(NULL), 1);
  for (int16_t tries = 0; tries < XM_TRIES; ++tries) {
    rs_send_raw(rs_xmodem_buffer.frame, length);
    int16_t r = await_answer(XM_BYTE_SECONDS + 1);
    if (r == RS_ACK || r == RS_TIMEOUT) return RS_OK;
    if (r != RS_NAK) return r;
  }
  xm_cancel();
  return RS_BAD_BLOCKS;
}

/* Sends EOT until it is acknowledged (a YMODEM receiver answers the first one NAK). No
 * answer at all, after every block was acknowledged, is not a failure of the file: lrzsz's
 * rx ends on its last ACK and flushes its terminal, which can drop that ACK unsent. */
static int16_t send_end(int16_t timeout) {
  for (int16_t tries = 0; tries < XM_TRIES; ++tries) {
    rs_send_ctrl(ASCII_EOT);
    int16_t r = await_answer(timeout);
    if (r == RS_ACK) return RS_OK;
    if (r == RS_TIMEOUT) return RS_END_UNANSWERED;
    if (r != RS_NAK) return r;
  }
  xm_cancel();
  return RS_BAD_BLOCKS;
}

/* Reads up to `size` bytes of the file into the frame's data field: the count read. */
static size_t read_block(FILE *stream, size_t size) {
  uint8_t *data = rs_xmodem_buffer.frame + XM_HEAD;
  size_t n = 0;
  while (n < size) {
    size_t got = fread(data + n, 1, size - n, stream);
    if (got == 0) break;
    n += got;
  }
  return n;
}

int16_t rs_xmodem_send(int16_t protocol, FILE *stream, const XmodemFile *file,
                       ProgressFn progress, int16_t timeout) {
  const size_t block = protocol == RS_XMODEM ? (size_t)XM_SHORT_BLOCK : (size_t)XM_LONG_BLOCK;
  int32_t total = file != NULL ? file->size : -1;
  int16_t crc = 1;
  int16_t r = await_request(&crc, timeout);
  if (r != RS_OK) return r;
  if (protocol == RS_YMODEM) {
    r = send_frame(xm_seal_frame(0, fill_block_zero(file), 1), timeout);
    if (r == RS_OK) r = await_request(&crc, timeout);
    if (r != RS_OK) return r;
  }

  uint8_t number = 1;
  for (;;) {
    size_t n = read_block(stream, block);
    if (ferror(stream)) {
      xm_cancel();
      return RS_READ_ERROR;
    }
    if (n == 0) break;
    /* A short tail goes in a short block, as lrzsz sends it, so it carries less fill. */
    int16_t size = n <= XM_SHORT_BLOCK ? (int16_t)XM_SHORT_BLOCK : (int16_t)block;
    memset(rs_xmodem_buffer.frame + XM_HEAD + n, ASCII_SUB, (size_t)size - n);
    r = send_frame(xm_seal_frame(number, size, crc), timeout);
    if (r != RS_OK) return r;
    number = (uint8_t)(number + 1);
    if (progress != NULL) progress(total, (int32_t)n);
    total = 0;
    if (n < block) break;
  }

  r = send_end(timeout);
  if (r != RS_OK || protocol != RS_YMODEM) return r;
  r = await_request(&crc, timeout);
  if (r != RS_OK) return r;
  return send_batch_end();
}
