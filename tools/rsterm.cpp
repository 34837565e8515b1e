/* rsterm: a terminal on the serial port. What is typed goes to the line, what the line sends
 * is shown; "@" ends the session. Options as qsample1's, plus -X for XON/XOFF flow control. */
#include <stdio.h>

#include "app/options.h"
#include "comm/comm.h"
#include "serial/serial.h"

static void print_usage(void) {
  printf("Usage: rsterm [option [option...]]\n"
         "\n"
         "A terminal on the serial port: typed keys are sent, received bytes are shown;\n"
         "type @ to end the session.\n"
         "\n"
         "options\n"
         "  -Mn  Machine   n : 0(PC9801), 1(IBMPC), 2(J3100), 3(AX) (default : 0)\n"
         "  -Bn  Baudrate  n : 1200, 1800, 2400, 4800, 9600, 19200 (default : 9600)\n"
         "  -Ln  Data bit  n : 5, 6, 7, 8 (default : 8)\n"
         "  -Pn  Parity    n : 0(NONE), 1(ODD), 3(EVEN) (default : 0)\n"
         "  -Sn  Stop bit  n : 0(1bit), 1(1.5bit), 3(2bit) (default : 0)\n"
         "  -X   XON/XOFF flow control on (default : off)\n"
         "  -?   this text\n");
}

/* -X takes no value. */
static int16_t terminal_option(char letter, const char *value, AppSettings *settings) {
  if (letter != 'X') return OPT_HOOK_IGNORED;
  if (value[0] != '\0') return OPT_HOOK_INVALID;
  settings->flow = 1;
  return OPT_HOOK_TAKEN;
}

int main(int argc, char **argv) {
  AppSettings settings;
  int stop_index = 0;

  options_defaults(&settings);
  switch (options_walk(argc, argv, &settings, terminal_option, &stop_index)) {
    case OPT_USAGE:
      print_usage();
      return 0;
    case OPT_INVALID:
      fprintf(stderr, "rsterm: invalid option '%s' (rsterm -? lists the options)\n",
              argv[stop_index]);
      return 1;
    default:
      break;
  }

  if (rs_open(settings.machine, settings.baud, settings.data_bits, settings.parity,
              settings.stop_bits, settings.flow, 0) != 0) {
    fprintf(stderr, "rsterm: cannot open the serial port\n");
    return 1;
  }
  fprintf(stderr, "rsterm: connected; type @ to end the session\n");
  rs_terminal();
  rs_close();
  fflush(stdout);
  fprintf(stderr, "\nrsterm: session ended\n");
  return 0;
}
