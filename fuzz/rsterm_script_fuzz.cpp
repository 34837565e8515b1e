// rsterm's script parser over arbitrary text: it accepts or names a line, and what it accepts
// holds only commands within their bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/rsterm_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  rsterm::Script script;
  std::string error;
  if (!rsterm::parse_script("fuzz.rst", text, &script, &error)) {
    if (error.rfind("fuzz.rst:", 0) != 0) __builtin_trap();
    return 0;
  }
  for (const rsterm::ScriptCommand& c : script.commands) {
    using Kind = rsterm::ScriptCommand::Kind;
    if (c.line < 1) __builtin_trap();
    if (c.kind == Kind::kExpect && (c.text.empty() || c.number < 1 ||
                                    c.number > rsterm::kLongestExpectSeconds)) {
      __builtin_trap();
    }
    if (c.kind == Kind::kSleep && c.number > rsterm::kLongestSleepMs) __builtin_trap();
  }
  return 0;
}
