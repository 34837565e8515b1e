/* The message link's access to the controller of either family: bounded waits, the handshake
 * inputs and outputs of line mode, and control bytes on the serial data line written and read
 * past the driver's rings. Below the handlers and the line-mode byte layer. */
#include "link/link.h"
#include "link/link_internal.h"

#include "platform/platform.h"
#include "serial/serial.h"

extern "C" {

/* PC-9801: 8251 USART and system port B. */
enum {
  kUsartData = 0x30,    /* received byte (read), byte to send (write) */
  kUsartStatus = 0x32,  /* status (read) */
  kUsartCommand = 0x32, /* command (write) */
  kSysPortB = 0x33,     /* modem inputs, active low */
  USART_ST_RXRDY = 0x02,   /* a received byte is ready */
  USART_ST_TXEMPTY = 0x04, /* transmitter empty */
  USART_ST_DSR = 0x80,     /* data set ready on */
  USART_CMD_DTR = 0x02,    /* drives DTR; transmitter and receiver stay off in line mode */
  USART_CMD_RTS = 0x20,    /* drives RTS */
  SYSB_CS_OFF = 0x40       /* clear to send not asserted */
};

/* IBM type: 8250 registers as offsets from the port's base, and their bits. */
enum {
  kIbmFirstBase = 0x3F8,
  kIbmSecondBase = 0x2F8,
  kUartData = 0,  /* receive buffer (read), transmit holding (write) */
  kUartMcr = 4,   /* modem control */
  kUartLsr = 5,   /* line status */
  kUartMsr = 6,   /* modem status */
  LSR_DR = 0x01,              /* a received byte is ready */
  LSR_TX_IDLE = 0x60,         /* holding register and transmitter both empty */
  MCR_DTR = 0x01,
  MCR_RTS = 0x02,
  MCR_OUT2 = 0x08,            /* the UART's interrupt line; stays on in every value */
  MSR_CTS = 0x10,
  MSR_DSR = 0x20
};

static int16_t link_is_ibm(void) {
  return (int16_t)(rs_port.machine >= RS_MACHINE_IBMPC && rs_port.machine <= RS_MACHINE_AX);
}

static uint16_t ibm_base(void) {
  return rs_port.port_index == 0 ? (uint16_t)kIbmFirstBase : (uint16_t)kIbmSecondBase;
}

void link_bound_begin(LinkBound *bound) {
  bound->start = 0;
  bound->started = 0;
}

int16_t link_bound_over(LinkBound *bound, uint32_t seconds) {
  uint32_t now = clock_seconds();
  if (!bound->started) {
    bound->start = now;
    bound->started = 1;
    return 0;
  }
  return (int16_t)((uint32_t)(now - bound->start) > seconds);
}

uint8_t link_inputs(void) {
  uint8_t in = 0;
  if (link_is_ibm()) {
    uint8_t msr = port_in((uint16_t)(ibm_base() + kUartMsr));
    if (msr & MSR_CTS) in = (uint8_t)(in | LINK_IN_CTS);
    if (msr & MSR_DSR) in = (uint8_t)(in | LINK_IN_DSR);
    return in;
  }
  if ((port_in(kSysPortB) & SYSB_CS_OFF) == 0) in = (uint8_t)(in | LINK_IN_CTS);
  if (port_in(kUsartStatus) & USART_ST_DSR) in = (uint8_t)(in | LINK_IN_DSR);
  return in;
}

int16_t link_wait_inputs(uint8_t mask, uint8_t value) {
  LinkBound bound;
  link_bound_begin(&bound);
  while ((link_inputs() & mask) != value) {
    if (link_bound_over(&bound, LINK_WAIT_SECONDS)) return -1;
  }
  return 0;
}

void link_drive(int16_t dtr, int16_t rts) {
  if (link_is_ibm()) {
    uint8_t mcr = MCR_OUT2;
    if (dtr) mcr = (uint8_t)(mcr | MCR_DTR);
    if (rts) mcr = (uint8_t)(mcr | MCR_RTS);
    port_out((uint16_t)(ibm_base() + kUartMcr), mcr);
    return;
  }
  uint8_t command = 0;
  if (dtr) command = (uint8_t)(command | USART_CMD_DTR);
  if (rts) command = (uint8_t)(command | USART_CMD_RTS);
  port_out(kUsartCommand, command);
}

static int16_t serial_tx_empty(void) {
  if (link_is_ibm()) {
    return (int16_t)((port_in((uint16_t)(ibm_base() + kUartLsr)) & LSR_TX_IDLE) == LSR_TX_IDLE);
  }
  return (int16_t)((port_in(kUsartStatus) & USART_ST_TXEMPTY) != 0);
}

static int16_t serial_rx_ready(void) {
  if (link_is_ibm()) return (int16_t)((port_in((uint16_t)(ibm_base() + kUartLsr)) & LSR_DR) != 0);
  return (int16_t)((port_in(kUsartStatus) & USART_ST_RXRDY) != 0);
}

static int16_t serial_wait_tx_empty(void) {
  LinkBound bound;
  link_bound_begin(&bound);
  while (!serial_tx_empty()) {
    if (link_bound_over(&bound, LINK_WAIT_SECONDS)) return -1;
  }
  return 0;
}

int16_t link_serial_put(uint8_t byte) {
  if (serial_wait_tx_empty() != 0) return -1;
  port_out(link_is_ibm() ? (uint16_t)(ibm_base() + kUartData) : (uint16_t)kUsartData, byte);
  return serial_wait_tx_empty();
}

int16_t link_serial_read_until(uint8_t byte) {
  LinkBound bound;
  link_bound_begin(&bound);
  for (;;) {
    if (serial_rx_ready()) {
      uint16_t data = link_is_ibm() ? (uint16_t)(ibm_base() + kUartData) : (uint16_t)kUsartData;
      if (port_in(data) == byte) return 0;
    }
    /* Bytes other than the awaited one do not hold the bound off. */
    if (link_bound_over(&bound, LINK_WAIT_SECONDS)) return -1;
  }
}

}  // extern "C"
