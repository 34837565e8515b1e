/* A station of the message link that answers every message: each one received is sent back
 * to its sender with the header unchanged and "got N bytes" as data. Usage:
 * link_station STATION [COUNT], ending after COUNT messages (default: never). The far end is
 * another station on a line with modem lines between them (`cable:PATH:A` and `:B`). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <rs232c/link.h>
#include <rs232c/platform.h>
#include <rs232c/serial.h>

enum { BAUD_9600 = 7, DATA_BITS_8 = 3, NO_PARITY = 0, STOP_BITS_1 = 1 };
/* How long an answer is offered again while the far end is away or busy. */
enum { ANSWER_SECONDS = 30 };

static uint8_t header[LINK_HEADER_SIZE];
static uint8_t data[LINK_MAX_DATA];

/* Sends the answer, again while it is refused or fails (a far end gone for a moment, or
 * sending itself), for ANSWER_SECONDS at most. 1 when the far end acknowledged it. */
static int answer(uint16_t sender, const char *text) {
  uint32_t start = clock_seconds();
  while (clock_seconds() - start < ANSWER_SECONDS) {
    int16_t state;
    if (link_send((int16_t)sender, (int16_t)strlen(text), header, (const uint8_t *)text) !=
        LINK_OK) {
      return 0;
    }
    do {
      state = link_send_state();
    } while (state == LINK_TX_WAITING);
    if (state == LINK_TX_DONE) return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: link_station STATION [COUNT]\n");
    return 2;
  }
  int16_t station = (int16_t)atoi(argv[1]);
  long count = argc == 3 ? atol(argv[2]) : -1;
  if (rs_open(RS_MACHINE_PC98, BAUD_9600, DATA_BITS_8, NO_PARITY, STOP_BITS_1, 0, 0) != 0) {
    fprintf(stderr, "link_station: the serial port did not open\n");
    return 1;
  }
  link_enable(station);
  printf("station %d waiting\n", station);
  fflush(stdout);
  for (long answered = 0; count < 0 || answered < count;) {
    uint16_t sender = 0;
    int16_t length = 0;
    char text[32];
    if (link_recv_state() != LINK_RX_FULL) continue;
    if (link_receive(header, data, &sender, &length) != LINK_OK) continue;
    snprintf(text, sizeof text, "got %d bytes", length);
    printf("from %u: %.*s\n", sender, length, (const char *)data);
    printf(answer(sender, text) ? "answered %u\n" : "no answer taken by %u\n", sender);
    fflush(stdout);
    answered++;
  }
  link_disable();
  rs_close();
  return 0;
}
