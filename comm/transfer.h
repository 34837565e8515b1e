/* File transfer over the command transport: an ENQ/ACK opening, numbered 134-byte blocks of
 * 128 data bytes with an 8-bit checksum, each answered with ACK or NAK, and an EOT close.
 * Works on a caller's open C stream; one static block buffer, so one transfer at a time. */
#ifndef COMM_TRANSFER_H
#define COMM_TRANSFER_H

#include <stdint.h>
#include <stdio.h>

#include "comm/comm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Block layout on the line: SOH, number, 255 - number, count, 255 - count, 128 data bytes
 * (count bytes, then SUB fill), checksum (the 8-bit sum of the data field plus it is 0). */
enum {
  RS_BLOCK_DATA = 128,     /* data field */
  RS_FRAME_SIZE = 134,     /* whole frame */
  RS_FRAME_NUMBER = 1,     /* offsets in the frame */
  RS_FRAME_NUMBER_INV = 2,
  RS_FRAME_COUNT = 3,
  RS_FRAME_COUNT_INV = 4,
  RS_FRAME_DATA = 5,
  RS_FRAME_CHECKSUM = 133
};

/* The block buffer. block_number: sending, the number of the next block to send; receiving,
 * the number expected next; 0 at the start of each transfer, wrapping from 255 to 0. frame:
 * the block being sent or received. send_data: the file bytes of the next block to send. */
typedef struct TransferBuffer {
  uint8_t block_number;
  uint8_t frame[RS_FRAME_SIZE];
  uint8_t send_data[RS_BLOCK_DATA];
} TransferBuffer;

/* The one buffer that rs_send_file and rs_recv_file use. */
extern TransferBuffer rs_transfer;

/* Called after each block with (total, count): the first call of a transfer carries the file
 * length in total (the sender's length of its file, -1 when it has none; the receiver's the
 * value in header bytes 4 to 7), every later call 0; count is the bytes read or written.
 * It must not start another transfer. NULL means no calls. */
typedef void (*ProgressFn)(int32_t total, int32_t count);

/* Fills the frame from send_data[0..count-1] and the block number: 0, or 1 with nothing
 * written when count lies outside 0 to 128. */
int16_t rs_build_block(TransferBuffer *buffer, int16_t count);

/* Sends the frame and waits for the answer; sends it again after each NAK while the call
 * timer runs. RS_OK on ACK (the block number then advances, modulo 256); RS_TIMEOUT. */
int16_t rs_send_block(TransferBuffer *buffer, int16_t timeout);

/* Receives one frame into the buffer. A good frame (SOH, the expected number and its
 * complement, the count's complement, the checksum) is answered with ACK: RS_OK, the block
 * number left for the caller to advance. Any other frame gets NAK and is awaited again while
 * the call timer runs; a first byte other than SOH already makes it one. Before that NAK the
 * bytes that follow are dropped until the line has been quiet for about 100 ms (measured with
 * the interval timer, which is left idle), or the call timer runs out. EOT as the first byte
 * of a frame, with a quiet line after it, is answered with ACK: RS_EOT; with bytes behind it,
 * it is noise in a damaged frame. RS_TIMEOUT when a byte or the call timer expires (nothing
 * is sent then). */
int16_t rs_recv_block(TransferBuffer *buffer, int16_t timeout);

/* Sends the file open for reading on `stream` from its position: ENQ (answered ACK), block 0
 * with the 16-byte header, the rest in 128-byte blocks, EOT (answered ACK). form 0 sends the
 * 12-byte header form instead: bytes 0 to 11 with the 32-bit little-endian value at 4 to 7
 * reduced by 4, alone in block 0 and again at the head of block 1; file bytes 12 to 15 are
 * not sent. The stream is neither closed nor repositioned. Results: RS_OK; RS_NAK for a
 * refused ENQ or EOT; RS_FILE_SHORT when the first read gives fewer than 16 bytes (nothing
 * sent after the handshake); RS_READ_ERROR after a read error (no EOT); RS_TIMEOUT. */
int16_t rs_send_file(int16_t form, FILE *stream, ProgressFn progress, int16_t timeout);

/* Receives a file onto `stream`: waits for ENQ (dropping other bytes), answers ACK, writes
 * the data bytes of every block, block 0 included, and ends on EOT. An EOT before block 0 is
 * no end: it gets NAK and block 0 is awaited until the time-out. Results: RS_OK;
 * RS_WRITE_ERROR when the stream takes fewer bytes than a block carries (the block was
 * already acknowledged); RS_TIMEOUT. A count above 128 with a matching complement writes the
 * whole 128-byte field. */
int16_t rs_recv_file(FILE *stream, ProgressFn progress, int16_t timeout);

#ifdef __cplusplus
}
#endif

#endif
