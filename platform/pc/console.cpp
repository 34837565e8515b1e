// The host console behind the PC's keyboard and screen: keys are the bytes of standard
// input, the screen is the display on standard output. Standard input, when it is a terminal,
// is raw only between raw_begin and raw_end and is restored on every way out
// (terminal_restore). Once the program polls the keyboard, a watcher thread says when
// standard input turns readable, and wakes the idle CPU.
#include <cerrno>
#include <atomic>
#include <thread>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host/fd.h"
#include "platform/host/terminal_restore.h"
#include "platform/pc/console.h"
#include "platform/pc/host_screen.h"

namespace pc {
namespace {

// End of input reads as a key code that key handling drops, so a read after the last key
// does not block for ever.
constexpr uint8_t kNoKey = 0xFF;

// Polls standard input once armed and, when it turns readable, says so in memory and signals
// the CPU (a system call only while the CPU sleeps), then waits to be armed again. It never
// reads, so the key stays for the console to take; a key poll while no key came is a memory
// read.
class KeyWatcher {
 public:
  KeyWatcher() : thread_([this] { run(); }) {}
  ~KeyWatcher() {
    stop_.store(true);
    arm();
    stop_fd_.signal();
    thread_.join();
  }
  // Standard input has said it is readable since the last arm().
  bool readable() const { return armed_.load() == 0 || ended_.load(); }
  // Watches for the next key: the console has taken what was there.
  void arm() {
    if (armed_.exchange(1) == 0) {
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&armed_), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
    }
  }
  // The signal a key ends the idle CPU's sleep with.
  void wake_with(line::WakeSignal* wake) { wake_.store(wake); }

 private:
  void run() {
    while (!stop_.load()) {
      if (armed_.load() == 0) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&armed_), FUTEX_WAIT_PRIVATE, 0,
                nullptr, nullptr, 0);
        continue;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[0].revents == 0) continue;
      // After a hang-up every read finds what is left and then the end: readable for good.
      const bool ended = (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      if (ended) ended_.store(true);
      armed_.store(0);
      if (line::WakeSignal* wake = wake_.load()) wake->signal();
      if (ended) return;
    }
  }

  std::atomic<line::WakeSignal*> wake_{nullptr};
  host::EventFd stop_fd_;
  std::atomic<uint32_t> armed_{1};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once everything above exists
};

class HostConsole final : public Console {
 public:
  HostConsole() : display_(host_display()) { display_.attach(); }
  ~HostConsole() override { display_.detach(); }
  HostConsole(const HostConsole&) = delete;
  HostConsole& operator=(const HostConsole&) = delete;

  bool key_ready() override {
    if (pending_) return true;
    if (at_end_) return false;
    if (!watcher_) watcher_ = std::make_unique<KeyWatcher>();
    if (!watcher_->readable()) return false;
    // Armed before the look, so a key after it is said again; the look because read_key may
    // have taken what the watcher saw.
    watcher_->arm();
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 0) > 0) take_byte();
    return pending_.has_value();
  }

  uint8_t read_key() override {
    display_.flush();  // a prompt shows before the wait for its answer
    while (!pending_ && !at_end_) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (::poll(&input, 1, -1) < 0 && errno != EINTR) at_end_ = true;
      if (!at_end_) take_byte();
    }
    if (!pending_) return kNoKey;
    const uint8_t key = *pending_;
    pending_.reset();
    return key;
  }

  void put_byte(uint8_t byte) override {
    while (!try_put_byte(byte)) await_room(-1);
  }

  bool try_put_byte(uint8_t byte) override { return display_.try_put(byte); }

  void await_room(int limit_ms) override { display_.await_room(limit_ms); }

  void flush() override { display_.flush(); }

  // Raw: no echo, no line editing, no input translation, and ISIG off so that Ctrl-C,
  // Ctrl-Z and Ctrl-\ are keys sent to the line like any other. Output processing is kept.
  void raw_begin() override {
    if (guard_) return;
    guard_ = std::make_unique<host::TerminalGuard>(STDIN_FILENO);
    if (!guard_->is_terminal()) return;
    termios raw = guard_->saved();
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }

  void raw_end() override { guard_.reset(); }

  bool input_ended() override {
    if (!pending_ && !at_end_) key_ready();
    return at_end_ && !pending_;
  }

  void wake_on_key(line::WakeSignal* wake) override {
    if (pending_ || at_end_) return;
    if (!watcher_) watcher_ = std::make_unique<KeyWatcher>();
    watcher_->wake_with(wake);
    if (watcher_->readable()) wake->signal();  // said before this sleep: no sleep at all
  }

 private:
  void take_byte() {
    uint8_t byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 1) {
      pending_ = byte;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      at_end_ = true;
    }
  }

  Display& display_;
  std::optional<uint8_t> pending_;
  bool at_end_ = false;
  std::unique_ptr<host::TerminalGuard> guard_;
  std::unique_ptr<KeyWatcher> watcher_;
};

}  // namespace

std::unique_ptr<Console> make_host_console() { return std::make_unique<HostConsole>(); }

}  // namespace pc
