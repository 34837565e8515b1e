/* Command transport, the terminal loop: received bytes to the screen, key codes to the line,
 * until the user types the commercial at. */
#include "comm/comm.h"
#include "platform/platform.h"
#include "serial/serial.h"

enum {
  KEY_QUIT = 0x40, /* "@": leaves the loop, not sent */
  KEY_NONE = 0xFF  /* what the key read gives for no character: dropped */
};

void rs_terminal(void) {
  console_raw_begin();
  for (;;) {
    if (rs_rxcount() != 0) console_put_byte((uint8_t)rs_getc());
    if (console_key_ready()) {
      uint8_t key = console_read_key();
      if (key == KEY_QUIT) break;
      if (key != KEY_NONE) rs_send_ctrl(key);
    }
  }
  console_raw_end();
}
