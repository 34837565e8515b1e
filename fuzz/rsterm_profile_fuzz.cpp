// rsterm's profile file over arbitrary text: read or refused with the file's line, and what is
// read holds named entries only, in line order within their sections.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/rsterm_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  rsterm::Profiles profiles;
  std::string error;
  if (!rsterm::parse_profiles("config", text, &profiles, &error)) {
    if (error.rfind("config:", 0) != 0) __builtin_trap();
    for (char c : error) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    }
    return 0;
  }
  for (const auto& [name, entries] : profiles) {
    if (name.empty()) __builtin_trap();
    int last = 0;
    for (const rsterm::ProfileEntry& e : entries) {
      if (e.key.empty() || e.line <= last) __builtin_trap();
      last = e.line;
    }
  }
  return 0;
}
