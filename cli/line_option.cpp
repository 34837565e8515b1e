/* --line for the tools: the value goes into the line of the default machine's settings, so a
 * tool needs nothing beyond this one call. */
#include "cli/line_option.h"

#include <string.h>

#include <string>

#include "platform/settings.h"

extern "C" {

static const char kLineFlag[] = "--line";

int16_t cli_use_line(const char *line) {
  // The settings hold a pointer: the copy lives as long as the program.
  static std::string given;
  if (line == NULL || line[0] == '\0') return -1;
  given = line;
  platform_settings()->line = given.c_str();
  return 0;
}

int16_t cli_line_option(int argc, char **argv, int *index) {
  const char *arg = argv[*index];
  const size_t flag_length = sizeof kLineFlag - 1;
  if (strncmp(arg, kLineFlag, flag_length) != 0) return CLI_LINE_NOT_MINE;
  if (arg[flag_length] == '=') {
    return cli_use_line(arg + flag_length + 1) == 0 ? CLI_LINE_TAKEN : CLI_LINE_MISSING;
  }
  if (arg[flag_length] != '\0') return CLI_LINE_NOT_MINE;
  if (*index + 1 >= argc || cli_use_line(argv[*index + 1]) != 0) return CLI_LINE_MISSING;
  *index += 1;
  return CLI_LINE_TAKEN;
}

const char *cli_line_name(void) {
  const char *line = platform_settings_resolved().line;
  return line != NULL ? line : "sim";
}

}  // extern "C"
