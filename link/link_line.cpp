/* Line mode: one byte passed bit by bit over the modem handshake lines. The sender's DTR is the
 * strobe and its RTS the data bit, the receiver's RTS acknowledges each bit; bits go most
 * significant first, in pairs (DTR on, then off). Runs inside the receive interrupt. */
#include "link/link.h"
#include "link/link_internal.h"

#include "serial/serial.h"

extern "C" {

/* The input combinations the handshake waits for. */
enum {
  BOTH = LINK_IN_CTS | LINK_IN_DSR,
  CTS_ONLY = LINK_IN_CTS,
  DSR_ONLY = LINK_IN_DSR,
  NONE = 0
};

int16_t link_line_putc(uint8_t byte) {
  /* The receiver is ready: its RTS on, its DTR on. */
  if (link_wait_inputs(BOTH, BOTH) != 0) return -1;
  link_drive(0, 1);
  for (int16_t shift = 7; shift > 0; shift = (int16_t)(shift - 2)) {
    if (link_wait_inputs(LINK_IN_CTS, NONE) != 0) return -1;
    link_drive(1, (byte >> shift) & 1);
    if (link_wait_inputs(LINK_IN_CTS, CTS_ONLY) != 0) return -1;
    link_drive(0, (byte >> (shift - 1)) & 1);
  }
  if (link_wait_inputs(LINK_IN_CTS, NONE) != 0) return -1;
  link_drive(1, 0);
  return 0;
}

/* Takes one bit once the sender's DTR has changed: CTS read after a short pause, since the
 * sender changes DTR and RTS in one register write. */
static int16_t take_bit(void) {
  rs_delay(2);
  return link_cts_on();
}

int16_t link_line_getc(void) {
  int16_t value = 0;
  link_drive(1, 1);
  /* The sender has started: its RTS on, its DTR off. */
  if (link_wait_inputs(BOTH, CTS_ONLY) != 0) return -1;
  link_drive(1, 0);
  for (int16_t pair = 0; pair < 4; ++pair) {
    if (link_wait_inputs(LINK_IN_DSR, DSR_ONLY) != 0) return -1;
    int16_t bit = take_bit();
    link_drive(1, 1);
    value = (int16_t)(value * 2 + bit);
    if (link_wait_inputs(LINK_IN_DSR, NONE) != 0) return -1;
    bit = take_bit();
    link_drive(1, 0);
    value = (int16_t)(value * 2 + bit);
  }
  if (link_wait_inputs(LINK_IN_DSR, DSR_ONLY) != 0) return -1;
  return (int16_t)(value & 0xFF);
}

int16_t link_peer_idle(void) { return link_inputs() == DSR_ONLY ? (int16_t)0 : (int16_t)-1; }

}  // extern "C"
