// The search dialogue reading arbitrary replies: the unit's bytes come from the input, and
// once it is used up the unit echoes, and answers every reply with "%" and the prompt. The
// dialogue must never write past its reply and field buffers (the sanitizers watch) and must
// end.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "app/dialogue.h"
#include "comm/comm.h"

namespace {

const uint8_t* input = nullptr;
size_t input_size = 0;
size_t input_at = 0;
size_t tail_at = 0;
constexpr char kTail[] = "%>";  // after the input: every reply is an error, then the prompt

uint8_t next_byte() {
  if (input_at < input_size) return input[input_at++];
  return static_cast<uint8_t>(kTail[tail_at++ % 2]);
}

}  // namespace

extern "C" {

int16_t rs_send_line(const char*) { return RS_OK; }
int16_t rs_send_bytes(const uint8_t*, int16_t) { return RS_OK; }

int16_t rs_recv_bytes(int16_t, int16_t count, uint8_t* buf, int16_t* received, int16_t) {
  int16_t n = 0;
  if (count > 1 && input_at >= input_size) {  // an echo once the input is used up
    for (; n < count && n < 129; ++n) buf[n] = ' ';
    tail_at = 0;
    *received = n;
    return RS_OK;
  }
  for (; n < count && n < 129; ++n) buf[n] = next_byte();
  *received = n;
  return RS_OK;
}

int16_t rs_wait_status(int16_t) {
  for (;;) {
    switch (next_byte()) {
      case '!':
        return RS_OK;
      case '%':
        return RS_UNIT_ERROR;
      case '?':
        return RS_CMD_ERROR;
    }
  }
}

int16_t rs_wait_prompt(int16_t) {
  while (next_byte() != '>') {
  }
  return RS_OK;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::freopen("/dev/null", "w", stdout);
  (void)sink;
  input = data;
  input_size = size;
  input_at = 0;
  tail_at = 0;
  const int16_t result = run_search();
  if (result != DLG_OK) report_error(result);
  return 0;
}

}  // extern "C"
