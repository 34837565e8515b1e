/* The DOS C compilers' console runtime (<conio.h>) on the machine's console: a key waiting,
 * a key read without echo, one byte shown. Microsoft C's underscore names as well. */
#ifndef RS232C_CONIO_H
#define RS232C_CONIO_H

#include "rs232c/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when a key waits. */
static inline int kbhit(void) { return console_key_ready() != 0; }
/* The next key, waiting for one, not echoed. */
static inline int getch(void) { return console_read_key(); }
/* Shows one byte; returns it. */
static inline int putch(int c) {
  console_put_byte((uint8_t)c);
  return c;
}
static inline int _kbhit(void) { return kbhit(); }
static inline int _getch(void) { return getch(); }
static inline int _putch(int c) { return putch(c); }

#ifdef __cplusplus
}
#endif

#endif
