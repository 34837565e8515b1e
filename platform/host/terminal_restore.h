// Puts host terminals back as they were found: on normal exit, on exit(), and on the signals
// that end or stop the process (exit_signals). Both the console (standard input) and tty lines
// register here.
#pragma once

#include <termios.h>

namespace host {

// Remembers `saved` as the settings to restore on `fd`. Returns a slot number, or -1 when
// every slot is taken (the terminal is then restored only by its owner).
int register_terminal(int fd, const termios& saved);

// Forgets a slot once its owner has restored the terminal itself.
void unregister_terminal(int slot);

// Puts every registered terminal back as saved. Async-signal-safe, as the two below.
void restore_terminals();
// Before a stop: notes each registered terminal's settings as they stand (raw), then puts back
// the saved ones. After the stop: sets the noted settings again.
void release_terminals_for_stop();
void retake_terminals_after_stop();

// Scoped form: saves the settings of `fd` (when it is a terminal), registers them, and puts
// them back on destruction.
class TerminalGuard {
 public:
  explicit TerminalGuard(int fd);
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  bool is_terminal() const { return is_terminal_; }
  const termios& saved() const { return saved_; }
  void restore() const;

 private:
  int fd_;
  bool is_terminal_ = false;
  termios saved_{};
  int slot_ = -1;
};

}  // namespace host
