/* qsample1: prints the banner, reads the options, opens the serial port, runs the search
 * dialogue with the remote unit and closes the port; exit status 0 or 1. */
#include <stdio.h>
#include <stdlib.h>

#include "app/dialogue.h"
#include "cli/options.h"
#include "serial/serial.h"

/* The title: the program file name stands between Shift-JIS black lenticular brackets,
 * written as their raw bytes. */
static void print_banner(void) {
  printf("\r\nRS232C Sample program" "\x81\x79" "QSAMPLE1.EXE" "\x81\x7A" " Ver. 2.00");
  printf("\r\nCopyright (C) 2026 The rs232c project authors. All rights reserved.");
  printf("\r\n");
}

static void print_usage(void) {
  printf("\r\nUsage:");
  printf("\r\n");
  printf("\r\n  qsample1 [option [option...]]");
  printf("\r\n");
  printf("\r\noptions");
  printf("\r\n");
  printf("\r\n  -Mn  Machine  n : 0(PC9801), 1(IBMPC), 2(J3100), 3(AX) (default : 0)");
  printf("\r\n  -Bn  Baudrete  n : 1200, 1800, 2400, 4800, 9600, 19200 (default : 9600)");
  printf("\r\n  -Ln  Data bit  n : 5, 6, 7, 8 (default : 8)");
  printf("\r\n  -Pn  Parity  n : 0(NONE), 1(ODD), 3(EVEN) (default : 0)");
  printf("\r\n  -Sn  Stop bit  n : 0(1bit), 1(1.5bit), 3(2bit) (default : 0)");
  printf("\r\n");
}

/* Reports an option value that is not accepted and ends the process; does not return. */
static void invalid_options(void) {
  printf("\r\nInvalid options");
  exit(1);
}

int main(int argc, char **argv) {
  AppSettings settings;
  int16_t result;
  int status;

  print_banner();
  options_defaults(&settings);
  switch (options_walk(argc, argv, &settings, NULL, NULL)) {
    case OPT_USAGE:
      print_usage();
      return 0;
    case OPT_INVALID:
      invalid_options();
      break;
    default:
      break;
  }

  if (rs_open(settings.machine, settings.baud, settings.data_bits, settings.parity,
              settings.stop_bits, settings.flow, settings.port_index) != 0) {
    printf("\r\nRS-232C Initialize error\r\n");
    return 1;
  }
  result = run_search();
  if (result == DLG_OK) {
    printf("\r\n");
    status = 0;
  } else {
    report_error(result);
    status = 1;
  }
  rs_close();
  return status;
}
