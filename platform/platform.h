/* The one door through which the library reaches the machine: I/O ports, the interrupt flag,
 * vectors, the BIOS, DOS memory, the calendar clock and the console. A replaceable machine
 * stands behind it (the emulated PC by default, a recording machine in tests). */
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An interrupt entry: called with interrupts masked, returns as IRET does. */
typedef void (*InterruptHandler)(void);

/* Byte input and output on an I/O port. A port with no device reads 0xFF and ignores writes. */
uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);

/* CLI and STI. Interrupts are taken only at platform calls while the flag is set. */
void cpu_mask_interrupts(void);
void cpu_unmask_interrupts(void);

/* A pause inside a spin loop that reads only memory: pending interrupts are taken here. */
void cpu_idle(void);

/* DOS get and set interrupt vector. */
InterruptHandler vector_get(uint8_t number);
void vector_set(uint8_t number, InterruptHandler handler);

/* A byte of the BIOS work area in segment 0000 (0x0501 on the PC-9801: the timer clock). */
uint8_t bios_work_byte(uint16_t offset);

/* PC-9801 timer BIOS (INT 1Ch, AH=02h): call `callback` once after count x 10 ms. */
void bios_timer_interval(uint16_t count, InterruptHandler callback);

/* DOS memory blocks. dos_alloc returns NULL when refused (always for more than 65510 bytes).
 * dos_resize returns the block, possibly moved, or NULL when refused (the block is kept). */
void *dos_alloc(uint32_t size);
void *dos_resize(void *block, uint32_t size);
void dos_free(void *block);

/* Calendar time in whole seconds. */
uint32_t clock_seconds(void);

/* Console: keyboard poll (non-zero when a key waits), key read without echo, direct output of
 * one byte. raw_begin/raw_end bracket an interactive session: a host terminal is put in raw
 * mode between them and restored on every way out. */
int16_t console_key_ready(void);
uint8_t console_read_key(void);
void console_put_byte(uint8_t byte);
void console_raw_begin(void);
void console_raw_end(void);
/* Non-zero once the keyboard's input has ended for good (standard input is a pipe or file read
 * to its end) and every key before the end has been read. A terminal never ends. */
int16_t console_input_ended(void);

/* The line behind the serial port. A lost line (device gone, pty far end closed, peer gone)
 * ends the program with one line on standard error and status 1, once every byte it delivered
 * has been taken. A program that calls line_loss_to_program() decides instead: line_lost()
 * then turns non-zero, line_lost_message() is the line the machine would have ended with,
 * and line_reopen() opens the same line again as it stood (0 when open, -1 when not yet). */
void line_loss_to_program(void);
int16_t line_lost(void);
const char *line_lost_message(void);
int16_t line_reopen(void);

#ifdef __cplusplus
}
#endif

#endif
