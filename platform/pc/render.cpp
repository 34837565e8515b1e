// The Shift-JIS to UTF-8 conversion of the screen over iconv, and the tests of the locale
// and the console setting that decide whether a terminal gets it.
#include "platform/pc/render.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace pc {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
// UTF-8 takes at most three bytes for a character of the Shift-JIS repertoire.
constexpr size_t kMostOutPerByte = 3;

bool is_lead_byte(uint8_t byte) {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}
bool is_trail_byte(uint8_t byte) { return byte >= 0x40 && byte <= 0xFC && byte != 0x7F; }

iconv_t open_sjis() {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "SHIFT_JIS");
  return cd;
}

}  // namespace

SjisToUtf8::SjisToUtf8() : cd_(open_sjis()) {}

SjisToUtf8::~SjisToUtf8() {
  if (usable()) iconv_close(cd_);
}

void SjisToUtf8::feed(std::string_view bytes, std::string& out) {
  if (!usable()) {
    out += bytes;
    return;
  }
  if (!held_.empty() && !bytes.empty()) {
    // The held lead byte with its trail byte (or whatever came instead) converts as one.
    std::string pair = held_ + bytes[0];
    held_.clear();
    convert(pair, out);
    bytes.remove_prefix(1);
  }
  convert(bytes, out);
}

void SjisToUtf8::convert(std::string_view bytes, std::string& out) {
  while (!bytes.empty()) {
    const size_t start = out.size();
    out.resize(start + bytes.size() * kMostOutPerByte);
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char* to = out.data() + start;
    size_t to_left = bytes.size() * kMostOutPerByte;
    const size_t done = iconv(cd_, &in, &in_left, &to, &to_left);
    const int error = done == static_cast<size_t>(-1) ? errno : 0;
    out.resize(static_cast<size_t>(to - out.data()));
    bytes.remove_prefix(bytes.size() - in_left);
    if (bytes.empty()) return;
    const auto first = static_cast<uint8_t>(bytes[0]);
    if (error == EINVAL && bytes.size() == 1 && is_lead_byte(first)) {
      held_.assign(bytes);
      return;
    }
    if (error == E2BIG) continue;
    // No mapping: a pair whose second byte is a trail byte goes as one character.
    out += kReplacement;
    const bool pair = bytes.size() >= 2 && is_lead_byte(first) &&
                      is_trail_byte(static_cast<uint8_t>(bytes[1]));
    bytes.remove_prefix(pair ? 2 : 1);
  }
}

void SjisToUtf8::release(std::string& out) {
  if (!held_.empty()) out += kReplacement;
  held_.clear();
}

bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang) {
  const char* setting = (lc_all && *lc_all) ? lc_all : (lc_ctype && *lc_ctype) ? lc_ctype : lang;
  if (!setting) return false;
  std::string folded;
  for (const char* p = setting; *p; ++p) {
    if (*p != '-' && *p != '_') {
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
  }
  return folded.find("utf8") != std::string::npos;
}

bool parse_charset(const char* text, Charset* charset) {
  if (text == nullptr || *text == '\0' || std::strcmp(text, "sjis") == 0) {
    *charset = Charset::kSjis;
    return true;
  }
  if (std::strcmp(text, "bytes") == 0) {
    *charset = Charset::kBytes;
    return true;
  }
  return false;
}

}  // namespace pc
