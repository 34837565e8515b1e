/* XMODEM and YMODEM file transfer over the command transport, beside the block transfer of
 * comm/transfer.h, for far ends such as lrzsz's sx/rx and sb/rb: numbered blocks of 128 or
 * 1024 bytes with an 8-bit checksum or a CRC-16, each answered ACK or NAK, an EOT close, and
 * for YMODEM a block 0 that carries the file's name, size and time. Works on a caller's open
 * C stream; one static frame buffer, so one transfer at a time. C API, usable from C and C++. */
#ifndef COMM_XMODEM_H
#define COMM_XMODEM_H

#include <stdint.h>
#include <stdio.h>

#include "comm/comm.h"
#include "comm/transfer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The protocols. The receiver chooses the check: 'C' asks for CRC-16, NAK for the checksum;
 * a receiver of any of them takes blocks of both sizes. */
enum {
  RS_XMODEM = 1,    /* 128-byte blocks; the receiver asks 'C' three times, then NAK */
  RS_XMODEM_1K = 2, /* 1024-byte blocks, a tail of 128 bytes or fewer in a 128-byte block */
  RS_YMODEM = 3     /* as XMODEM-1K with CRC-16, after a block 0 naming the file; one file */
};

/* Results beyond the transport's (comm/comm.h). */
enum {
  RS_CANCELLED = 24,    /* the far end cancelled the transfer (two CAN in a row) */
  RS_BAD_BLOCKS = 25,   /* ten bad tries at one block, or a block out of step: cancelled */
  RS_MORE_FILES = 26,   /* a YMODEM batch of more than one file: the first was received,
                           the rest refused */
  RS_NO_FILE = 27,      /* a YMODEM batch that ended before any file */
  RS_END_UNANSWERED = 28 /* every block acknowledged, the closing EOT not answered */
};

/* What YMODEM's block 0 carries. name: the name without folders (NUL-terminated; a received
 * one is cut at RS_XMODEM_NAME - 1 bytes and may hold any byte but NUL). size: bytes, -1 when
 * not known. mtime: seconds since 1970, 0 when not known. */
enum { RS_XMODEM_NAME = 256 };
typedef struct XmodemFile {
  char name[RS_XMODEM_NAME];
  int32_t size;
  uint32_t mtime;
} XmodemFile;

/* Sends the file open for reading on `stream` from its position. Waits up to `timeout`
 * seconds for the receiver's 'C' or NAK (other bytes are dropped), then sends the blocks,
 * each again after a NAK (ten tries), and EOT until it is answered ACK; YMODEM first sends
 * block 0 from `file` (name, size and mtime; NULL for an unnamed file of unknown size) and
 * after the file the empty block 0 that ends the batch. The last block is filled with SUB.
 * `progress` gets (size or -1, bytes) after the first block and (0, bytes) after each later
 * one. Results: RS_OK; RS_END_UNANSWERED when every block was acknowledged but the EOT got
 * no answer within `timeout` seconds (the file is there; its close is not confirmed);
 * RS_TIMEOUT when no other answer comes within `timeout` seconds (also for the start);
 * RS_CANCELLED; RS_BAD_BLOCKS; RS_READ_ERROR (the transfer is cancelled). */
int16_t rs_xmodem_send(int16_t protocol, FILE *stream, const XmodemFile *file,
                       ProgressFn progress, int16_t timeout);

/* Receives a file onto `stream`: asks for CRC-16 with 'C' (XMODEM falls back to NAK and the
 * checksum after three unanswered tries), takes each good block in order (ACK; a repeated
 * block is acknowledged again and not written; a damaged one gets NAK once the line is quiet)
 * and ends on EOT, which is answered NAK once and ACK when it comes again. YMODEM writes no
 * more than the size that block 0 gives and stores block 0 in `file` (which may be NULL);
 * XMODEM writes whole blocks, the SUB fill of the last one too, unless `trim` is non-zero,
 * which drops the SUB bytes that end the file. `progress` as for the sender, with the size
 * from block 0 (-1 for XMODEM). Waits `timeout` seconds for the sender's start and for each
 * block. Results: RS_OK; RS_TIMEOUT; RS_CANCELLED; RS_BAD_BLOCKS; RS_WRITE_ERROR (the
 * transfer is cancelled); RS_MORE_FILES, RS_NO_FILE (YMODEM). */
int16_t rs_xmodem_recv(int16_t protocol, int16_t trim, FILE *stream, XmodemFile *file,
                       ProgressFn progress, int16_t timeout);

/* The CRC-16 of XMODEM (polynomial 0x1021, initial value 0, most significant bit first) of
 * data[0..count-1] continued from `crc`. */
uint16_t rs_xmodem_crc(uint16_t crc, const uint8_t *data, int16_t count);

#ifdef __cplusplus
}
#endif

#endif
