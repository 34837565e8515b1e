/* Driver-internal declarations shared by the files of serial/: the family test, the ring
 * helpers, the handling of one received byte, and the register maps of both chip families.
 * Nothing outside serial/ (and its tests) includes this. */
#ifndef SERIAL_SERIAL_INTERNAL_H
#define SERIAL_SERIAL_INTERNAL_H

#include <stdint.h>

#include "serial/serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Control characters the driver itself acts on. */
enum {
  ASCII_ENQ = 0x05,
  ASCII_ACK = 0x06,
  ASCII_NAK = 0x15,
  ASCII_XON = 0x11,
  ASCII_XOFF = 0x13
};

/* The one dispatch rule: 2, 3 and 4 are the IBM type, every other value the PC-9801. */
static inline int16_t rs_is_ibm(int16_t machine) {
  return (int16_t)(machine >= RS_MACHINE_IBMPC && machine <= RS_MACHINE_AX);
}

/* Number of baud codes (0..9) in every BaudTable. */
enum { RS_BAUD_CODES = 10 };

/* PC-9801 registers. */
enum {
  kUsartData = 0x30,    /* 8251 data: received byte (read), byte to send (write) */
  kUsartCommand = 0x32, /* 8251 mode byte after reset, then command bytes (write) */
  kUsartStatus = 0x32,  /* 8251 status (read) */
  kSysPortB = 0x33,     /* system port B (read): modem inputs, active low */
  kSysPortC = 0x35,     /* system port C: serial receive interrupt enable */
  kPitCounter0 = 0x71,  /* 8253 counter 0: interval timer */
  kPitCounter2 = 0x75,  /* 8253 counter 2: baud-rate generator */
  kPitControl = 0x77,   /* 8253 mode register */
  kPc98PicCommand = 0x00, /* master 8259 command */
  kPc98PicMask = 0x02,    /* master 8259 mask register */
  kPc98SerialVector = 0x0C,
  kPc98BiosClockByte = 0x0501 /* BIOS work byte that tells the timer clock */
};

enum {
  USART_ST_TXEMPTY = 0x04, /* transmitter empty */
  USART_ST_ERRORS = 0x38,  /* parity, overrun, framing error */
  USART_ST_STATUS_BITS = 0xB4, /* TxEMPTY, overrun, framing, DSR: the line-status bits */
  USART_CMD_OFF = 0x00,    /* transmitter, receiver, DTR and RTS off */
  USART_CMD_RESET = 0x40,  /* internal reset: next byte is a mode byte */
  USART_CMD_NORMAL = 0x37, /* TxEN, DTR, RxEN, error reset, RTS */
  USART_CMD_BREAK = 0x3F,  /* the normal command with send break */
  USART_CMD_DTR_ONLY = 0x02, /* DTR on; RTS, transmitter and receiver off */
  USART_CMD_LINES_OFF = 0x15, /* TxEN, RxEN, error reset: the normal command less DTR, RTS */
  USART_CMD_DTR = 0x02,    /* command bit: DTR on */
  USART_CMD_RTS = 0x20,    /* command bit: RTS on */
  SYSB_CS_OFF = 0x40,      /* port B: clear-to-send not asserted */
  SYSC_RX_INT = 0x01,      /* port C: serial receive interrupt enable */
  PIC98_IRQ0 = 0x01,       /* mask bit of the timer interrupt */
  PIC98_IRQ4 = 0x10,       /* mask bit of the serial interrupt */
  PIT_COUNTER2_SQUARE = 0xB6, /* counter 2, low then high byte, mode 3, binary */
  PIT_COUNTER0_ONESHOT = 0x30 /* counter 0, low then high byte, mode 0, binary */
};

/* IBM-type registers. */
enum {
  kIbmPicCommand = 0x20, /* master 8259 command */
  kIbmPicMask = 0x21,    /* master 8259 mask register */
  kUserTickVector = 0x1C /* user timer tick */
};

enum {
  LCR_STOP2 = 0x04,  /* 2 stop bits */
  LCR_DLAB = 0x80,   /* divisor latch access */
  LCR_BREAK = 0x40,  /* set break */
  IER_RX = 0x01,     /* interrupt on received data */
  MCR_NORMAL = 0x0B, /* DTR, RTS, OUT2 */
  MCR_RTS_OFF = 0x09, /* DTR, OUT2; RTS off */
  MCR_DTR = 0x01,    /* data terminal ready */
  MCR_RTS = 0x02,    /* request to send */
  MCR_OUT2 = 0x08,   /* gates the UART's interrupt line: kept on */
  LSR_ERRORS = 0x0E, /* overrun, parity, framing error */
  LSR_THRE = 0x20,   /* transmit holding register empty */
  LSR_TEMT = 0x40,   /* transmitter empty */
  MSR_CTS = 0x10,    /* clear to send */
  PIC_EOI = 0x20     /* non-specific end of interrupt, both families */
};

/* One entry of the IBM-type PortTable: the vector and the UART register ports of a port. */
typedef struct IbmPortEntry {
  uint8_t vector;
  uint16_t lcr;
  uint16_t dll;
  uint16_t rbr;
  uint16_t thr;
  uint16_t dlm;
  uint16_t ier;
  uint16_t mcr;
  uint16_t lsr;
  uint16_t msr;
} IbmPortEntry;

/* The PortTable entry for `port_index`. The open refuses indexes other than 0 and 1; any
 * non-zero index reaching here names the second port, as it does for the IRQ choice. */
const IbmPortEntry *ibm_ports(void);

/* The end of both opens, with interrupts masked: ring indexes, flow fields, water marks. */
void rs_open_tail(int16_t flow);

/* Gives both rings' blocks back; each ring is left empty with no buffer and size 0. */
void rs_release_rings(void);

/* Stores one byte in a ring: 1 when stored, 0 when the ring is full (or was never allocated). */
int16_t ring_put(RingBuffer *ring, uint8_t byte);

/* Takes the oldest byte from a ring that is not empty. */
uint8_t ring_take(RingBuffer *ring);

/* Handles one byte read by a receive interrupt, with interrupts masked: link control bytes,
 * XON/XOFF, the store in the receive ring and the water marks. Returns the flow-control byte
 * the interrupt must now send (ASCII_XOFF, or ASCII_XON when `xon_from_isr` is non-zero), or 0. */
uint8_t rs_receive_byte(uint8_t byte, int16_t xon_from_isr);

/* Non-zero once an IBM-type interval has been started, so a cancel has a handler to put back.
 * Cleared only at program start (and by test fixtures). */
extern int16_t tick_vector_saved;

#ifdef __cplusplus
}
#endif

#endif
