/* Every name of rs232c/dos.h and rs232c/conio.h, used as a DOS program uses them, in C and
 * in C++: port I/O, the interrupt flag, vectors with `interrupt far` handlers, the console,
 * and delay on the machine's clock (run with RS232C_CLOCK_SCALE so that seconds pass fast). */
#include <conio.h>
#include <dos.h>
#include <stdio.h>

#define SCRATCH_PORT 0x3FF /* COM1's scratch register: what is written reads back */
#define SPARE_VECTOR 0x60

static void interrupt far spare_handler(void) {}

static int check(int ok, const char *what) {
  if (!ok) fprintf(stderr, "dos_names: %s\n", what);
  return ok ? 0 : 1;
}

int main(void) {
  int failures = 0;
  void (interrupt far *old)(void) = _dos_getvect(SPARE_VECTOR);
  uint32_t start;

  failures += check(outp(SCRATCH_PORT, 0x5A) == 0x5A && inp(SCRATCH_PORT) == 0x5A, "outp, inp");
  outportb(SCRATCH_PORT, 0xA5);
  failures += check(inportb(SCRATCH_PORT) == 0xA5, "outportb, inportb");

  _disable();
  _dos_setvect(SPARE_VECTOR, spare_handler);
  _enable();
  failures += check(getvect(SPARE_VECTOR) == spare_handler, "_dos_setvect, getvect");
  disable();
  setvect(SPARE_VECTOR, old);
  enable();
  failures += check(_dos_getvect(SPARE_VECTOR) == old, "setvect, _dos_getvect");

  start = clock_seconds();
  delay(3000);
  failures += check(clock_seconds() - start >= 2, "delay(3000) shorter than the machine's 2 s");

  failures += check(!kbhit() && !_kbhit(), "kbhit with no input");
  failures += check(putch('o') == 'o' && _putch('k') == 'k', "putch");
  putch('\n');
  (void)getch;
  (void)_getch;
  return failures == 0 ? 0 : 1;
}
