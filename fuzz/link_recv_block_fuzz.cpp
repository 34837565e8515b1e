// The message link's block reception fed from line mode: a stubbed line-mode byte layer hands
// link_recv_block the input's bytes (the first byte's low bit: whether the peer rests when the
// block begins); once they are used up a byte wait runs into the link's own bound on the fake
// clock. It must end, store nothing past its buffer, answer only ACK, NAK and CAN, give up
// after its NAKs, and report a block good only when its CRC holds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "link/link.h"
#include "link/link_internal.h"
#include "serial/ascii.h"
#include "serial/serial.h"

namespace {

const uint8_t* input = nullptr;
size_t input_size = 0;
size_t input_at = 0;
bool peer_rests = true;
std::vector<uint8_t> answers;

// A wait of the line-mode layer that nothing ends: runs to its bound.
int16_t wait_out() {
  LinkBound bound;
  link_bound_begin(&bound);
  while (!link_bound_over(&bound, LINK_WAIT_SECONDS)) {
  }
  return -1;
}

uint16_t crc_of(const uint8_t* bytes, uint16_t length) {
  link_crc = 0;
  link_crc_update(static_cast<uint8_t>(length & 0xFF));
  link_crc_update(static_cast<uint8_t>(length >> 8));
  for (uint16_t i = 0; i < length; ++i) link_crc_update(bytes[i]);
  link_crc_update(0);
  link_crc_update(0);
  return link_crc;
}

}  // namespace

extern "C" {

uint16_t link_tx_length = 0;
uint16_t link_rx_length = 0;
uint16_t link_crc = 0;
SerialPort rs_port;  // the port record the link's port helpers read (never used here)

int16_t link_line_getc(void) { return input_at < input_size ? input[input_at++] : wait_out(); }
int16_t link_line_putc(uint8_t byte) {
  answers.push_back(byte);
  return 0;
}
int16_t link_peer_idle(void) { return peer_rests ? 0 : -1; }
void rs_status_delay(int16_t) {}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::machine().reset();
  peer_rests = (data[0] & 1) == 0;
  input = data + 1;
  input_size = size - 1;
  input_at = 0;
  answers.clear();
  static uint8_t block[LINK_BLOCK_SIZE];
  const int16_t r = link_recv_block(block);
  if (r != 0 && r != -1) __builtin_trap();
  int naks = 0;
  for (uint8_t a : answers) {
    if (a == ASCII_NAK) {
      ++naks;
    } else if (a != ASCII_ACK && a != ASCII_CAN) {
      __builtin_trap();
    }
  }
  if (naks > LINK_MAX_NAKS) __builtin_trap();
  if (r == 0) {
    if (answers.empty() || answers.back() != ASCII_ACK) __builtin_trap();
    if (link_rx_length > LINK_BLOCK_SIZE) __builtin_trap();
    // The two bytes before the consumed end are the CRC the block was judged by.
    const uint16_t told = static_cast<uint16_t>(input[input_at - 2] | input[input_at - 1] << 8);
    if (crc_of(block, link_rx_length) != told) __builtin_trap();
  }
  if (fuzz::machine().seconds() > 2 * (LINK_WAIT_SECONDS + 1)) __builtin_trap();
  return 0;
}
