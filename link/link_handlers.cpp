/* The message link's side of the receive interrupt: what a received ENQ, NAK or ACK does while
 * the link is enabled. A whole exchange runs here, from the request to the closing EOT; every
 * wait in it is bounded, so a peer that stops cannot hold the machine. */
#include "link/link.h"
#include "link/link_internal.h"

#include "serial/ascii.h"
#include "serial/serial.h"

extern "C" {

/* Modem-status reads before the sender's closing EOT. */
static const int16_t kEotPause = 30;

void link_handle_enq(void) {
  SerialPort *p = &rs_port;
  if (p->link_tx_pending == -1) {
    /* Both stations asked at once: neither message goes now. */
    (void)link_serial_put(ASCII_NAK);
    p->link_tx_state = LINK_TX_REFUSED;
    p->link_tx_pending = 0;
    return;
  }
  if (p->link_rx_state == LINK_RX_FULL) {
    (void)link_serial_put(ASCII_NAK);
    return;
  }
  if (link_serial_put(ASCII_ACK) != 0) return;
  if (link_serial_read_until(ASCII_SOH) != 0) return;
  rs_rts_off();
  int16_t r = link_recv_block(link_rx_block);
  p->link_rx_state = r == 0 ? (int16_t)LINK_RX_FULL : (int16_t)LINK_RX_EMPTY;
  rs_rts_on();
  (void)link_serial_read_until(ASCII_EOT);
}

void link_handle_nak(void) {
  SerialPort *p = &rs_port;
  if (p->link_tx_pending != -1) return;
  p->link_tx_state = LINK_TX_REFUSED;
  p->link_tx_pending = 0;
}

void link_handle_ack(void) {
  SerialPort *p = &rs_port;
  if (p->link_tx_pending != -1) return;
  int16_t state = LINK_TX_FAILED;
  if (link_serial_put(ASCII_SOH) == 0 &&
      link_wait_inputs(LINK_IN_CTS | LINK_IN_DSR, LINK_IN_DSR) == 0) {
    rs_rts_off();
    if (link_send_block(link_tx_block) == 0) state = LINK_TX_DONE;
    rs_rts_on();
    /* The receiver has left line mode when both its outputs are on again. */
    if (link_wait_inputs(LINK_IN_CTS | LINK_IN_DSR, LINK_IN_CTS | LINK_IN_DSR) == 0) {
      rs_status_delay(kEotPause);
      (void)link_serial_put(ASCII_EOT);
    }
  }
  p->link_tx_state = state;
  p->link_tx_pending = 0;
}

}  // extern "C"
