// The bracket conversion and the stdout stream that applies it (a glibc fopencookie stream
// over descriptor 1). The stream is process-wide, as stdout is.
#include "platform/pc/render.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace pc {
namespace {

constexpr uint8_t kSjisLead = 0x81;
constexpr uint8_t kSjisOpenBracket = 0x79;   // with the lead: 【
constexpr uint8_t kSjisCloseBracket = 0x7A;  // with the lead: 】
constexpr std::string_view kUtf8Open = "\xE3\x80\x90";   // U+3010
constexpr std::string_view kUtf8Close = "\xE3\x80\x91";  // U+3011

// A Shift-JIS second byte; after a lead byte it belongs to that character.
bool is_trail_byte(uint8_t byte) { return byte >= 0x40 && byte <= 0xFC && byte != 0x7F; }

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or failing screen drops output, as a detached console would
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

BracketConverter* terminal_converter = nullptr;  // set once when stdout is converted

ssize_t cookie_write(void* cookie, const char* data, size_t size) {
  std::string out;
  static_cast<BracketConverter*>(cookie)->feed(std::string_view(data, size), out);
  write_all(STDOUT_FILENO, out);
  return static_cast<ssize_t>(size);
}

int cookie_close(void* cookie) {
  std::string out;
  static_cast<BracketConverter*>(cookie)->release(out);
  write_all(STDOUT_FILENO, out);
  return 0;
}

void release_at_exit() { flush_stdout_for_direct_output(); }

}  // namespace

void BracketConverter::feed(std::string_view bytes, std::string& out) {
  for (const char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    if (held_lead_) {
      held_lead_ = false;
      if (byte == kSjisOpenBracket) {
        out += kUtf8Open;
        continue;
      }
      if (byte == kSjisCloseBracket) {
        out += kUtf8Close;
        continue;
      }
      out += static_cast<char>(kSjisLead);
      if (is_trail_byte(byte)) {
        out += c;
        continue;
      }
    }
    if (byte == kSjisLead) {
      held_lead_ = true;
    } else {
      out += c;
    }
  }
}

void BracketConverter::release(std::string& out) {
  if (held_lead_) out += static_cast<char>(kSjisLead);
  held_lead_ = false;
}

bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang) {
  const char* setting = (lc_all && *lc_all) ? lc_all : (lc_ctype && *lc_ctype) ? lc_ctype : lang;
  if (!setting) return false;
  std::string folded;
  for (const char* p = setting; *p; ++p) {
    if (*p != '-' && *p != '_') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  return folded.find("utf8") != std::string::npos;
}

bool install_terminal_rendering() {
  if (terminal_converter || !isatty(STDOUT_FILENO) ||
      !locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"))) {
    return false;
  }
  auto* converter = new BracketConverter;  // lives as long as the process's stdout
  cookie_io_functions_t io{};
  io.write = cookie_write;
  io.close = cookie_close;
  FILE* stream = fopencookie(converter, "w", io);
  if (!stream) {
    delete converter;
    return false;
  }
  setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
  std::fflush(stdout);
  stdout = stream;
  terminal_converter = converter;
  std::atexit(release_at_exit);
  return true;
}

void flush_stdout_for_direct_output() {
  std::fflush(stdout);
  if (!terminal_converter) return;
  std::string out;
  terminal_converter->release(out);
  write_all(STDOUT_FILENO, out);
}

}  // namespace pc
