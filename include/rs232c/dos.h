/* The DOS C compilers' runtime names (Microsoft C's and Turbo C's <dos.h>) for port I/O, the
 * interrupt flag, interrupt vectors and delay, on the machine behind rs232c/platform.h, so that
 * a program of that era compiles unchanged. The handler keywords `interrupt` and `far` (and
 * Microsoft C's `_interrupt`, `__interrupt`, `_far`, `__far`) are taken as nothing: a handler
 * is a plain function, which the machine calls with interrupts masked, and which returns as
 * IRET does. */
#ifndef RS232C_DOS_H
#define RS232C_DOS_H

#include "rs232c/platform.h"

#define interrupt
#define _interrupt
#define __interrupt
#define far
#define _far
#define __far

#ifdef __cplusplus
extern "C" {
#endif

/* Microsoft C: a byte in from a port, and out (returning the value written). */
static inline int inp(unsigned port) { return port_in((uint16_t)port); }
static inline int outp(unsigned port, int value) {
  port_out((uint16_t)port, (uint8_t)value);
  return value;
}
/* Turbo C. */
static inline unsigned char inportb(int port) { return port_in((uint16_t)port); }
static inline void outportb(int port, unsigned char value) { port_out((uint16_t)port, value); }

/* CLI and STI; interrupts are taken at the machine's calls while the flag is set. */
static inline void _disable(void) { cpu_mask_interrupts(); }
static inline void _enable(void) { cpu_unmask_interrupts(); }
static inline void disable(void) { cpu_mask_interrupts(); }
static inline void enable(void) { cpu_unmask_interrupts(); }

/* DOS get and set interrupt vector (INT 21h, AH=35h and 25h). */
static inline InterruptHandler _dos_getvect(unsigned number) {
  return vector_get((uint8_t)number);
}
static inline void _dos_setvect(unsigned number, InterruptHandler handler) {
  vector_set((uint8_t)number, handler);
}
static inline InterruptHandler getvect(int number) { return vector_get((uint8_t)number); }
static inline void setvect(int number, InterruptHandler handler) {
  vector_set((uint8_t)number, handler);
}

/* Turbo C's delay: waits at least `milliseconds` on the machine's clock, in its timer BIOS's
 * 10 ms steps, taking interrupts meanwhile. It takes the one-shot timer BIOS interval (so it
 * ends one the program started), and interrupts must be enabled. */
static volatile int rs232c_delay_over;
static inline void rs232c_delay_end(void) { rs232c_delay_over = 1; }
static inline void delay(unsigned milliseconds) {
  enum { TIMER_BIOS_STEP_MS = 10 };
  unsigned steps = (milliseconds + TIMER_BIOS_STEP_MS - 1) / TIMER_BIOS_STEP_MS;
  if (steps == 0) return;
  if (steps > 0xFFFFu) steps = 0xFFFFu;
  rs232c_delay_over = 0;
  bios_timer_interval((uint16_t)steps, rs232c_delay_end);
  while (!rs232c_delay_over) cpu_idle();
}

#ifdef __cplusplus
}
#endif

#endif
