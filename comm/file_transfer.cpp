/* File transfer, whole files: the ENQ/ACK opening, the header block in its 16-byte or
 * 12-byte form, the data blocks and the EOT close, over the block layer and a C stream. */
#include <sys/stat.h>

#include "comm/block_receive.h"
#include "comm/transfer.h"
#include "serial/ascii.h"


/* Header sizes: the file's header, and its 12-byte form. */
enum { HEADER_SIZE = 16, SHORT_HEADER_SIZE = 12, SHORT_HEADER_REST = RS_BLOCK_DATA - 12 };

/* The size of the regular file open on `stream`, found without moving its position; -1 for
 * anything else (a pipe, a terminal) or a size beyond 32 bits. */
static int32_t stream_length(FILE *stream) {
  struct stat info;
  if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  if (info.st_size > INT32_MAX) return -1;
  return (int32_t)info.st_size;
}

static uint32_t get_le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put_le32(uint8_t *p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(value >> (8 * i));
}

/* Builds a block of `count` send-data bytes and sends it. */
static int16_t send_data_block(TransferBuffer *buffer, int16_t count, int16_t timeout) {
  (void)rs_build_block(buffer, count);
  return rs_send_block(buffer, timeout);
}

int16_t rs_send_file(int16_t form, FILE *stream, ProgressFn progress, int16_t timeout) {
  TransferBuffer *buffer = &rs_transfer;
  int16_t r;
  size_t n;
  int32_t total;

  rs_send_ctrl(ASCII_ENQ);
  r = rs_wait_enq_answer(timeout);
  if (r != RS_ACK) return r;

  buffer->block_number = 0;
  total = stream_length(stream);

  n = fread(buffer->send_data, 1, HEADER_SIZE, stream);
  if (n < HEADER_SIZE) return RS_FILE_SHORT;
  if (form != 0) {
    r = send_data_block(buffer, HEADER_SIZE, timeout);
  } else {
    uint8_t *length = buffer->send_data + 4;
    put_le32(length, get_le32(length) - 4);
    r = send_data_block(buffer, SHORT_HEADER_SIZE, timeout);
    if (r == RS_OK) {
      size_t m = fread(buffer->send_data + SHORT_HEADER_SIZE, 1, SHORT_HEADER_REST, stream);
      r = send_data_block(buffer, (int16_t)(m + SHORT_HEADER_SIZE), timeout);
      n = m + HEADER_SIZE;
    }
  }

  for (;;) {
    if (progress != NULL) progress(total, (int32_t)n);
    total = 0;
    if (r != RS_OK || feof(stream) || ferror(stream)) break;
    n = fread(buffer->send_data, 1, RS_BLOCK_DATA, stream);
    if (n > 0) r = send_data_block(buffer, (int16_t)n, timeout);
  }
  if (ferror(stream)) return RS_READ_ERROR;
  if (r != RS_OK) return r;

  rs_send_ctrl(ASCII_EOT);
  r = rs_wait_ack_nak(timeout);
  return r == RS_ACK ? (int16_t)RS_OK : r;
}

int16_t rs_recv_file(FILE *stream, ProgressFn progress, int16_t timeout) {
  TransferBuffer *buffer = &rs_transfer;
  int16_t first = 1;
  int32_t total = 0;
  int16_t r = rs_wait_char(ASCII_ENQ, timeout);
  if (r != RS_OK) return r;

  rs_send_ctrl(ASCII_ACK);
  buffer->block_number = 0;
  for (;;) {
    /* A sender never sends EOT before block 0 (a file shorter than the header is refused
     * before any block), so one there is no end. */
    r = rs_recv_frame(buffer, timeout, !first);
    if (r == RS_EOT) return RS_OK;
    if (r != RS_OK) return r;

    /* A count above the field with a matching complement carries the whole field. */
    size_t count = buffer->frame[RS_FRAME_COUNT];
    if (count > RS_BLOCK_DATA) count = RS_BLOCK_DATA;
    size_t written = fwrite(buffer->frame + RS_FRAME_DATA, 1, count, stream);
    if (written != count) return RS_WRITE_ERROR;

    if (first) {
      total = (int32_t)get_le32(buffer->frame + RS_FRAME_DATA + 4);
      first = 0;
    }
    buffer->block_number = (uint8_t)(buffer->block_number + 1);
    if (progress != NULL) progress(total, (int32_t)(uint32_t)written);
    total = 0;
  }
}
