/* The message link's receive-interrupt handlers. Until the block transfer exists, a control
 * byte handed to the link is consumed: it never reaches the receive ring. */
#include "link/link.h"

#include "serial/link_hooks.h"

extern "C" {

void link_handle_enq(void) {}
void link_handle_nak(void) {}
void link_handle_ack(void) {}

void link_attach_handlers(void) {
  rs_link_handlers.enq = link_handle_enq;
  rs_link_handlers.nak = link_handle_nak;
  rs_link_handlers.ack = link_handle_ack;
}

}  // extern "C"
