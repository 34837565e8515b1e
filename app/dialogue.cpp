/* qsample1's conversation with the remote unit over the command transport: each command is
 * echoed, then answered with data characters, one status character and the prompt ">".
 * Sections: reply collection, result printing, the dialogue, error report. */
#include "app/dialogue.h"

#include <stdio.h>

#include "comm/comm.h"

enum {
  STATUS_OK = '!',         /* command carried out */
  STATUS_UNIT_ERROR = '%', /* error reported by the unit */
  STATUS_CMD_ERROR = '?',  /* command not accepted */
  PROMPT = '>',            /* the unit takes the next command */
  LINE_FEED = 0x0A
};

/* Echo lengths: the command and the line end it went out with. */
enum { ECHO_GS = 6, ECHO_LINE = 3, ECHO_CLEAR = 2 };

/* Receives and drops the echo of a command `count` bytes long; a short echo is not an error
 * here, the reply collection that follows waits for the prompt anyway. */
static void skip_echo(int16_t count) {
  uint8_t received_bytes[10];
  int16_t received = 0;
  rs_recv_bytes(1, count, received_bytes, &received, REPLY_TIMEOUT);
}

/* Collects one reply up to the prompt. The data characters before the first status character
 * go to `reply` (NUL-terminated; those beyond DLG_REPLY_SIZE - 1 are dropped); each status
 * character sets *result, so the last one decides. *saw_error is set when "%" or "?" came.
 * Retries a time-out without limit. */
static void collect_reply(char *reply, int16_t *result, int16_t *saw_error) {
  int16_t collecting = 1;
  int16_t length = 0;
  uint8_t byte = 0;
  int16_t received = 0;
  reply[0] = '\0';
  for (;;) {
    if (rs_recv_bytes(1, 1, &byte, &received, REPLY_TIMEOUT) != RS_OK) continue;
    if (byte == PROMPT) break;
    switch (byte) {
      case STATUS_OK:
        *result = DLG_OK;
        collecting = 0;
        break;
      case STATUS_UNIT_ERROR:
        *result = DLG_UNIT_ERROR;
        collecting = 0;
        *saw_error = 1;
        break;
      case STATUS_CMD_ERROR:
        *result = DLG_CMD_ERROR;
        collecting = 0;
        *saw_error = 1;
        break;
      default:
        if (collecting && length < DLG_REPLY_SIZE - 1) {
          reply[length++] = (char)byte;
          reply[length] = '\0';
        }
        break;
    }
  }
}

/* Prints the three fields of a reply as one result line; `reply` is reused for the line. */
static void print_result(char *reply) {
  char first[DLG_FIELD_SIZE];
  char second[DLG_FIELD_SIZE];
  char third[DLG_FIELD_SIZE];
  split_reply(reply, first, second, third);
  snprintf(reply, DLG_REPLY_SIZE, "XPOS:%s, YPOS:%s, SCORE:%s\n", first, second, third);
  printf("%s", reply);
}

void split_reply(const char *text, char *first, char *second, char *third) {
  char *fields[3];
  int16_t field = 0;
  int16_t position = 0;
  fields[0] = first;
  fields[1] = second;
  fields[2] = third;
  first[0] = '\0';
  second[0] = '\0';
  third[0] = '\0';
  for (; *text != '\0'; text++) {
    if (*text == ' ') {
      if (field < 3) field++;
      position = 0;
      continue;
    }
    if (field >= 3) continue;
    if (field == 2 && *text == LINE_FEED) continue;
    if (position < DLG_FIELD_SIZE - 1) {
      fields[field][position++] = *text;
      fields[field][position] = '\0';
    }
  }
}

int16_t run_search(void) {
  char reply[DLG_REPLY_SIZE];
  int16_t result = DLG_FAILED;
  int16_t saw_error = 0;
  if (rs_send_line("GS 0") != RS_OK) return DLG_FAILED;
  skip_echo(ECHO_GS);
  collect_reply(reply, &result, &saw_error);
  if (result != DLG_OK) return result;
  print_result(reply);
  fetch_next_results();
  if (rs_send_line("E") != RS_OK) return DLG_FAILED;
  skip_echo(ECHO_LINE);
  if (rs_wait_status(REPLY_TIMEOUT) != RS_OK) return DLG_FAILED;
  rs_wait_prompt(REPLY_TIMEOUT);
  return DLG_OK;
}

int16_t fetch_next_results(void) {
  char reply[DLG_REPLY_SIZE];
  int16_t result = DLG_FAILED;
  int16_t saw_error = 0;
  while (!saw_error) {
    rs_send_line("N");
    skip_echo(ECHO_LINE);
    collect_reply(reply, &result, &saw_error);
    if (result == DLG_OK) print_result(reply);
  }
  return result;
}

int16_t send_clear(void) {
  static const uint8_t clear_command[2] = {'C', LINE_FEED};
  int16_t status = rs_send_bytes(clear_command, 2);
  if (status != RS_OK) return status;
  skip_echo(ECHO_CLEAR);
  status = rs_wait_status(REPLY_TIMEOUT);
  if (status != RS_OK) return status;
  return rs_wait_prompt(REPLY_TIMEOUT);
}

void report_error(int16_t result) {
  printf("\r\nRS232C Error ");
  if (result == DLG_UNIT_ERROR) {
    printf("[GS]");
    send_clear();
  } else if (result == DLG_CMD_ERROR) {
    printf("[COMMAND]");
  } else {
    printf("[??????????]");
  }
  printf("\r\n");
}
