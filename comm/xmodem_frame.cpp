/* XMODEM frames and line waits shared by the sender and the receiver. */
#include "comm/xmodem_frame.h"

#include "comm/second_timer.h"
#include "serial/serial.h"

// Seals outgoing frames and verifies incoming ones in one shared buffer, so a frame must be
// finished with before the next is built or read. Callers put the data behind the head first;
// sealing then writes the head and check around it. The quiet wait is built on the timed
// single-byte read.
XmodemBuffer rs_xmodem_buffer;

uint16_t rs_xmodem_crc(uint16_t crc, const uint8_t *data, int16_t count) {
  for (int16_t i = 0; i < count; ++i) {
    crc = (uint16_t)(crc ^ (uint16_t)data[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // The bit shifted out decides whether the polynomial is folded in: from crc 0, byte 0x01
      // gives 0x0100, 0x8000 after seven shifts and 0x1021 after the eighth.
      crc = (crc & 0x8000) != 0 ? (uint16_t)(crc << 1 ^ 0x1021) : (uint16_t)(crc << 1);
    }
  }
  return crc;
}

static uint8_t checksum(const uint8_t *data, int16_t count) {
  uint8_t sum = 0;
  for (int16_t i = 0; i < count; ++i) sum = (uint8_t)(sum + data[i]);
  return sum;
}

int16_t xm_seal_frame(uint8_t number, int16_t size, int16_t crc) {
  uint8_t *frame = rs_xmodem_buffer.frame;
  uint8_t *data = frame + XM_HEAD;
  frame[0] = size == XM_LONG_BLOCK ? (uint8_t)ASCII_STX : (uint8_t)ASCII_SOH;
  frame[1] = number;
  frame[2] = (uint8_t)(255 - number);
  if (crc != 0) {
    uint16_t value = rs_xmodem_crc(0, data, size);
    // High byte first, the order xm_check_frame compares; 128 data bytes make a 133-byte frame.
    data[size] = (uint8_t)(value >> 8);
    data[size + 1] = (uint8_t)value;
    return (int16_t)(XM_HEAD + size + 2);
  }
  data[size] = checksum(data, size);
  return (int16_t)(XM_HEAD + size + 1);
}

int16_t xm_check_frame(int16_t size, int16_t crc) {
  const uint8_t *data = rs_xmodem_buffer.frame + XM_HEAD;
  if (crc != 0) {
    uint16_t value = rs_xmodem_crc(0, data, size);
    return (int16_t)(data[size] == (uint8_t)(value >> 8) && data[size + 1] == (uint8_t)value);
  }
  return (int16_t)(data[size] == checksum(data, size));
}

int16_t xm_read_byte(int16_t seconds) {
  if (!await_byte(seconds)) return -1;
  return rs_getc();
}

void xm_cancel(void) {
  static const uint8_t cancel[] = {ASCII_CAN, ASCII_CAN, ASCII_CAN, ASCII_CAN, ASCII_CAN};
  rs_send_raw(cancel, (int16_t)sizeof cancel);
}

int16_t xm_drop_until_quiet(int16_t timeout) {
  uint32_t call = timer_start();
  while (xm_read_byte(XM_BYTE_SECONDS) >= 0) {
    // Tested only after a byte has come, so silence returns 1 even past the timeout.
    if (timer_has_expired(call, timeout)) return 0;
  }
  return 1;
}
