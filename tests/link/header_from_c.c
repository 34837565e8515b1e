/* The link's public header compiled as C: a C program can call the link and read its states. */
#include "link/link.h"

/* Referenced by no test; its compiling is the check. */
int16_t link_header_from_c(void) {
  static const uint8_t header[LINK_HEADER_SIZE];
  if (link_send_state() == LINK_TX_FAILED) return link_send(1, 0, header, header);
  return (int16_t)(link_recv_state() == LINK_RX_EMPTY ? LINK_OK : LINK_NO_MESSAGE);
}
