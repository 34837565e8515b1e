// The answer line: echoed on standard error as it is typed, since the console shows the
// line's bytes alone.
#include "tools/rsterm_prompt.h"

#include <cstdio>

namespace rsterm {
namespace {

constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';
constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kCtrlC = 0x03;
constexpr uint8_t kBackspace = 0x08;
constexpr uint8_t kDelete = 0x7F;
constexpr uint8_t kFirstPrintable = 0x20;
constexpr uint8_t kLastPrintable = 0x7E;

}  // namespace

void PromptLine::ask(const char* question, bool at_line_start) {
  answer_.clear();
  std::fflush(stdout);
  std::fprintf(stderr, "%s[rsterm] %s", at_line_start ? "" : "\n", question);
  std::fflush(stderr);
}

void PromptLine::restate(const char* question) {
  std::fprintf(stderr, "\n[rsterm] %s%s", question, answer_.c_str());
  std::fflush(stderr);
}

PromptLine::Result PromptLine::key(uint8_t key) {
  if (key == kEscape || key == kCtrlC || key == kCr || key == kLf) {
    std::fputc('\n', stderr);
    return key == kCr || key == kLf ? Result::kEntered : Result::kWithdrawn;
  }
  if (key == kBackspace || key == kDelete) {
    if (!answer_.empty()) {
      answer_.pop_back();
      std::fputs("\b \b", stderr);
    }
  } else if (key >= kFirstPrintable && key <= kLastPrintable) {
    answer_ += static_cast<char>(key);
    std::fputc(key, stderr);
  }
  std::fflush(stderr);
  return Result::kTyping;
}

}  // namespace rsterm
