/* The one upward call of the driver: the receive interrupt hands ENQ, NAK and ACK to the
 * message link while `link_on` is -1. The link fills this table; the driver never links to
 * the link library, so the libraries stay layered. An empty entry consumes the byte. */
#ifndef SERIAL_LINK_HOOKS_H
#define SERIAL_LINK_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Called from inside the receive interrupt, with interrupts masked, after the byte was read
 * and before the end-of-interrupt command; may run a whole link exchange on the controller. */
typedef void (*LinkControlHandler)(void);

typedef struct LinkHandlers {
  LinkControlHandler enq;
  LinkControlHandler nak;
  LinkControlHandler ack;
} LinkHandlers;

/* Zero at program start; defined in serial/. */
extern LinkHandlers rs_link_handlers;

/* Called on each pass of rs_flush's wait while a link send is pending, with interrupts
 * enabled: the link ends there a send whose ENQ has gone unanswered too long. Zero at program
 * start; defined in serial/. */
extern LinkControlHandler rs_link_send_wait;

#ifdef __cplusplus
}
#endif

#endif
