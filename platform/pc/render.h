// How the PC's screen shows on a host terminal: the program prints Shift-JIS lenticular
// brackets in its banner, which a UTF-8 terminal shows as 【 and 】. Only a terminal gets the
// conversion; a pipe or a file carries the program's exact bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pc {

// Converts the Shift-JIS pairs 0x81 0x79 and 0x81 0x7A to U+3010 and U+3011 in UTF-8; every
// other byte passes unchanged. A pair split across feed() calls still converts: a trailing
// lead byte is held until the next feed() or release().
class BracketConverter {
 public:
  void feed(std::string_view bytes, std::string& out);
  // Emits a held lead byte unchanged (at a flush before direct output, or at the end).
  void release(std::string& out);

 private:
  bool held_lead_ = false;
};

// True when a locale setting (LC_ALL, else LC_CTYPE, else LANG) names UTF-8.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang);

// At program start: when standard output is a terminal in a UTF-8 locale, replaces stdout
// with a stream that converts the brackets on their way to descriptor 1. Returns whether it
// did.
bool install_terminal_rendering();

// Before a byte goes straight to descriptor 1: flushes stdout, including a lead byte held by
// the conversion, so formatted and direct output keep their order.
void flush_stdout_for_direct_output();

}  // namespace pc
