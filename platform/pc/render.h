// How the PC's screen shows on a host terminal: the program writes Shift-JIS, the character
// set of these machines' Japanese DOS, and a UTF-8 terminal is given UTF-8 (the C library's
// iconv does the conversion). Pipes, files and other terminals get the exact bytes.
#pragma once

#include <iconv.h>

#include <string>
#include <string_view>

namespace pc {

// Shift-JIS (as Windows code page 932, which keeps ASCII at 0x5C and 0x7E) to UTF-8. A byte or
// pair with no mapping shows as U+FFFD, never dropped: an unmapped pair as one, a lead byte
// whose next byte cannot follow it as one with the next byte taken afresh. A lead byte at the
// end of feed() waits for its trail byte in the next; release() shows it as U+FFFD.
class SjisToUtf8 {
 public:
  SjisToUtf8();
  ~SjisToUtf8();
  SjisToUtf8(const SjisToUtf8&) = delete;
  SjisToUtf8& operator=(const SjisToUtf8&) = delete;

  // False when the C library has no Shift-JIS conversion: then nothing is converted.
  bool usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // Appends the conversion of `bytes` to `out`.
  void feed(std::string_view bytes, std::string& out);
  // Appends a held lead byte, as U+FFFD (at the end of output).
  void release(std::string& out);

 private:
  void convert(std::string_view bytes, std::string& out);

  iconv_t cd_;
  std::string held_;  // a lead byte waiting for its trail byte
};

// True when a locale setting (LC_ALL, else LC_CTYPE, else LANG) names UTF-8.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang);

// What the console shows (the machine's RS232C_CONSOLE setting): Shift-JIS converted on a
// UTF-8 terminal (the default, "sjis"), or the bytes as they are everywhere ("bytes").
enum class Charset { kSjis, kBytes };

// Reads a value of the setting: nullptr or "" is the default; false for anything else.
bool parse_charset(const char* text, Charset* charset);

}  // namespace pc
