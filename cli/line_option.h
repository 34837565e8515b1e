/* The line a tool's emulated machine is wired to, given on the tool's command line:
 * "--line LINE" (or "--line=LINE") overrides RS232C_LINE for rsterm, rsxfer and rslink alike.
 * C API, usable from C and C++. */
#ifndef CLI_LINE_OPTION_H
#define CLI_LINE_OPTION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What cli_line_option made of an argument. */
enum {
  CLI_LINE_NOT_MINE = 0, /* not --line: the caller goes on with its own options */
  CLI_LINE_TAKEN = 1,    /* --line and its value were applied */
  CLI_LINE_MISSING = 2   /* --line without a value (or an empty one): nothing applied */
};

/* The line of the usage text, so every tool shows the option alike. */
#define CLI_LINE_USAGE "  --line LINE   the line to use, overriding RS232C_LINE\n"

/* Looks at argv[*index]. "--line LINE" takes the next argument as LINE, "--line=LINE" only
 * itself; either is applied with cli_use_line, *index is left on the last argument taken,
 * and the result is CLI_LINE_TAKEN. "--line" as the last argument, or with an empty LINE,
 * gives CLI_LINE_MISSING. Any other argument gives CLI_LINE_NOT_MINE with *index unchanged.
 * Prints nothing: the caller names the argument in its own message. */
int16_t cli_line_option(int argc, char **argv, int *index);

/* Wires the machine to a copy of `line` in place of RS232C_LINE (the line of the machine's
 * settings, platform/settings.h). Call before the first library or platform call: the
 * machine reads its settings once, when it is first used. Returns 0, or -1 (nothing
 * changed) when `line` is NULL or empty. */
int16_t cli_use_line(const char *line);

/* The line the machine is or will be wired to: the one given to cli_use_line, else
 * RS232C_LINE, else "sim" (the built-in unit, as when RS232C_LINE is unset). For greetings
 * and messages. */
const char *cli_line_name(void);

#ifdef __cplusplus
}
#endif

#endif
