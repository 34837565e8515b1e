/* The command-line option walk shared by qsample1 and the tools: -M -B -L -P -S fill the
 * line settings handed to rs_open, -? asks for the usage text, and a tool may add letters of
 * its own through a hook. C API, usable from C and C++. */
#ifndef CLI_OPTIONS_H
#define CLI_OPTIONS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The seven settings, in the order rs_open takes them. */
typedef struct AppSettings {
  int16_t machine;    /* MachineType: 1 PC-9801, 2 IBM PC, 3 J3100, 4 AX */
  int16_t baud;       /* baud code 0..9 */
  int16_t data_bits;  /* data-bits code 0..3 (5..8 bits) */
  int16_t parity;     /* parity code 0 none, 1 odd, 3 even */
  int16_t stop_bits;  /* stop-bits code 1, 2, 3 (1, 1.5, 2 bits) */
  int16_t flow;       /* XON/XOFF flow control: 0 off, 1 on */
  int16_t port_index; /* 0 = first IBM-type serial port */
} AppSettings;

/* Outcome of the walk. */
enum {
  OPT_OK = 0,      /* every argument looked at; the settings are filled */
  OPT_USAGE = 1,   /* -? was met: the caller prints its usage text */
  OPT_INVALID = 2  /* an option value was not accepted; the walk stopped there */
};

/* What a hook makes of an option letter the walk does not know. */
enum {
  OPT_HOOK_IGNORED = 0, /* not this tool's letter: the argument is ignored */
  OPT_HOOK_TAKEN = 1,   /* the hook stored the option in the settings */
  OPT_HOOK_INVALID = 2  /* the tool's letter with a value it does not accept */
};

/* A tool's extra letters. `letter` is the upper-cased second character of the argument,
 * `value` the rest of the argument as typed (not case-converted). */
typedef int16_t (*OptionHook)(char letter, const char *value, AppSettings *settings);

/* Fills `settings` with the defaults: PC-9801, 9600 baud, 8 data bits, no parity, 1 stop bit,
 * flow control off, port index 0. */
void options_defaults(AppSettings *settings);

/* Walks argv[1] .. argv[argc - 1] from left to right over `settings` (which the caller has
 * set to its defaults). Letters are compared without regard to ASCII case; an argument that
 * does not begin with "-", or whose letter is neither known nor taken by `hook` (which may be
 * NULL), is ignored; a later option overwrites an earlier one. Each value must equal one of
 * its option's accepted texts as a whole. The walk stops at the first -? (OPT_USAGE) or at
 * the first value not accepted (OPT_INVALID); `stop_index`, when not NULL, then receives the
 * index of that argument (and argc after OPT_OK). argv is not modified. */
int16_t options_walk(int argc, char **argv, AppSettings *settings, OptionHook hook,
                     int *stop_index);

#ifdef __cplusplus
}
#endif

#endif
