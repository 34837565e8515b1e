/* The message link's side of the receive interrupt: the handlers for a received ENQ, NAK
 * and ACK while the link is enabled. */
#ifndef LINK_LINK_H
#define LINK_LINK_H

#ifdef __cplusplus
extern "C" {
#endif

void link_handle_enq(void);
void link_handle_nak(void);
void link_handle_ack(void);

/* Hands the three handlers to the driver's receive interrupt. */
void link_attach_handlers(void);

#ifdef __cplusplus
}
#endif

#endif
