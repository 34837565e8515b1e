/* --line for the tools: the value goes where the emulated machine looks for its wiring, the
 * RS232C_LINE setting of this process, so a tool needs nothing beyond this one call. */
#include "cli/line_option.h"

#include <stdlib.h>
#include <string.h>

extern "C" {

static const char kLineFlag[] = "--line";

int16_t tool_use_line(const char *line) {
  if (line == NULL || line[0] == '\0') return -1;
  return setenv("RS232C_LINE", line, 1) == 0 ? 0 : -1;
}

int16_t tool_line_option(int argc, char **argv, int *index) {
  const char *arg = argv[*index];
  const size_t flag_length = sizeof kLineFlag - 1;
  if (strncmp(arg, kLineFlag, flag_length) != 0) return TOOL_LINE_NOT_MINE;
  if (arg[flag_length] == '=') {
    return tool_use_line(arg + flag_length + 1) == 0 ? TOOL_LINE_TAKEN : TOOL_LINE_MISSING;
  }
  if (arg[flag_length] != '\0') return TOOL_LINE_NOT_MINE;
  if (*index + 1 >= argc || tool_use_line(argv[*index + 1]) != 0) return TOOL_LINE_MISSING;
  *index += 1;
  return TOOL_LINE_TAKEN;
}

const char *tool_line_name(void) {
  const char *line = getenv("RS232C_LINE");
  return line != NULL ? line : "sim";
}

}  // extern "C"
