/* How the tools show the line settings: the usage lines of -M -B -L -P -S that they share
 * (each tool gives the gap between the option and its text, to suit its own column), and the
 * frame text such as "9600 8N1". C API, usable from C and C++. */
#ifndef CLI_SETTINGS_TEXT_H
#define CLI_SETTINGS_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include "cli/options.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_USAGE_MACHINE(gap) \
  "  -Mn" gap "Machine   n : 0(PC9801), 1(IBMPC), 2(J3100), 3(AX) (default : 0)\n"
#define CLI_USAGE_BAUD(gap) \
  "  -Bn" gap "Baudrate  n : 1200, 1800, 2400, 4800, 9600, 19200 (default : 9600)\n"
#define CLI_USAGE_FRAME(gap)                                  \
  "  -Ln" gap "Data bit  n : 5, 6, 7, 8 (default : 8)\n"      \
  "  -Pn" gap "Parity    n : 0(NONE), 1(ODD), 3(EVEN) (default : 0)\n" \
  "  -Sn" gap "Stop bit  n : 0(1bit), 1(1.5bit), 3(2bit) (default : 0)\n"
/* The five lines together. */
#define CLI_SETTINGS_USAGE(gap) CLI_USAGE_MACHINE(gap) CLI_USAGE_BAUD(gap) CLI_USAGE_FRAME(gap)

/* The driver's baud codes 0..11 as rates: 75, 150, 300, 600, 1200, 2400, 4800, 9600, 19200,
 * 38400, and on the IBM type alone 57600 and 115200. */
enum { CLI_BAUD_CODES = 12, CLI_FIRST_IBM_ONLY_CODE = 10 };

/* The rate of a baud code as text ("9600"), or "?" outside 0..11. */
const char *cli_baud_text(int16_t code);

/* The code of a rate typed as a whole number of the table ("115200" gives 11): 1, or 0 with
 * `code` untouched when the text is no rate of the table. */
int16_t cli_rate_code(const char *text, int16_t *code);

/* The tools' refusal of a rate the PC-9801 half cannot run, after "PROGRAM: ". */
#define CLI_IBM_ONLY_RATE_TEXT                                                             \
  "57600 and 115200 baud are for the IBM type (-M1, -M2 or -M3): the PC-9801 (-M0) has no " \
  "such rate"

/* 1 when the settings' rate is one the chosen machine's half of the driver runs, 0 for 57600
 * or 115200 on the PC-9801 (say CLI_IBM_ONLY_RATE_TEXT then). */
int16_t cli_rate_fits_machine(const AppSettings *settings);

/* "9600 8N1": rate, data bits, parity letter and stop bits as the driver programs them (the
 * IBM type has no 1.5 stop bits and sends 1). Writes at most `size` bytes with the NUL. */
void cli_frame_text(const AppSettings *settings, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
