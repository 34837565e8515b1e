// The answer to rsterm's Ctrl-T s over arbitrary text: taken whole or refused whole, and what
// is taken holds only codes the driver's open accepts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cli/settings_text.h"
#include "tools/rsterm_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  AppSettings start;
  options_defaults(&start);
  AppSettings s = start;
  if (!rsterm::apply_settings_text(text, &s)) {
    if (std::memcmp(&s, &start, sizeof s) != 0) __builtin_trap();
    return 0;
  }
  const bool fits = s.baud >= 0 && s.baud < CLI_BAUD_CODES && s.data_bits >= 0 &&
                    s.data_bits <= 3 && (s.parity == 0 || s.parity == 1 || s.parity == 3) &&
                    s.stop_bits >= 1 && s.stop_bits <= 3 && s.machine == start.machine &&
                    s.flow == start.flow;
  if (!fits) __builtin_trap();
  return 0;
}
