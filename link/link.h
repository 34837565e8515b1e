/* The message link: two stations on one line exchange addressed messages (a 128-byte header
 * and up to 2048 data bytes) in the background. The main-line interface, the handlers the
 * receive interrupt calls for ENQ, NAK and ACK, the block transfer and the line-mode byte layer
 * over the modem handshake lines. Sits on the driver (serial/) and the transport (comm/). */
#ifndef LINK_LINK_H
#define LINK_LINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes. A block is the station byte, the header and the data: 129 to 2177 bytes. */
enum {
  LINK_BLOCK_SIZE = 2200, /* each block buffer */
  LINK_HEADER_SIZE = 128,
  LINK_MAX_DATA = 2048,
  LINK_MAX_NAKS = 10 /* bad blocks the receiver answers with NAK before it gives up (CAN) */
};

/* Results of the interface operations. */
enum {
  LINK_OK = 0,
  LINK_BAD_LENGTH = -1,
  LINK_OFF = -2,
  LINK_BUSY = -4,
  LINK_TO_SELF = -5,
  LINK_NO_MESSAGE = 4
};

/* Send states (link_tx_state) and receive states (link_rx_state). */
enum {
  LINK_TX_DONE = 0,     /* nothing outstanding; the last send, if any, was acknowledged */
  LINK_TX_WAITING = 5,  /* ENQ sent, the peer's answer not yet handled */
  LINK_TX_REFUSED = 6,  /* the peer answered NAK, both stations asked at once, or no answer */
  LINK_TX_FAILED = 888, /* the block transfer failed, or the send was cancelled */
  LINK_RX_EMPTY = 3,    /* no message waiting; an incoming ENQ is accepted */
  LINK_RX_FULL = 0      /* a message waits in link_rx_block; an incoming ENQ gets NAK */
};

/* Bounds, in seconds of clock_seconds(). A wait expires on the first clock reading that lies
 * more than the bound after its start, so a bound of T lasts T to T + 1 seconds.
 * LINK_WAIT_SECONDS bounds each single wait of an exchange (the transmitter, the awaited SOH
 * or EOT, one handshake step of line mode): a healthy peer answers each within milliseconds,
 * so only a peer that has stopped, or a host that has stalled the peer's process for
 * seconds, reaches it. LINK_ENQ_SECONDS bounds the wait for the peer's answer to ENQ, which a
 * running peer gives from its receive interrupt at once. */
enum {
  LINK_WAIT_SECONDS = 3,
  LINK_ENQ_SECONDS = 5
};

/* Length of the block in link_tx_block (data length + 129); the length field of the last
 * block received, as it came; the CRC register of the block being passed. */
extern uint16_t link_tx_length;
extern uint16_t link_rx_length;
extern uint16_t link_crc;

/* The message being sent and the message received: station byte, header, data. */
extern uint8_t link_tx_block[LINK_BLOCK_SIZE];
extern uint8_t link_rx_block[LINK_BLOCK_SIZE];

/* ---- Main-line interface ---- */

/* Enables the link as station `station` (its low byte travels as the sender byte) and hands
 * the ENQ, NAK and ACK handlers to the receive interrupt; clears link_tx_pending. The states
 * stay, except that a send still waiting for its answer (5) is cancelled and reported 888.
 * Always LINK_OK. */
int16_t link_enable(int16_t station);
/* Disables the link: LINK_OFF when it is not enabled, else LINK_OK. A send still waiting for
 * its answer is cancelled (state 888, nothing pending, a waiting rs_flush released); a
 * received message stays and can be fetched after the next link_enable. */
int16_t link_disable(void);
/* Queues one message for `station`: copies the station byte, the 128 header bytes and
 * `length` data bytes into link_tx_block, writes ENQ to the controller (past the transmit
 * ring, which is drained first as far as flow control allows) and makes the send pending
 * with state 5. Results, tested in this order: LINK_OFF; LINK_TO_SELF when `station` equals
 * the own station (all 16 bits); LINK_BAD_LENGTH for a length below 0 or above 2048;
 * LINK_BUSY while a send is outstanding; else LINK_OK. The outcome follows in
 * link_send_state. */
int16_t link_send(int16_t station, int16_t length, const uint8_t *header, const uint8_t *data);
/* Fetches the received message: LINK_OFF; LINK_NO_MESSAGE with nothing written when none
 * waits; else LINK_OK with the sender byte (0..255) in *sender, the data length in *length,
 * 128 bytes in header and *length bytes (never more than 2048) in data, and the receive
 * state back at 3. A stored block length below 129 reports 0 data bytes. Interrupts are taken
 * on entry. */
int16_t link_receive(uint8_t *header, uint8_t *data, uint16_t *sender, int16_t *length);
/* The send state (0, 5, 6, 888), or LINK_OFF while the link is off. Interrupts are taken on
 * entry, and a send whose ENQ has gone unanswered for LINK_ENQ_SECONDS ends here with 6. */
int16_t link_send_state(void);
/* The receive state (0 or 3), or LINK_OFF while the link is off. Interrupts are taken on
 * entry. */
int16_t link_recv_state(void);

/* ---- Receive-interrupt side: called with interrupts masked ---- */

/* A received ENQ: NAK when this station's own send is pending (state 6, nothing pending) or a
 * message waits unfetched; else ACK, then the whole block transfer as receiver up to the
 * closing EOT (receive state 0 for a good block, 3 otherwise). */
void link_handle_enq(void);
/* A received NAK: a pending send ends refused (6); otherwise nothing. */
void link_handle_nak(void);
/* A received ACK: with a send pending, the whole block transfer as sender up to the closing
 * EOT; state 0 when the receiver acknowledged the block, 888 otherwise; nothing pending
 * afterwards. Without a pending send, nothing. */
void link_handle_ack(void);

/* Sends link_tx_length bytes of `block` in line mode with its length and CRC, again on each
 * NAK. 0 when the receiver answered ACK; -1 for CAN, any other reply, or a wait that ran out
 * before the reply. */
int16_t link_send_block(const uint8_t *block);
/* Receives one block in line mode into `block` (nothing stored past LINK_BLOCK_SIZE),
 * answering NAK to up to LINK_MAX_NAKS bad blocks. 0 after a good block (answered ACK); -1
 * after CAN (one bad block too many, or a length field above LINK_BLOCK_SIZE, whose block is
 * read and discarded first) or a wait that ran out. */
int16_t link_recv_block(uint8_t *block);
/* Feeds the 8 bits of `byte`, least significant first, into link_crc (polynomial 0x1021). */
void link_crc_update(uint8_t byte);

/* Line mode, between rs_rts_off and rs_rts_on: one byte over the handshake lines, most
 * significant bit first. link_line_putc returns 0 once the receiver has taken all eight bits
 * and this station rests again (DTR on, RTS off), -1 when a handshake step waited longer than
 * LINK_WAIT_SECONDS. link_line_getc returns the byte (0..255) once the sender rests again,
 * or -1 likewise. link_peer_idle: 0 when the peer rests (CTS off, DSR on), else -1; one
 * reading, no wait. */
int16_t link_line_putc(uint8_t byte);
int16_t link_line_getc(void);
int16_t link_peer_idle(void);

#ifdef __cplusplus
}
#endif

#endif
