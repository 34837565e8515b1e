// The answer line of a question the menu asks on standard error: printable keys are typed
// after the question, Backspace takes the last back, Enter gives the answer, Escape or
// Ctrl-C withdraws it.
#pragma once

#include <cstdint>
#include <string>

namespace rsterm {

class PromptLine {
 public:
  enum class Result { kTyping, kEntered, kWithdrawn };

  // Starts a new answer after `question`, shown on its own [rsterm] line (`at_line_start`:
  // the cursor already is at a line start).
  void ask(const char* question, bool at_line_start);
  // The question asked again on a line of its own, with what has been typed so far.
  void restate(const char* question);
  // One key; on kEntered or kWithdrawn the line has been ended on standard error.
  Result key(uint8_t key);
  const std::string& answer() const { return answer_; }

 private:
  std::string answer_;
};

}  // namespace rsterm
