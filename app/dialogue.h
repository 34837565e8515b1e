/* The search-result dialogue of qsample1 with the remote unit: "GS 0", then "N" until the
 * unit reports an error status, then "E"; results and errors printed on standard output.
 * Built on the command transport (comm/comm.h); the port must be open. */
#ifndef APP_DIALOGUE_H
#define APP_DIALOGUE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* DialogueResult: outcome of run_search and fetch_next_results. */
enum {
  DLG_OK = 0,         /* the unit answered "!" */
  DLG_FAILED = 1,     /* sending failed, no status before the prompt, or "E" not answered "!" */
  DLG_UNIT_ERROR = 2, /* the unit answered "%" */
  DLG_CMD_ERROR = 3   /* the unit answered "?" */
};

/* Seconds every transport call of the dialogue waits. */
enum { REPLY_TIMEOUT = 10 };

/* Sizes of one exchange's buffers: a reply keeps at most 99 data characters, a field at most
 * 9; characters beyond those are dropped. */
enum { DLG_REPLY_SIZE = 100, DLG_FIELD_SIZE = 10 };

/* Runs the whole dialogue: sends "GS 0", prints its result, fetches the further results with
 * fetch_next_results, and closes with "E". Returns DLG_OK when "GS 0" and "E" were both
 * answered "!"; otherwise the status of the "GS 0" reply (DLG_UNIT_ERROR, DLG_CMD_ERROR) or
 * DLG_FAILED. Waits without end for a prompt that never comes. */
int16_t run_search(void);

/* Sends "N" and prints each "!" result, until a reply carries "%" or "?" (once its prompt has
 * come). Returns the status of the last reply that had one, DLG_FAILED when none had. */
int16_t fetch_next_results(void);

/* Splits `text` (NUL-terminated) at spaces into `first`, `second` and `third`, each a
 * caller-owned buffer of DLG_FIELD_SIZE bytes, always left NUL-terminated. LF is dropped from
 * the third field only; a fourth and later part is dropped; characters beyond 9 in a field
 * are dropped. */
void split_reply(const char *text, char *first, char *second, char *third);

/* Sends "C" LF to clear the unit's error state, skips its echo and waits for the status and
 * the prompt. Returns RS_OK, or the transport status of the step that failed. */
int16_t send_clear(void);

/* Prints "\r\nRS232C Error " with the class of `result` ("[GS]" and send_clear for
 * DLG_UNIT_ERROR, "[COMMAND]" for DLG_CMD_ERROR, "[??????????]" otherwise) and "\r\n". */
void report_error(int16_t result);

#ifdef __cplusplus
}
#endif

#endif
