/* XMODEM and YMODEM, receiving: the requests that start the sender, each frame read, checked
 * and answered, the EOT close, and YMODEM's block 0 before the file and after it. */
#include <stdio.h>
#include <string.h>

#include "comm/second_timer.h"
#include "comm/xmodem_frame.h"
#include "serial/serial.h"

enum {
  START_SECONDS = 2, /* a request goes again after 2 to 3 s without an answer */
  CRC_REQUESTS = 3,  /* 'C' requests before XMODEM falls back to NAK and the checksum */
  FRAME_NEW = 1,     /* receive_frame: the expected block, not yet answered */
  NO_REQUEST = 0     /* receive_frame: nothing to send before the first byte */
};

/* Where a receive stands: the check in use, the next block number and what the file has. */
typedef struct ReceiveState {
  int16_t protocol;
  int16_t crc;
  uint8_t expected;
  int16_t size;    /* the data bytes of the frame just received */
  int32_t left;    /* YMODEM: bytes still to write, -1 when the size is not known */
  int32_t total;   /* for the first progress call */
  int16_t trim;
  FILE *stream;
  ProgressFn progress;
} ReceiveState;

static void send_byte(uint8_t byte) { rs_send_ctrl(byte); }

/* Reads the rest of a frame begun with SOH or STX: 1 when whole and good. */
static int16_t read_frame(ReceiveState *s, int16_t start) {
  uint8_t *frame = rs_xmodem_buffer.frame;
  s->size = start == ASCII_STX ? (int16_t)XM_LONG_BLOCK : (int16_t)XM_SHORT_BLOCK;
  int16_t length = (int16_t)(XM_HEAD + s->size + (s->crc != 0 ? 2 : 1));
  frame[0] = (uint8_t)start;
  for (int16_t i = 1; i < length; ++i) {
    int16_t b = xm_read_byte(XM_BYTE_SECONDS);
    if (b < 0) return 0;
    frame[i] = (uint8_t)b;
  }
  return (int16_t)(frame[1] + frame[2] == 255 && xm_check_frame(s->size, s->crc));
}

/* Waits for the next frame after sending `request` (a 'C' or NAK that starts the sender,
 * repeated while the line stays silent, or NO_REQUEST), the first byte for at most `wait`
 * seconds. A repeat of the block before is acknowledged and skipped; a damaged frame or
 * noise gets NAK once the line is quiet. FRAME_NEW for the expected block (unanswered), RS_EOT
 * (unanswered), or a failure: RS_TIMEOUT, RS_CANCELLED, RS_BAD_BLOCKS (cancelled). */
static int16_t receive_frame(ReceiveState *s, int16_t request, int16_t wait, int16_t timeout) {
  uint32_t call = timer_start();
  int16_t errors = 0;
  int16_t requests = 0;
  int16_t cans = 0;
  if (request != NO_REQUEST) send_byte((uint8_t)request);
  for (;;) {
    int16_t b = xm_read_byte(wait);
    if (b < 0) {
      if (request == NO_REQUEST || timer_has_expired(call, timeout)) return RS_TIMEOUT;
      if (request == XM_CRC && s->protocol != RS_YMODEM && ++requests >= CRC_REQUESTS) {
        request = ASCII_NAK;
        s->crc = 0;
      }
      send_byte((uint8_t)request);
      continue;
    }
    cans = b == ASCII_CAN ? (int16_t)(cans + 1) : (int16_t)0;
    if (cans == 2) return RS_CANCELLED;
    if (b == ASCII_CAN) continue;
    if (b == ASCII_EOT) return RS_EOT;
    if ((b == ASCII_SOH || b == ASCII_STX) && read_frame(s, b)) {
      uint8_t number = rs_xmodem_buffer.frame[1];
      if (number == s->expected) return FRAME_NEW;
      if (number == (uint8_t)(s->expected - 1)) {
        send_byte(ASCII_ACK);
        continue;
      }
      xm_cancel();
      return RS_BAD_BLOCKS;
    }
    if (++errors >= XM_TRIES) {
      xm_cancel();
      return RS_BAD_BLOCKS;
    }
    if (!xm_drop_until_quiet(timeout)) {
      xm_cancel();
      return RS_TIMEOUT;
    }
    send_byte(ASCII_NAK);
  }
}

/* Writes `count` bytes of `data`, no more than a known size leaves. */
static int16_t write_data(ReceiveState *s, const uint8_t *data, int32_t count) {
  if (s->left >= 0 && count > s->left) count = s->left;
  if (count > 0 && fwrite(data, 1, (size_t)count, s->stream) != (size_t)count) {
    xm_cancel();
    return RS_WRITE_ERROR;
  }
  if (s->left >= 0) s->left -= count;
  if (s->progress != NULL) s->progress(s->total, count);
  s->total = 0;
  return RS_OK;
}

/* Writes the block held back, now known to be the last when `last` is non-zero: then its
 * closing SUB bytes go when asked to and the size is not known. */
static int16_t write_held(ReceiveState *s, int16_t last) {
  XmodemBuffer *b = &rs_xmodem_buffer;
  int32_t count = b->held_count;
  if (count == 0) return RS_OK;
  if (last && s->trim && s->left < 0) {
    while (count > 0 && b->held[count - 1] == ASCII_SUB) --count;
  }
  b->held_count = 0;
  return write_data(s, b->held, count);
}

/* Takes the frame just received: writes the block before it and holds this one. */
static int16_t take_block(ReceiveState *s) {
  int16_t r = write_held(s, 0);
  if (r != RS_OK) return r;
  memcpy(rs_xmodem_buffer.held, rs_xmodem_buffer.frame + XM_HEAD, (size_t)s->size);
  rs_xmodem_buffer.held_count = s->size;
  s->expected = (uint8_t)(s->expected + 1);
  send_byte(ASCII_ACK);
  return RS_OK;
}

/* Block 0's fields into `file`: the name up to its NUL, then a decimal size and an octal
 * time, each when present. */
static void parse_block_zero(const ReceiveState *s, XmodemFile *file) {
  const uint8_t *data = rs_xmodem_buffer.frame + XM_HEAD;
  size_t at = 0;
  size_t n = 0;
  while (at < (size_t)s->size && data[at] != 0) {
    if (n < RS_XMODEM_NAME - 1) file->name[n++] = (char)data[at];
    ++at;
  }
  file->name[n] = '\0';
  ++at;
  if (at < (size_t)s->size && data[at] >= '0' && data[at] <= '9') {
    int64_t size = 0;
    while (at < (size_t)s->size && data[at] >= '0' && data[at] <= '9') {
      if (size <= INT32_MAX) size = size * 10 + (data[at] - '0');
      ++at;
    }
    file->size = size <= INT32_MAX ? (int32_t)size : -1;
    if (at < (size_t)s->size && data[at] == ' ') ++at;
    uint32_t mtime = 0;
    while (at < (size_t)s->size && data[at] >= '0' && data[at] <= '7') {
      mtime = mtime * 8 + (uint32_t)(data[at] - '0');
      ++at;
    }
    file->mtime = mtime;
  }
}

/* YMODEM's block 0, after a 'C': RS_OK with `file` filled (an empty name ends the batch). */
static int16_t receive_block_zero(ReceiveState *s, XmodemFile *file, int16_t timeout) {
  s->expected = 0;
  int16_t r = receive_frame(s, XM_CRC, START_SECONDS, timeout);
  if (r == RS_EOT) {
    /* The close of a file whose ACK was lost comes again: answer it and ask again. */
    send_byte(ASCII_ACK);
    r = receive_frame(s, XM_CRC, START_SECONDS, timeout);
  }
  if (r != FRAME_NEW) return r == RS_EOT ? (int16_t)RS_BAD_BLOCKS : r;
  parse_block_zero(s, file);
  s->expected = 1;
  send_byte(ASCII_ACK);
  return RS_OK;
}

/* The data blocks and the close, from the first request (`request`) on. */
static int16_t receive_data(ReceiveState *s, int16_t request, int16_t timeout) {
  int16_t r = receive_frame(s, request, START_SECONDS, timeout);
  for (;;) {
    if (r == FRAME_NEW) {
      r = take_block(s);
      if (r != RS_OK) return r;
      r = receive_frame(s, NO_REQUEST, timeout, timeout);
      continue;
    }
    if (r != RS_EOT) return r;
    /* A lone EOT may be noise: it is answered NAK, and taken when it comes again or when
     * nothing follows it. */
    send_byte(ASCII_NAK);
    r = receive_frame(s, NO_REQUEST, XM_BYTE_SECONDS + 1, timeout);
    if (r == RS_EOT || r == RS_TIMEOUT) {
      if (r == RS_EOT) send_byte(ASCII_ACK);
      return write_held(s, 1);
    }
  }
}

int16_t rs_xmodem_recv(int16_t protocol, int16_t trim, FILE *stream, XmodemFile *file,
                       ProgressFn progress, int16_t timeout) {
  XmodemFile batch_end;
  XmodemFile local;
  ReceiveState s = {protocol, 1, 1, 0, -1, -1, trim, stream, progress};
  if (file == NULL) file = &local;
  memset(file, 0, sizeof *file);
  file->size = -1;
  rs_xmodem_buffer.held_count = 0;

  if (protocol != RS_YMODEM) return receive_data(&s, XM_CRC, timeout);

  int16_t r = receive_block_zero(&s, file, timeout);
  if (r != RS_OK) return r;
  if (file->name[0] == '\0') return RS_NO_FILE;
  s.left = file->size;
  s.total = file->size;
  r = receive_data(&s, XM_CRC, timeout);
  if (r != RS_OK) return r;
  r = receive_block_zero(&s, &batch_end, timeout);
  if (r != RS_OK) return r;
  if (batch_end.name[0] != '\0') {
    xm_cancel();
    return RS_MORE_FILES;
  }
  return RS_OK;
}
