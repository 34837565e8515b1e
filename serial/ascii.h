/* The ASCII control characters of the system's protocols, defined once: the driver's flow
 * control and answers, the block transfer's frames, the message link's exchange, and the
 * tools that show them. C API, usable from C and C++. */
#ifndef SERIAL_ASCII_H
#define SERIAL_ASCII_H

enum {
  ASCII_SOH = 0x01,  /* start of a block */
  ASCII_STX = 0x02,  /* start of an XMODEM-1K block */
  ASCII_EOT = 0x04,  /* end of a transfer */
  ASCII_ENQ = 0x05,  /* a request to send */
  ASCII_ACK = 0x06,  /* taken */
  ASCII_XON = 0x11,  /* flow control: send again (DC1) */
  ASCII_XOFF = 0x13, /* flow control: hold (DC3) */
  ASCII_NAK = 0x15,  /* refused, or send again */
  ASCII_CAN = 0x18,  /* cancelled */
  ASCII_SUB = 0x1A   /* the filler of a short block */
};

#endif
