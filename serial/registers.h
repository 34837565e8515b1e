/* Register ports and bits of the serial hardware that the driver and the message link program:
 * on the PC-9801 the 8251 USART, system ports B and C, the 8253 timer and the master 8259; on
 * the IBM type the 8250 UART (offsets from its base port) and the master 8259. Each constant
 * says what it means and which way it goes. Shared by serial/, link/ and their tests. */
#ifndef SERIAL_REGISTERS_H
#define SERIAL_REGISTERS_H

#include <stdint.h>

/* ---- PC-9801: 8251 USART ---- */

enum {
  kUsartData = 0x30,   /* received byte (read), byte to send (write) */
  kUsartStatus = 0x32, /* status (read) */
  kUsartCommand = 0x32 /* mode byte after a reset, then command bytes (write) */
};

/* Status (read). */
enum {
  USART_ST_TXRDY = 0x01,       /* transmitter takes a byte */
  USART_ST_RXRDY = 0x02,       /* a received byte is ready */
  USART_ST_TXEMPTY = 0x04,     /* transmitter empty */
  USART_ST_ERRORS = 0x38,      /* parity, overrun, framing error */
  USART_ST_DSR = 0x80,         /* data set ready on */
  USART_ST_STATUS_BITS = 0xB4  /* TxEMPTY, overrun, framing, DSR: the line-status bits */
};

/* Command bytes and bits (write). */
enum {
  USART_CMD_OFF = 0x00,       /* transmitter, receiver, DTR and RTS off */
  USART_CMD_DTR = 0x02,       /* bit: DTR on */
  USART_CMD_DTR_ONLY = 0x02,  /* DTR on; RTS, transmitter and receiver off */
  USART_CMD_LINES_OFF = 0x15, /* TxEN, RxEN, error reset: the normal command less DTR, RTS */
  USART_CMD_RTS = 0x20,       /* bit: RTS on */
  USART_CMD_NORMAL = 0x37,    /* TxEN, DTR, RxEN, error reset, RTS */
  USART_CMD_BREAK = 0x3F,     /* the normal command with send break */
  USART_CMD_RESET = 0x40      /* bit: internal reset, the next byte is a mode byte */
};

/* ---- PC-9801: system ports (8255) ---- */

enum {
  kSysPortB = 0x33, /* modem inputs, active low (read) */
  kSysPortC = 0x35  /* serial receive interrupt enable among other bits (read, write) */
};

enum {
  SYSB_CD_OFF = 0x20, /* port B: carrier not detected */
  SYSB_CS_OFF = 0x40, /* port B: clear-to-send not asserted */
  SYSC_RX_INT = 0x01  /* port C: serial receive interrupt enable */
};

/* ---- PC-9801: 8253 timer and master 8259 ---- */

enum {
  kPitCounter0 = 0x71,        /* counter 0: the interval timer (write) */
  kPitCounter2 = 0x75,        /* counter 2: the baud-rate generator (write) */
  kPitControl = 0x77,         /* mode register (write) */
  kPc98PicCommand = 0x00,     /* master 8259 command (write) */
  kPc98PicMask = 0x02,        /* master 8259 mask register (read, write) */
  kPc98SerialVector = 0x0C,   /* vector of the serial interrupt */
  kPc98BiosClockByte = 0x0501 /* BIOS work byte that tells the timer clock (read) */
};

enum {
  PIT_COUNTER0_ONESHOT = 0x30, /* counter 0, low then high byte, mode 0, binary */
  PIT_COUNTER2_SQUARE = 0xB6,  /* counter 2, low then high byte, mode 3, binary */
  PIC98_IRQ0 = 0x01,           /* mask bit of the timer interrupt */
  PIC98_IRQ4 = 0x10            /* mask bit of the serial interrupt */
};

/* ---- IBM type: 8250 UART, as offsets from the port's base ---- */

enum {
  kIbmFirstBase = 0x3F8,  /* base port of the first serial port (vector 0x0C, IRQ 4) */
  kIbmSecondBase = 0x2F8  /* base port of the second serial port (vector 0x0B, IRQ 3) */
};

/* With LCR_DLAB clear. */
enum {
  kUartRbr = 0, /* receive buffer (read) */
  kUartThr = 0, /* transmit holding register (write) */
  kUartIer = 1, /* interrupt enable (write) */
  kUartLcr = 3, /* line control (read, write) */
  kUartMcr = 4, /* modem control (write) */
  kUartLsr = 5, /* line status (read; reading clears its error bits) */
  kUartMsr = 6  /* modem status (read; reading clears its delta bits) */
};

/* With LCR_DLAB set: the divisor latch in place of the first two registers. */
enum {
  kUartDll = 0, /* divisor latch, low byte (write) */
  kUartDlm = 1  /* divisor latch, high byte (write) */
};

enum {
  IER_RX = 0x01,      /* interrupt on received data */
  LCR_STOP = 0x04,    /* 2 stop bits */
  LCR_SBC = 0x40,     /* set break */
  LCR_DLAB = 0x80,    /* divisor latch access */
  MCR_DTR = 0x01,     /* data terminal ready */
  MCR_RTS = 0x02,     /* request to send */
  MCR_OUT2 = 0x08,    /* gates the UART's interrupt line: kept on in every value */
  MCR_RTS_OFF = 0x09, /* DTR, OUT2; RTS off */
  MCR_NORMAL = 0x0B,  /* DTR, RTS, OUT2 */
  LSR_DR = 0x01,      /* a received byte is ready */
  LSR_ERRORS = 0x0E,  /* overrun, parity, framing error */
  LSR_THRE = 0x20,    /* transmit holding register empty */
  LSR_TEMT = 0x40,    /* transmitter empty */
  MSR_CTS = 0x10,     /* clear to send */
  MSR_DSR = 0x20,     /* data set ready */
  MSR_RI = 0x40,      /* ring indicator */
  MSR_DCD = 0x80      /* carrier detect */
};

/* The base port of a port index: 0 the first port, any other the second (as the IRQ choice
 * reads it). */
static inline uint16_t ibm_base_port(int16_t port_index) {
  return port_index == 0 ? (uint16_t)kIbmFirstBase : (uint16_t)kIbmSecondBase;
}

/* ---- IBM type: master 8259 and the user tick ---- */

enum {
  kIbmPicCommand = 0x20, /* master 8259 command (write) */
  kIbmPicMask = 0x21,    /* master 8259 mask register (read, write) */
  kUserTickVector = 0x1C /* vector of the user timer tick */
};

enum {
  PIC_IRQ3 = 0x08, /* mask bit of the second port's interrupt */
  PIC_IRQ4 = 0x10, /* mask bit of the first port's interrupt */
  PIC_EOI = 0x20   /* non-specific end of interrupt, both families (write to the command) */
};

#endif
