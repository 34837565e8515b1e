// The pcapng reader fed arbitrary bytes: it must give events or refuse the file with its
// name, never fault nor read beyond a block.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/trace/pcapng_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The descriptor of an input that has ended: the reader has only the bytes handed to it.
  trace::PcapngReader reader(-1, "fuzz", std::string(reinterpret_cast<const char*>(data), size));
  trace::TextEvent read;
  trace::PcapngReader::Result result;
  std::size_t events = 0;
  while ((result = reader.next(&read)) == trace::PcapngReader::Result::kEvent) {
    // No more events than bytes: a record gives one a byte, or one for its comment.
    if (++events > size) __builtin_trap();
  }
  if (result == trace::PcapngReader::Result::kError && reader.error().rfind("fuzz:", 0) != 0) {
    __builtin_trap();
  }
  return 0;
}
