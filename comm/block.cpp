/* File transfer, one block: building a frame from the data to send, sending it until it is
 * acknowledged, and receiving and judging a frame. Sits on the transport's sends and waits. */
#include "comm/block_receive.h"
#include "comm/quiet.h"
#include "comm/second_timer.h"
#include "comm/transfer.h"
#include "serial/ascii.h"


TransferBuffer rs_transfer;

int16_t rs_build_block(TransferBuffer *buffer, int16_t count) {
  uint8_t *frame = buffer->frame;
  uint8_t sum = 0;
  if (count < 0 || count > RS_BLOCK_DATA) return 1;
  frame[0] = ASCII_SOH;
  frame[RS_FRAME_NUMBER] = buffer->block_number;
  frame[RS_FRAME_NUMBER_INV] = (uint8_t)(255 - buffer->block_number);
  frame[RS_FRAME_COUNT] = (uint8_t)count;
  frame[RS_FRAME_COUNT_INV] = (uint8_t)(255 - count);
  for (int16_t i = 0; i < RS_BLOCK_DATA; ++i) {
    uint8_t byte = i < count ? buffer->send_data[i] : (uint8_t)ASCII_SUB;
    frame[RS_FRAME_DATA + i] = byte;
    sum = (uint8_t)(sum + byte);
  }
  frame[RS_FRAME_CHECKSUM] = (uint8_t)(0 - sum);
  return 0;
}

int16_t rs_send_block(TransferBuffer *buffer, int16_t timeout) {
  uint32_t call = timer_start();
  for (;;) {
    if (timer_has_expired(call, timeout)) return RS_TIMEOUT;
    rs_send_raw(buffer->frame, RS_FRAME_SIZE);
    int16_t answer = rs_wait_ack_nak(timeout);
    if (answer == RS_ACK) {
      buffer->block_number = (uint8_t)(buffer->block_number + 1);
      return RS_OK;
    }
    if (answer != RS_NAK) return answer;
  }
}

/* A whole frame as received: start byte, the expected number, both complements and the
 * checksum, which `sum` (the negated sum of the data field) must equal. */
static int16_t frame_is_good(const TransferBuffer *buffer, uint8_t sum) {
  const uint8_t *frame = buffer->frame;
  return frame[0] == ASCII_SOH && frame[RS_FRAME_NUMBER] == buffer->block_number &&
         frame[RS_FRAME_NUMBER_INV] == (uint8_t)(255 - buffer->block_number) &&
         frame[RS_FRAME_COUNT_INV] == (uint8_t)(255 - frame[RS_FRAME_COUNT]) &&
         frame[RS_FRAME_CHECKSUM] == sum;
}

/* A damaged frame is answered NAK only once the line is quiet, so the rest of it is never
 * read as the start of the next: a lost SOH or a duplicated byte then costs a repeat of the
 * block, never a frame taken from the middle of another. An EOT is the end only when nothing
 * follows it: an EOT with bytes behind it is a damaged frame's byte. The quiet wait after an
 * EOT is heard out even when the call's time runs out during it. */
int16_t rs_recv_frame(TransferBuffer *buffer, int16_t timeout, int16_t eot_ends) {
  uint32_t call = timer_start();
  for (;;) {
    uint8_t sum = 0;
    int16_t complete = 1;
    int16_t quiet = 0;
    if (timer_has_expired(call, timeout)) return RS_TIMEOUT;
    for (int16_t i = 0; i < RS_FRAME_SIZE; ++i) {
      if (!await_byte(timeout)) return RS_TIMEOUT;
      uint8_t byte = (uint8_t)rs_getc();
      buffer->frame[i] = byte;
      if (i == 0 && byte != ASCII_SOH) {
        complete = 0;
        quiet = byte == ASCII_EOT && rs_stays_quiet();
        if (quiet && eot_ends) {
          rs_send_ctrl(ASCII_ACK);
          return RS_EOT;
        }
        break;
      }
      if (i >= RS_FRAME_DATA && i < RS_FRAME_CHECKSUM) sum = (uint8_t)(sum - byte);
    }
    if (complete && frame_is_good(buffer, sum)) {
      rs_send_ctrl(ASCII_ACK);
      return RS_OK;
    }
    if (!quiet) (void)rs_drop_until_quiet(call, timeout);
    rs_send_ctrl(ASCII_NAK);
  }
}

int16_t rs_recv_block(TransferBuffer *buffer, int16_t timeout) {
  return rs_recv_frame(buffer, timeout, 1);
}
