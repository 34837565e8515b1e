/* The message link's access to the controller of either family: bounded waits, the handshake
 * inputs and outputs of line mode, and control bytes on the serial data line written and read
 * past the driver's rings. Below the handlers and the line-mode byte layer. */
#include "link/link.h"
#include "link/link_internal.h"

#include "comm/second_timer.h"
#include "platform/platform.h"
#include "serial/registers.h"
#include "serial/serial.h"

extern "C" {

/* The UART register at `offset` of the open IBM-type port. */
static uint16_t uart(uint16_t offset) {
  return (uint16_t)(ibm_base_port(rs_port.port_index) + offset);
}

/* Holding register and transmitter both empty. */
static const uint8_t kUartTxIdle = LSR_THRE | LSR_TEMT;

void link_bound_begin(LinkBound *bound) {
  bound->start = 0;
  bound->started = 0;
  bound->polls = 0;
}

int16_t link_bound_over(LinkBound *bound, int16_t seconds) {
  if (!bound->started) {
    bound->start = timer_start();
    bound->started = 1;
    return 0;
  }
  if (++bound->polls < LINK_POLLS_PER_CLOCK) return 0;
  bound->polls = 0;
  return timer_has_expired(bound->start, seconds);
}

/* The inputs of `mask`: on the PC-9801 only the ports that hold them are read (CTS in port B,
 * DSR in the USART's status), so a wait for one input costs one port read a poll. */
static uint8_t inputs_of(uint8_t mask) {
  uint8_t in = 0;
  if (rs_is_ibm(rs_port.machine)) {
    uint8_t msr = port_in(uart(kUartMsr));
    if (msr & MSR_CTS) in = (uint8_t)(in | LINK_IN_CTS);
    if (msr & MSR_DSR) in = (uint8_t)(in | LINK_IN_DSR);
    return (uint8_t)(in & mask);
  }
  if ((mask & LINK_IN_CTS) && (port_in(kSysPortB) & SYSB_CS_OFF) == 0) {
    in = (uint8_t)(in | LINK_IN_CTS);
  }
  if ((mask & LINK_IN_DSR) && (port_in(kUsartStatus) & USART_ST_DSR)) {
    in = (uint8_t)(in | LINK_IN_DSR);
  }
  return in;
}

uint8_t link_inputs(void) { return inputs_of(LINK_IN_CTS | LINK_IN_DSR); }

int16_t link_cts_on(void) { return (int16_t)(inputs_of(LINK_IN_CTS) != 0); }

int16_t link_wait_inputs(uint8_t mask, uint8_t value) {
  LinkBound bound;
  link_bound_begin(&bound);
  while (inputs_of(mask) != value) {
    if (link_bound_over(&bound, LINK_WAIT_SECONDS)) return -1;
  }
  return 0;
}

void link_drive(int16_t dtr, int16_t rts) {
  if (rs_is_ibm(rs_port.machine)) {
    uint8_t mcr = MCR_OUT2;
    if (dtr) mcr = (uint8_t)(mcr | MCR_DTR);
    if (rts) mcr = (uint8_t)(mcr | MCR_RTS);
    port_out(uart(kUartMcr), mcr);
    return;
  }
  uint8_t command = 0;
  if (dtr) command = (uint8_t)(command | USART_CMD_DTR);
  if (rts) command = (uint8_t)(command | USART_CMD_RTS);
  port_out(kUsartCommand, command);
}

static int16_t serial_tx_empty(void) {
  if (rs_is_ibm(rs_port.machine)) {
    return (int16_t)((port_in(uart(kUartLsr)) & kUartTxIdle) == kUartTxIdle);
  }
  return (int16_t)((port_in(kUsartStatus) & USART_ST_TXEMPTY) != 0);
}

static int16_t serial_rx_ready(void) {
  if (rs_is_ibm(rs_port.machine)) return (int16_t)((port_in(uart(kUartLsr)) & LSR_DR) != 0);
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

/* A byte in the transmitter leaves, however long the wire holds it: the wait after the write
 * only keeps the caller from changing the lines under it. */
int16_t link_serial_put(uint8_t byte) {
  if (serial_wait_tx_empty() != 0) return -1;
  port_out(rs_is_ibm(rs_port.machine) ? uart(kUartThr) : (uint16_t)kUsartData, byte);
  (void)serial_wait_tx_empty();
  return 0;
}

int16_t link_serial_read_until(uint8_t byte) {
  LinkBound bound;
  link_bound_begin(&bound);
  for (;;) {
    if (serial_rx_ready()) {
      uint16_t data = rs_is_ibm(rs_port.machine) ? uart(kUartRbr) : (uint16_t)kUsartData;
      if (port_in(data) == byte) return 0;
    }
    /* Bytes other than the awaited one do not hold the bound off. */
    if (link_bound_over(&bound, LINK_WAIT_SECONDS)) return -1;
  }
}

}  // extern "C"
