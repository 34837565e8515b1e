/* Sends one file with the block transfer (an ENQ/ACK opening, checksummed 128-byte blocks,
 * EOT), showing a progress line on standard error; the far end runs `rsxfer recv FILE`.
 * Usage: send_file FILE. Exit status 0 when the file went through. */
#include <stdio.h>

#include <rs232c/serial.h>
#include <rs232c/transfer.h>

enum { TIMEOUT_SECONDS = 10, BAUD_19200 = 8, DATA_BITS_8 = 3, NO_PARITY = 0, STOP_BITS_1 = 1 };

static long file_length = -1;
static long bytes_sent = 0;

/* Called after each block: the first call carries the file's length. */
static void show_progress(int32_t total, int32_t count) {
  if (total != 0) file_length = total;
  bytes_sent += count;
  if (file_length > 0) {
    fprintf(stderr, "\rsent %ld of %ld bytes (%ld %%)", bytes_sent, file_length,
            bytes_sent * 100 / file_length);
  } else {
    fprintf(stderr, "\rsent %ld bytes", bytes_sent);
  }
}

static const char *result_text(int16_t result) {
  switch (result) {
    case RS_OK: return "sent";
    case RS_NAK: return "refused by the far end";
    case RS_FILE_SHORT: return "shorter than 16 bytes";
    case RS_READ_ERROR: return "read error";
    case RS_TIMEOUT: return "time-out";
    default: return "failed";
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: send_file FILE\n");
    return 2;
  }
  FILE *file = fopen(argv[1], "rb");
  if (file == NULL) {
    perror(argv[1]);
    return 1;
  }
  if (rs_open(RS_MACHINE_PC98, BAUD_19200, DATA_BITS_8, NO_PARITY, STOP_BITS_1, 0, 0) != 0) {
    fprintf(stderr, "send_file: the serial port did not open\n");
    fclose(file);
    return 1;
  }
  int16_t result = rs_send_file(1, file, show_progress, TIMEOUT_SECONDS);
  rs_close();
  fclose(file);
  fprintf(stderr, "\n%s: %s\n", argv[1], result_text(result));
  return result == RS_OK ? 0 : 1;
}
