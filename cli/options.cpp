/* The option walk of qsample1 and the tools: turns -M -B -L -P -S arguments into the codes
 * rs_open takes, notices -?, and hands unknown letters to a tool's hook. */
#include "cli/options.h"

#include <stddef.h>

/* One accepted value text of an option and the code it stores. */
typedef struct OptionValue {
  const char *text;
  int16_t code;
} OptionValue;

/* "1800" stores the code of 2400 baud: there is no code for 1800. */
static const OptionValue machine_values[] = {{"0", 1}, {"1", 2}, {"2", 3}, {"3", 4}, {NULL, 0}};
static const OptionValue baud_values[] = {{"1200", 4},  {"1800", 5}, {"2400", 5}, {"4800", 6},
                                          {"9600", 7},  {"19200", 8}, {NULL, 0}};
static const OptionValue data_bits_values[] = {{"5", 0}, {"6", 1}, {"7", 2}, {"8", 3}, {NULL, 0}};
static const OptionValue parity_values[] = {{"0", 0}, {"1", 1}, {"3", 3}, {NULL, 0}};
static const OptionValue stop_bits_values[] = {{"0", 1}, {"1", 2}, {"3", 3}, {NULL, 0}};

static char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

/* Whole, exact comparison of a typed value with an accepted text, after upper-casing. */
static int16_t value_matches(const char *typed, const char *accepted) {
  while (*typed != '\0' && *accepted != '\0') {
    if (upper_ascii(*typed) != *accepted) return 0;
    typed++;
    accepted++;
  }
  return (int16_t)(*typed == '\0' && *accepted == '\0');
}

/* Stores the code of the first accepted text that `typed` equals; 0 when none does. */
static int16_t store_value(const OptionValue *values, const char *typed, int16_t *setting) {
  for (; values->text != NULL; values++) {
    if (value_matches(typed, values->text)) {
      *setting = values->code;
      return 1;
    }
  }
  return 0;
}

void options_defaults(AppSettings *settings) {
  settings->machine = 1;
  settings->baud = 7;
  settings->data_bits = 3;
  settings->parity = 0;
  settings->stop_bits = 1;
  settings->flow = 0;
  settings->port_index = 0;
}

int16_t options_walk(int argc, char **argv, AppSettings *settings, OptionHook hook,
                     int *stop_index) {
  int i;
  for (i = 1; i < argc; i++) {
    const char *arg = argv[i];
    const OptionValue *values = NULL;
    int16_t *setting = NULL;
    char letter;
    if (arg[0] != '-') continue;
    letter = upper_ascii(arg[1]);
    switch (letter) {
      case 'M': values = machine_values; setting = &settings->machine; break;
      case 'B': values = baud_values; setting = &settings->baud; break;
      case 'L': values = data_bits_values; setting = &settings->data_bits; break;
      case 'P': values = parity_values; setting = &settings->parity; break;
      case 'S': values = stop_bits_values; setting = &settings->stop_bits; break;
      case '?':
        if (stop_index != NULL) *stop_index = i;
        return OPT_USAGE;
      default: break;
    }
    if (values != NULL) {
      if (!store_value(values, arg + 2, setting)) {
        if (stop_index != NULL) *stop_index = i;
        return OPT_INVALID;
      }
    } else if (letter != '\0' && hook != NULL) {
      if (hook(letter, arg + 2, settings) == OPT_HOOK_INVALID) {
        if (stop_index != NULL) *stop_index = i;
        return OPT_INVALID;
      }
    }
  }
  if (stop_index != NULL) *stop_index = argc;
  return OPT_OK;
}
