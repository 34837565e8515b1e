// Terminal settings to restore on every way out. The table is fixed-size and written with
// atomics so the signal handlers can walk it without locks (tcgetattr and tcsetattr are
// async-signal-safe).
#include "platform/host/terminal_restore.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "platform/host/exit_signals.h"

namespace host {
namespace {

constexpr int kSlots = 16;

struct Slot {
  std::atomic<bool> used{false};
  int fd = -1;
  termios saved{};
  termios before_stop{};  // the signal handlers only
  bool stopped = false;   // the signal handlers only
};

Slot slots[kSlots];
std::once_flag install_once;
std::mutex registration;  // registration only; the signal handlers read `used` alone

void install() {
  std::atexit(restore_terminals);
  install_signal_handlers();
}

}  // namespace

void restore_terminals() {
  for (Slot& slot : slots) {
    if (slot.used.load(std::memory_order_acquire)) tcsetattr(slot.fd, TCSANOW, &slot.saved);
  }
}

void release_terminals_for_stop() {
  for (Slot& slot : slots) {
    slot.stopped = false;
    if (!slot.used.load(std::memory_order_acquire)) continue;
    slot.stopped = tcgetattr(slot.fd, &slot.before_stop) == 0;
    tcsetattr(slot.fd, TCSANOW, &slot.saved);
  }
}

void retake_terminals_after_stop() {
  for (Slot& slot : slots) {
    if (slot.stopped && slot.used.load(std::memory_order_acquire)) {
      tcsetattr(slot.fd, TCSANOW, &slot.before_stop);
    }
    slot.stopped = false;
  }
}

int register_terminal(int fd, const termios& saved) {
  std::call_once(install_once, install);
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
