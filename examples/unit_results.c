/* Asks the remote unit for its search results ("GS 0", then "N" until it has no more, then
 * "E" to end the search) and prints one line per result. The line is the one RS232C_LINE
 * names; unset, the built-in unit answers. Exit status 0 when the unit gave its results. */
#include <stdio.h>
#include <string.h>

#include <rs232c/comm.h>
#include <rs232c/serial.h>

enum { TIMEOUT_SECONDS = 5, BAUD_9600 = 7, DATA_BITS_8 = 3, NO_PARITY = 0, STOP_BITS_1 = 1 };

/* Sends a command, CR LF after it, and takes its echo (the command and CR LF). */
static int16_t send_command(const char *command) {
  uint8_t echo[RS_MAX_LINE + 2];
  int16_t received = 0;
  int16_t status = rs_send_line(command);
  if (status != RS_OK) return status;
  return rs_recv_bytes(1, (int16_t)(strlen(command) + 2), echo, &received, TIMEOUT_SECONDS);
}

/* Reads an answer up to the prompt ">": its data characters into text, its status character
 * ("!" done, "%" no more results or a unit error, "?" a refused command) into *status. */
static int16_t read_answer(char *text, size_t size, char *status) {
  size_t length = 0;
  *status = 0;
  for (;;) {
    uint8_t byte = 0;
    int16_t received = 0;
    if (rs_recv_bytes(1, 1, &byte, &received, TIMEOUT_SECONDS) != RS_OK) return RS_TIMEOUT;
    if (byte == '>') break;
    if (byte == '!' || byte == '%' || byte == '?') {
      *status = (char)byte;
    } else if (*status == 0 && length + 1 < size) {
      text[length++] = (char)byte;
    }
  }
  text[length] = '\0';
  return RS_OK;
}

int main(void) {
  char text[RS_MAX_LINE + 1];
  char status = 0;
  int results = 0;
  const char *command = "GS 0";

  if (rs_open(RS_MACHINE_PC98, BAUD_9600, DATA_BITS_8, NO_PARITY, STOP_BITS_1, 0, 0) != 0) {
    fprintf(stderr, "unit_results: the serial port did not open\n");
    return 1;
  }
  for (;;) {
    if (send_command(command) != RS_OK || read_answer(text, sizeof text, &status) != RS_OK) {
      fprintf(stderr, "unit_results: no answer to %s\n", command);
      rs_close();
      return 1;
    }
    if (status != '!') break;
    printf("result %d: %s\n", ++results, text);
    command = "N";
  }
  /* "E" is answered with a status character alone. */
  if (send_command("E") != RS_OK || rs_wait_status(TIMEOUT_SECONDS) != RS_OK) {
    fprintf(stderr, "unit_results: the unit did not end the search\n");
    rs_close();
    return 1;
  }
  rs_wait_prompt(TIMEOUT_SECONDS);
  rs_close();
  return results > 0 ? 0 : 1;
}
