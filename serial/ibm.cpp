/* The IBM-type half of the driver (IBM PC, J3100, AX): an 8250-family UART on either serial
 * port and the master 8259. Open, close, polled drain, received count with its line-error
 * check and XON, the receive interrupt with both flow-control bytes, the RTS switches. */
#include <stddef.h>

#include "platform/platform.h"
#include "serial/serial.h"
#include "serial/serial_internal.h"

extern "C" {

/* Divisors by baud code: 115200 over the baud rate (1.8432 MHz UART clock / 16). */
static const uint16_t BaudTable[RS_IBM_BAUD_CODES] = {1536, 768, 384, 192, 96, 48,
                                                      24,   12,  6,   3,   2,  1};

/* Vector and register ports of a serial port at `base`: 0x3FB 0x3F8 ... 0x3FE for the first. */
#define IBM_PORT(base, offset) ((uint16_t)(base) + (offset))
#define IBM_PORT_ENTRY(vector, base)                                                              \
  {vector,                                                                                        \
   IBM_PORT(base, kUartLcr), IBM_PORT(base, kUartDll), IBM_PORT(base, kUartRbr),                  \
   IBM_PORT(base, kUartThr), IBM_PORT(base, kUartDlm), IBM_PORT(base, kUartIer),                  \
   IBM_PORT(base, kUartMcr), IBM_PORT(base, kUartLsr), IBM_PORT(base, kUartMsr)}

static const IbmPortEntry PortTable[2] = {
    IBM_PORT_ENTRY(0x0C, kIbmFirstBase),
    IBM_PORT_ENTRY(0x0B, kIbmSecondBase),
};

const IbmPortEntry *ibm_ports(void) { return &PortTable[rs_port.port_index == 0 ? 0 : 1]; }

/* Line control value: data bits, 2 stop bits for stop code 3 only, parity in bits 4..3. */
static uint8_t ibm_line_control(int16_t data_bits, int16_t parity, int16_t stop_bits) {
  uint8_t lcr = (uint8_t)data_bits;
  if (stop_bits == 3) lcr = (uint8_t)(lcr | LCR_STOP);
  return (uint8_t)(lcr | (parity & 3) * 8);
}

int16_t ibm_open(int16_t baud, int16_t data_bits, int16_t parity, int16_t stop_bits,
                 int16_t flow, int16_t port_index) {
  rs_port.port_index = port_index;
  if (baud < 0 || baud >= RS_IBM_BAUD_CODES || port_index < 0 || port_index > 1) return 0;
  if (!rs_alloc_rings()) return 0;
  const IbmPortEntry *ports = ibm_ports();
  uint16_t d = BaudTable[baud];

  cpu_mask_interrupts();
  rs_port.saved_vector = vector_get(ports->vector);
  vector_set(ports->vector, ibm_isr);
  cpu_mask_interrupts();

  port_out(ports->lcr, LCR_DLAB);
  rs_delay(2);
  port_out(ports->dll, (uint8_t)(d & 0xFF));
  rs_delay(2);
  port_out(ports->dlm, (uint8_t)(d >> 8));
  rs_delay(2);
  uint8_t lcr = ibm_line_control(data_bits, parity, stop_bits);
  rs_delay(2);
  port_out(ports->lcr, lcr);
  rs_delay(2);
  (void)port_in(ports->rbr);
  rs_delay(2);
  port_out(ports->ier, IER_RX);
  rs_delay(2);
  port_out(ports->mcr, MCR_NORMAL);
  rs_delay(2);
  rs_port.saved_pic_mask = port_in(kIbmPicMask);
  rs_delay(2);
  uint8_t irq = port_index == 0 ? (uint8_t)PIC_IRQ4 : (uint8_t)PIC_IRQ3;
  port_out(kIbmPicMask, (uint8_t)(rs_port.saved_pic_mask & ~irq));
  rs_delay(2);

  rs_open_tail(flow);
  cpu_unmask_interrupts();
  return 1;
}

void ibm_close(void) {
  cpu_mask_interrupts();
  rs_delay(2);
  port_out(kIbmPicMask, (uint8_t)rs_port.saved_pic_mask);
  vector_set(ibm_ports()->vector, rs_port.saved_vector);
  cpu_unmask_interrupts();
  rs_release_rings();
}

void ibm_drain(void) {
  const IbmPortEntry *ports = ibm_ports();
  RingBuffer *tx = &rs_port.tx;
  for (;;) {
    if (rs_port.flow_on == 0) rs_port.may_send = 1;
    if (rs_port.may_send == 0) return;
    if (ring_count(tx) == 0) return;
    uint8_t byte = ring_take(tx);
    while ((port_in(ports->lsr) & LSR_TEMT) == 0) {
    }
    while ((port_in(ports->msr) & MSR_CTS) == 0) {
    }
    while ((port_in(ports->lsr) & (LSR_THRE | LSR_TEMT)) != (LSR_THRE | LSR_TEMT)) {
    }
    port_out(ports->thr, byte);
  }
}

uint16_t ibm_rxcount(void) {
  const IbmPortEntry *ports = ibm_ports();
  cpu_mask_interrupts();
  if ((port_in(ports->lsr) & LSR_ERRORS) != 0) {
    (void)port_in(ports->lsr);
    cpu_unmask_interrupts();
    return 0;
  }
  uint16_t n = ring_count(&rs_port.rx);
  /* A peer held by XOFF sends nothing, so no receive interrupt would ever come to send XON:
   * the reader's own poll releases it once the ring is read down, written at once as the
   * receive interrupt writes it. */
  if (n < rs_port.rx_low && rs_port.xoff_sent != 0) {
    rs_port.xoff_sent = 0;
    port_out(ports->thr, ASCII_XON);
  }
  cpu_unmask_interrupts();
  return n;
}

void ibm_isr(void) {
  cpu_mask_interrupts();
  const IbmPortEntry *ports = ibm_ports();
  uint8_t control = rs_receive_byte(port_in(ports->rbr), 1);
  if (control != 0) port_out(ports->thr, control);
  port_out(kIbmPicCommand, PIC_EOI);
  cpu_unmask_interrupts();
}

void ibm_rts_off(void) {
  rs_delay(2);
  port_out(ibm_ports()->mcr, MCR_RTS_OFF);
}

void ibm_rts_on(void) {
  rs_delay(2);
  port_out(ibm_ports()->mcr, MCR_NORMAL);
}

void ibm_control_lines(int16_t dtr, int16_t rts) {
  uint8_t mcr = MCR_OUT2;
  if (dtr != 0) mcr = (uint8_t)(mcr | MCR_DTR);
  if (rts != 0) mcr = (uint8_t)(mcr | MCR_RTS);
  rs_delay(2);
  port_out(ibm_ports()->mcr, mcr);
}

/* Once the transmitter is empty; the divisor latch is reached through LCR_DLAB, and the
 * frame's LCR value goes back after it. */
int16_t ibm_set_rate(int16_t baud) {
  if (baud < 0 || baud >= RS_IBM_BAUD_CODES) return -1;
  const IbmPortEntry *ports = ibm_ports();
  const uint16_t d = BaudTable[baud];
  if (d == 0) return -1;
  while ((port_in(ports->lsr) & LSR_TEMT) == 0) {
  }
  cpu_mask_interrupts();
  const uint8_t lcr = port_in(ports->lcr);
  port_out(ports->lcr, (uint8_t)(lcr | LCR_DLAB));
  rs_delay(2);
  port_out(ports->dll, (uint8_t)(d & 0xFF));
  rs_delay(2);
  port_out(ports->dlm, (uint8_t)(d >> 8));
  rs_delay(2);
  port_out(ports->lcr, lcr);
  cpu_unmask_interrupts();
  return 0;
}

void ibm_set_frame(int16_t data_bits, int16_t parity, int16_t stop_bits) {
  const IbmPortEntry *ports = ibm_ports();
  while ((port_in(ports->lsr) & LSR_TEMT) == 0) {
  }
  cpu_mask_interrupts();
  port_out(ports->lcr, ibm_line_control(data_bits, parity, stop_bits));
  cpu_unmask_interrupts();
}

}  // extern "C"
