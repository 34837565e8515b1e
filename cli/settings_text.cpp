/* The tools' text of the line settings: baud codes as rates and the frame text. The rates are
 * the driver's table, one per baud code. */
#include "cli/settings_text.h"

#include <stdio.h>
#include <string.h>

extern "C" {

static const char *const baud_texts[CLI_BAUD_CODES] = {
    "75", "150", "300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "57600",
    "115200"};

/* Machine codes that take the IBM-type half of the driver. */
static int16_t ibm_type(int16_t machine) { return (int16_t)(machine >= 2 && machine <= 4); }

const char *cli_baud_text(int16_t code) {
  return code >= 0 && code < CLI_BAUD_CODES ? baud_texts[code] : "?";
}

int16_t cli_rate_code(const char *text, int16_t *code) {
  for (int16_t c = 0; c < CLI_BAUD_CODES; ++c) {
    if (strcmp(text, baud_texts[c]) == 0) {
      *code = c;
      return 1;
    }
  }
  return 0;
}

int16_t cli_rate_fits_machine(const AppSettings *s) {
  return (int16_t)(s->baud < CLI_FIRST_IBM_ONLY_CODE || ibm_type(s->machine));
}

void cli_frame_text(const AppSettings *s, char *text, size_t size) {
  const char parity = s->parity == 1 ? 'O' : s->parity == 3 ? 'E' : 'N';
  const char *stop = "1";
  if (s->stop_bits == 3) stop = "2";
  else if (s->stop_bits == 2 && !ibm_type(s->machine)) stop = "1.5";
  snprintf(text, size, "%s %c%c%s", cli_baud_text(s->baud), (char)('5' + (s->data_bits & 3)),
           parity, stop);
}

}  // extern "C"
