/* The PC-9801 half of the driver: 8251 USART, 8253 counter 2 as baud-rate generator, system
 * port C for the receive interrupt and the master 8259. Open, close, polled drain, received
 * count with its line-error check and XON, the receive interrupt and the RTS switches. */
#include <stddef.h>

#include "platform/platform.h"
#include "serial/serial.h"
#include "serial/serial_internal.h"

extern "C" {

/* Divisors for counter 2 by baud code: the timer clock over 16 times the baud rate, rounded
 * down. Row 0 is the 2.4576 MHz clock, row 1 the 1.9968 MHz clock. */
static const uint16_t BaudTable[2][RS_BAUD_CODES] = {
    {2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4},
    {1664, 832, 416, 208, 104, 52, 26, 13, 6, 3},
};

/* The BIOS clock byte marks a 1.9968 MHz machine by bit 7 set, unless bits 6..4 read 001. */
static int16_t pc98_slow_clock(uint8_t b) {
  return (int16_t)((b & 0x70) != 0x10 && (b & 0x80) != 0);
}

/* Mode byte of the 8251: stop bits, parity, data bits, and x16 clock in bits 1..0. */
static uint8_t pc98_mode_byte(int16_t data_bits, int16_t parity, int16_t stop_bits) {
  return (uint8_t)((stop_bits & 3) * 64 + (parity & 3) * 16 + (data_bits & 3) * 4 + 2);
}

static void pc98_wait_tx_empty(void) {
  while ((port_in(kUsartStatus) & USART_ST_TXEMPTY) == 0) {
  }
}

int16_t pc98_open(int16_t baud, int16_t data_bits, int16_t parity, int16_t stop_bits,
                  int16_t flow) {
  if (baud < 0 || baud >= RS_BAUD_CODES) return 0;
  if (!rs_alloc_rings()) return 0;
  cpu_mask_interrupts();

  uint8_t clock = bios_work_byte(kPc98BiosClockByte);
  uint16_t d = BaudTable[pc98_slow_clock(clock) ? 1 : 0][baud];

  rs_delay(2);
  port_out(kPitControl, PIT_COUNTER2_SQUARE);
  rs_delay(2);
  port_out(kPitCounter2, (uint8_t)(d & 0xFF));
  rs_delay(2);
  port_out(kPitCounter2, (uint8_t)(d >> 8));
  rs_delay(2);

  uint8_t mode = pc98_mode_byte(data_bits, parity, stop_bits);
  /* Six zero commands bring the 8251 to a known state whatever it expected next. */
  for (int16_t i = 0; i < 6; ++i) {
    rs_delay(2);
    port_out(kUsartCommand, USART_CMD_OFF);
  }
  rs_delay(2);
  port_out(kUsartCommand, USART_CMD_RESET);
  rs_delay(2);
  port_out(kUsartCommand, mode);
  rs_delay(2);
  port_out(kUsartCommand, USART_CMD_NORMAL);

  (void)port_in(kUsartData);
  rs_delay(2);
  (void)port_in(kUsartData);
  rs_delay(2);

  rs_port.saved_sysport = port_in(kSysPortC);
  rs_delay(2);
  port_out(kSysPortC, (uint8_t)(rs_port.saved_sysport & ~SYSC_RX_INT));
  rs_delay(2);

  rs_port.saved_pic_mask = port_in(kPc98PicMask);
  rs_delay(2);
  port_out(kPc98PicMask, (uint8_t)(rs_port.saved_pic_mask & ~PIC98_IRQ4));
  rs_delay(2);

  port_out(kSysPortC, (uint8_t)(rs_port.saved_sysport | SYSC_RX_INT));

  rs_port.saved_vector = vector_get(kPc98SerialVector);
  cpu_mask_interrupts();
  vector_set(kPc98SerialVector, pc98_isr);

  rs_open_tail(flow);
  cpu_unmask_interrupts();
  return 1;
}

void pc98_close(void) {
  cpu_mask_interrupts();
  port_out(kSysPortC, (uint8_t)(rs_port.saved_sysport & ~SYSC_RX_INT));
  port_out(kPc98PicMask, (uint8_t)rs_port.saved_pic_mask);
  vector_set(kPc98SerialVector, rs_port.saved_vector);
  port_out(kSysPortC, (uint8_t)rs_port.saved_sysport);
  port_out(kUsartCommand, USART_CMD_OFF);
  cpu_unmask_interrupts();
  rs_release_rings();
}

void pc98_drain(void) {
  RingBuffer *tx = &rs_port.tx;
  for (;;) {
    if (ring_count(tx) == 0) return;
    if (rs_port.flow_on == 0) rs_port.may_send = 1;
    if (rs_port.may_send == 0) return;
    while ((port_in(kSysPortB) & SYSB_CS_OFF) != 0) {
    }
    pc98_wait_tx_empty();
    port_out(kUsartData, ring_take(tx));
  }
}

uint16_t pc98_rxcount(void) {
  cpu_mask_interrupts();
  uint16_t n = ring_count(&rs_port.rx);
  if (n < rs_port.rx_low && rs_port.xoff_sent != 0) {
    rs_port.xoff_sent = 0;
    pc98_wait_tx_empty();
    port_out(kUsartData, ASCII_XON);
  }
  if ((port_in(kUsartStatus) & USART_ST_ERRORS) != 0) {
    port_out(kUsartCommand, USART_CMD_NORMAL);
    cpu_unmask_interrupts();
    return 0;
  }
  cpu_unmask_interrupts();
  return n;
}

void pc98_isr(void) {
  cpu_mask_interrupts();
  uint8_t control = rs_receive_byte(port_in(kUsartData), 0);
  if (control != 0) {
    pc98_wait_tx_empty();
    port_out(kUsartData, control);
  }
  port_out(kPc98PicCommand, PIC_EOI);
  cpu_unmask_interrupts();
}

void pc98_rts_off(void) {
  rs_delay(2);
  port_out(kUsartCommand, USART_CMD_DTR_ONLY);
}

void pc98_rts_on(void) {
  rs_delay(2);
  port_out(kUsartCommand, USART_CMD_NORMAL);
}

void pc98_control_lines(int16_t dtr, int16_t rts) {
  uint8_t command = USART_CMD_LINES_OFF;
  if (dtr != 0) command = (uint8_t)(command | USART_CMD_DTR);
  if (rts != 0) command = (uint8_t)(command | USART_CMD_RTS);
  rs_delay(2);
  port_out(kUsartCommand, command);
}

/* Counter 2 alone, once the transmitter is empty: the USART keeps its mode and command. */
int16_t pc98_set_rate(int16_t baud) {
  if (baud < 0 || baud >= RS_BAUD_CODES) return -1;
  const uint16_t d = BaudTable[pc98_slow_clock(bios_work_byte(kPc98BiosClockByte)) ? 1 : 0][baud];
  if (d == 0) return -1;
  pc98_wait_tx_empty();
  cpu_mask_interrupts();
  port_out(kPitControl, PIT_COUNTER2_SQUARE);
  rs_delay(2);
  port_out(kPitCounter2, (uint8_t)(d & 0xFF));
  rs_delay(2);
  port_out(kPitCounter2, (uint8_t)(d >> 8));
  cpu_unmask_interrupts();
  return 0;
}

/* From the command state one reset command brings the 8251 back to its mode byte. */
void pc98_set_frame(int16_t data_bits, int16_t parity, int16_t stop_bits, int16_t dtr,
                    int16_t rts) {
  pc98_wait_tx_empty();
  uint8_t command = USART_CMD_LINES_OFF;
  if (dtr != 0) command = (uint8_t)(command | USART_CMD_DTR);
  if (rts != 0) command = (uint8_t)(command | USART_CMD_RTS);
  cpu_mask_interrupts();
  port_out(kUsartCommand, USART_CMD_RESET);
  rs_delay(2);
  port_out(kUsartCommand, pc98_mode_byte(data_bits, parity, stop_bits));
  rs_delay(2);
  port_out(kUsartCommand, command);
  cpu_unmask_interrupts();
}

}  // extern "C"
