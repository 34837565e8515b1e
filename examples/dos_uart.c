/* A program as the DOS era wrote them, against the DOS C compilers' runtime (<dos.h>,
 * <conio.h>): it programs COM1's 8250 UART itself (divisor latch, line control, modem control,
 * interrupt enable), takes its own receive interrupt on IRQ 4 into a ring, asks the remote unit
 * for its first search result and ends the search, showing every byte the unit sends. A key
 * ends it early. Built with the DOS headers first on the include path:
 *   cc dos_uart.c $(pkg-config --cflags --libs rs232c-dos) */
#include <conio.h>
#include <dos.h>
#include <stdio.h>

#define COM1 0x3F8
#define RBR (COM1 + 0) /* receive buffer */
#define THR (COM1 + 0) /* transmit holding */
#define DLL (COM1 + 0) /* divisor latch, low byte (DLAB set) */
#define IER (COM1 + 1) /* interrupt enable */
#define DLM (COM1 + 1) /* divisor latch, high byte (DLAB set) */
#define LCR (COM1 + 3) /* line control */
#define MCR (COM1 + 4) /* modem control */
#define LSR (COM1 + 5) /* line status */

#define LCR_DLAB 0x80
#define LCR_8N1 0x03
#define MCR_DTR 0x01
#define MCR_RTS 0x02
#define MCR_OUT2 0x08 /* lets the UART's interrupt reach the 8259 */
#define IER_RECEIVED 0x01
#define LSR_DATA_READY 0x01
#define LSR_THR_EMPTY 0x20
#define DIVISOR_9600 12 /* 115200 / 9600 */

#define PIC_COMMAND 0x20
#define PIC_MASK 0x21
#define PIC_EOI 0x20
#define IRQ4_VECTOR 0x0C
#define IRQ4_BIT 0x10

#define WAIT_MS 5000
#define POLL_MS 10

static volatile unsigned char ring[256];
static volatile unsigned char ring_head;
static volatile unsigned char ring_tail;
static void interrupt far (*old_handler)(void);

static void interrupt far com1_receive(void) {
  while (inp(LSR) & LSR_DATA_READY) ring[ring_head++] = (unsigned char)inp(RBR);
  outp(PIC_COMMAND, PIC_EOI);
}

static void send_text(const char *text) {
  for (; *text != '\0'; text++) {
    while (!(inp(LSR) & LSR_THR_EMPTY)) {
    }
    outp(THR, *text);
  }
}

/* Shows what arrives until `last` came; 0 when WAIT_MS passed with nothing, or a key. */
static int show_until(char last) {
  unsigned waited = 0;
  for (;;) {
    if (kbhit()) {
      getch();
      return 0;
    }
    if (ring_head == ring_tail) {
      if (waited >= WAIT_MS) return 0;
      delay(POLL_MS);
      waited += POLL_MS;
      continue;
    }
    _disable();
    unsigned char byte = ring[ring_tail++];
    _enable();
    putch(byte);
    waited = 0;
    if (byte == (unsigned char)last) return 1;
  }
}

int main(void) {
  int answered;

  old_handler = _dos_getvect(IRQ4_VECTOR);
  _disable();
  outp(LCR, LCR_DLAB);
  outp(DLL, DIVISOR_9600 & 0xFF);
  outp(DLM, DIVISOR_9600 >> 8);
  outp(LCR, LCR_8N1);
  outp(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
  _dos_setvect(IRQ4_VECTOR, com1_receive);
  outp(PIC_MASK, inp(PIC_MASK) & ~IRQ4_BIT);
  outp(IER, IER_RECEIVED);
  _enable();

  send_text("GS 0\r\n");
  answered = show_until('>');
  if (answered) {
    send_text("E\r\n");
    answered = show_until('>');
  }
  putch('\n');

  _disable();
  outp(IER, 0);
  outp(MCR, 0);
  outp(PIC_MASK, inp(PIC_MASK) | IRQ4_BIT);
  _dos_setvect(IRQ4_VECTOR, old_handler);
  _enable();
  if (!answered) fprintf(stderr, "dos_uart: no answer from the unit\n");
  return answered ? 0 : 1;
}
