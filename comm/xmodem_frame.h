/* The pieces both XMODEM directions share: the control bytes, the frame buffer, the checks,
 * the timed byte waits and the cancel. Internal to comm/. */
#ifndef COMM_XMODEM_FRAME_H
#define COMM_XMODEM_FRAME_H

#include <stdint.h>

#include "comm/xmodem.h"
#include "serial/ascii.h"

/* Besides serial/ascii.h's control characters: the receiver's request for CRC-16. */
enum { XM_CRC = 'C' };

enum {
  XM_SHORT_BLOCK = 128,
  XM_LONG_BLOCK = 1024,
  XM_HEAD = 3,                                 /* start byte, number, 255 - number */
  XM_FRAME_MAX = XM_HEAD + XM_LONG_BLOCK + 2,  /* with a CRC */
  XM_TRIES = 10,                               /* tries at one block before giving up */
  XM_BYTE_SECONDS = 1                          /* the longest gap inside a block: 1 to 2 s */
};

/* The one frame buffer: the frame being sent or received, and on receive the last good
 * block, held back until the next one shows it was not the last. */
typedef struct XmodemBuffer {
  uint8_t frame[XM_FRAME_MAX];
  uint8_t held[XM_LONG_BLOCK];
  int16_t held_count;
} XmodemBuffer;

extern XmodemBuffer rs_xmodem_buffer;

/* Fills the frame's head and check for a block of `size` data bytes already in place after
 * the head: SOH or STX by size, the number and its complement, CRC-16 (crc non-zero) or the
 * checksum. Returns the frame's length. */
int16_t xm_seal_frame(uint8_t number, int16_t size, int16_t crc);

/* 1 when the block of `size` bytes in the frame carries a good check. */
int16_t xm_check_frame(int16_t size, int16_t crc);

/* The next received byte as 0 to 255, or -1 when none comes within `seconds` (a timer of
 * whole seconds: `seconds` to `seconds` + 1 pass). */
int16_t xm_read_byte(int16_t seconds);

/* Tells the far end the transfer is over: CAN five times, the two it needs and a margin for
 * any lost on the line. */
void xm_cancel(void);

/* Drops received bytes until none has come for XM_BYTE_SECONDS: 1; 0 when bytes go on
 * coming for longer than `timeout` seconds. */
int16_t xm_drop_until_quiet(int16_t timeout);

#endif
