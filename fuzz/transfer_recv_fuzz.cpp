// The file transfer's receiving side fed from the line: the input's first byte picks
// rs_recv_block or rs_recv_file, the rest is what arrives, byte by byte; once it is used up
// nothing more comes and the clock runs every wait into its time-out. Both must end, answer
// only ACK and NAK, and write no more than the blocks they accepted carry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "comm/comm.h"
#include "comm/transfer.h"
#include "fuzz/fuzz_machine.h"
#include "serial/ascii.h"
#include "serial/serial.h"

namespace {

const uint8_t* input = nullptr;
size_t input_size = 0;
size_t input_at = 0;
size_t acks = 0;
bool stray_answer = false;

constexpr uint8_t kAck = ASCII_ACK;
constexpr uint8_t kNak = ASCII_NAK;
constexpr int16_t kTimeout = 1;
constexpr size_t kBlockData = 128;

}  // namespace

extern "C" {

int16_t rs_putc(uint8_t byte) {
  if (byte == kAck) {
    ++acks;
  } else if (byte != kNak) {
    stray_answer = true;
  }
  return 1;  // queued
}
void rs_flush(void) {}
uint16_t rs_rxcount(void) { return input_at < input_size ? 1 : 0; }
int16_t rs_getc(void) { return input_at < input_size ? input[input_at++] : -1; }
// The interval runs out at its first poll: the quiet time passes between two polls.
void rs_timer_start(uint16_t) {}
int16_t rs_timer_expired(void) { return 1; }
void rs_timer_cancel(void) {}
int16_t rs_timer_running(void) { return 0; }
int16_t rs_baud_code = 7;

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::machine().reset();
  input = data + 1;
  input_size = size - 1;
  input_at = 0;
  acks = 0;
  stray_answer = false;
  if (data[0] & 1) {
    char* bytes = nullptr;
    size_t written = 0;
    FILE* stream = open_memstream(&bytes, &written);
    if (stream == nullptr) return 0;
    const int16_t r = rs_recv_file(stream, nullptr, kTimeout);
    std::fclose(stream);
    std::free(bytes);
    if (r != RS_OK && r != RS_TIMEOUT) __builtin_trap();
    // The opening's ACK and one per block; the EOT's ACK carries nothing.
    if (written > acks * kBlockData) __builtin_trap();
  } else {
    const int16_t r = rs_recv_block(&rs_transfer, kTimeout);
    if (r != RS_OK && r != RS_EOT && r != RS_TIMEOUT) __builtin_trap();
    if (r == RS_OK && acks != 1) __builtin_trap();
  }
  if (stray_answer) __builtin_trap();
  // Every wait is bounded: a run ends within the time-outs the bytes themselves allow.
  if (fuzz::machine().seconds() > 4 + 4 * input_size) __builtin_trap();
  return 0;
}
