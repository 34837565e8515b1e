/* The driver's public header and the register header compiled as C: a C program can open a
 * port, read the line status by family and name the registers. */
#include "serial/registers.h"
#include "serial/serial.h"

/* Referenced by no test; its compiling is the check. */
int16_t serial_header_from_c(int16_t machine) {
  if (rs_open(machine, 7, 3, 0, 1, 0, 0) != 0) return -1;
  uint16_t status = rs_line_status();
  uint16_t cts = rs_is_ibm(machine) ? RS_LSIBM_CTS : RS_LS98_CS;
  rs_close();
  return (int16_t)((status & cts) != 0 && ibm_base_port(0) == kIbmFirstBase + kUartRbr);
}
