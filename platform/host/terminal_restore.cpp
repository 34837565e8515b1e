// Terminal settings to restore on every way out. The table is fixed-size and written with
// atomics so the signal handler can walk it without locks (tcsetattr is async-signal-safe).
#include "platform/host/terminal_restore.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace host {
namespace {

constexpr int kSlots = 16;

struct Slot {
  std::atomic<bool> used{false};
  int fd = -1;
  termios saved{};
};

Slot slots[kSlots];
std::once_flag install_once;
std::mutex registration;  // registration only; the signal handler reads `used` alone
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void restore_all() {
  for (Slot& slot : slots) {
    if (slot.used.load(std::memory_order_acquire)) tcsetattr(slot.fd, TCSANOW, &slot.saved);
  }
}

void on_signal(int signo) {
  restore_all();
  std::signal(signo, SIG_DFL);
  raise(signo);
}

void install_handlers() {
  std::atexit(restore_all);
  for (int signo : kSignals) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
  }
}

}  // namespace

void restore_terminals() { restore_all(); }

int register_terminal(int fd, const termios& saved) {
  std::call_once(install_once, install_handlers);
  std::lock_guard<std::mutex> hold(registration);
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = slots[i];
    if (slot.used.load(std::memory_order_acquire)) continue;
    slot.fd = fd;
    slot.saved = saved;
    slot.used.store(true, std::memory_order_release);
    return i;
  }
  return -1;
}

void unregister_terminal(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard<std::mutex> hold(registration);
  slots[slot].used.store(false, std::memory_order_release);
}

TerminalGuard::TerminalGuard(int fd) : fd_(fd) {
  if (isatty(fd) && tcgetattr(fd, &saved_) == 0) {
    is_terminal_ = true;
    slot_ = register_terminal(fd, saved_);
  }
}

TerminalGuard::~TerminalGuard() {
  if (!is_terminal_) return;
  restore();
  unregister_terminal(slot_);
}

void TerminalGuard::restore() const {
  if (is_terminal_) tcsetattr(fd_, TCSANOW, &saved_);
}

}  // namespace host
