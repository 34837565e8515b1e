// Puts host terminals back as they were found: on normal exit, on exit(), and on SIGINT,
// SIGTERM and SIGHUP. Both the console (standard input) and tty lines register here.
#pragma once

#include <termios.h>

namespace host {

// Remembers `saved` as the settings to restore on `fd`. Returns a slot number, or -1 when
// every slot is taken (the terminal is then restored only by its owner).
int register_terminal(int fd, const termios& saved);

// Forgets a slot once its owner has restored the terminal itself.
void unregister_terminal(int slot);

// Puts every registered terminal back now, as on the way out; async-signal-safe. For a
// path that ends the process without exit() (a line thread that finds the line gone).
void restore_terminals();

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
