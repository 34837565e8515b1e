// Lines over a host descriptor: a terminal device opened by path, a pty master, a TCP
// socket. The CPU thread reads the descriptor itself (non-blocking at its polls, in the idle's
// ppoll when it sleeps), so a byte from the host reaches the program with no thread between;
// only a device with modem lines, which must be read every few milliseconds whatever the
// program does, keeps a reader thread. Either stops reading while the inbox is full, so the
// host holds the rest. send() gathers the bytes the controller transmits and flush() writes
// them in one call without blocking, and a full host keeps the transmitter busy. A wire that
// ends (the device gone, the pty's far end or the peer closed) is reported lost after its
// last byte.
//
//   FdLine           the line itself: reading, termios, modem lines, break
//   open_device_line a terminal device by path
//   open_tcp_line    "tcp:HOST:PORT"
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/host/fd.h"
#include "platform/host/socket.h"
#include "platform/host/terminal_mode.h"
#include "platform/host/terminal_restore.h"
#include "platform/line/inbox_slot.h"
#include "platform/line/line_address.h"
#include "platform/line/modem_wiring.h"
#include "platform/line/lines.h"
#include "platform/line/openers.h"

namespace line {
namespace {

// How often the reader thread reads the modem inputs of a device that has them.
constexpr int kPollIntervalMs = 50;
// Polls of a quiet descriptor read by the CPU thread between two reads of it: a busy program
// makes many platform calls, each too short for a system call of its own.
constexpr int kPollsPerRead = 16;
// Polls that read at once after the machine takes the descriptor for its sleep: the look for
// input before it and the first one after.
constexpr int kEagerPolls = 2;
// How long a TCP connect may take per address.
constexpr int kConnectBoundMs = 5000;
// Bytes send() gathers before it writes them itself: a whole block of a transfer and more.
constexpr std::size_t kGatherBytes = 1024;

bool lacks_modem_lines(int error) { return error == ENOTTY || error == EINVAL; }

class FdLine final : public Line, RoomListener {
 public:
  FdLine(host::UniqueFd fd, std::string name, bool is_terminal, bool exclusive,
         host::EventFd wakeup)
      : fd_(std::move(fd)), name_(std::move(name)), wakeup_(std::move(wakeup)),
        exclusive_(exclusive) {
    struct stat info {};
    is_socket_ = fstat(fd_.get(), &info) == 0 && S_ISSOCK(info.st_mode);
    if (is_terminal) {
      guard_ = std::make_unique<host::TerminalGuard>(fd_.get());
      if (guard_->is_terminal()) host::set_raw(fd_.get(), 0);
    }
    has_modem_ = terminal() && read_modem_inputs();
    if (!has_modem_) inputs_.store(pack_modem_inputs(kInputsOn));
    outputs_ok_ = terminal();
    on_cpu_ = !has_modem_;
    if (!on_cpu_) reader_ = std::thread([this] { run(); });
  }

  ~FdLine() override {
    flush();  // the last bytes of a program that ends right after sending them
    if (reader_.joinable()) {
      stop_.store(true);
      wakeup_.signal();
      reader_.join();
    }
#ifdef TIOCNXCL
    if (exclusive_) ioctl(fd_.get(), TIOCNXCL);
#endif
  }

  void attach(LineInbox* inbox) override {
    if (!on_cpu_) {
      inbox_.set(inbox, inputs_);
      return;
    }
    if (inbox != nullptr) {
      inbox->set_modem_inputs(modem_inputs());
      if (lost_) inbox->report_lost(*lost_);
    }
    cpu_inbox_ = inbox;
  }

  Delivery delivery() const override {
    return on_cpu_ ? Delivery::kCpuThread : Delivery::kOwnThread;
  }

  // Reads only once every byte read before is in the inbox and the inbox is empty: the host
  // holds what the controller is not yet due, and a quiet descriptor is read every few polls
  // only, unless the last read found bytes or the machine is about to sleep or just woke.
  void poll() override {
    if (cpu_inbox_ == nullptr || lost_) return;
    if (held_ > 0 && !offer_held()) return;
    if (!cpu_inbox_->empty()) return;
    if (eager_polls_ > 0) {
      --eager_polls_;
    } else if (!flowing_ && ++quiet_polls_ < kPollsPerRead) {
      return;
    }
    quiet_polls_ = 0;
    read_host();
  }

  WakeFd wake_fd() override {
    if (!on_cpu_ || lost_) return {};
    eager_polls_ = kEagerPolls;
    const bool reading = cpu_inbox_ != nullptr && held_ == 0 && cpu_inbox_->empty();
    const short events = static_cast<short>((reading ? POLLIN : 0) | (want_room_ ? POLLOUT : 0));
    return {events != 0 ? fd_.get() : -1, events};
  }

  // Never blocks: with the gathered bytes at their limit and a host that cannot take any of
  // them now, the byte stays with the controller, and the reader thread watches for room
  // and wakes the CPU.
  bool send(uint8_t byte) override {
    if (gathered_ == kGatherBytes && !write_gathered()) return false;
    out_[gathered_++] = byte;
    return true;
  }

  bool flush() override { return write_gathered() && gathered_ == 0; }

  SetResult set_format(const Format& format) override {
    flush();
    if (!terminal()) return SetResult::kUnsupported;
    if (applied_ == format) return SetResult::kOk;
    applied_ = format;
    termios settings{};
    if (tcgetattr(fd_.get(), &settings) != 0) return SetResult::kFailed;
    host::set_frame(&settings, format.baud, format.data_bits,
                    format.parity == Parity::kNone  ? 'N'
                    : format.parity == Parity::kOdd ? 'O'
                                                    : 'E',
                    format.stop_halves > 2);  // 1.5 stop bits, which termios lacks, as 2
    return tcsetattr(fd_.get(), TCSANOW, &settings) == 0 ? SetResult::kOk : SetResult::kFailed;
  }

  SetResult set_modem_outputs(ModemOutputs outputs) override {
    flush();
    if (!outputs_ok_) return SetResult::kUnsupported;
    int raise = 0;
    int lower = 0;
    (outputs.rts ? raise : lower) |= TIOCM_RTS;
    (outputs.dtr ? raise : lower) |= TIOCM_DTR;
    if (ioctl(fd_.get(), TIOCMBIS, &raise) != 0) {
      if (!lacks_modem_lines(errno)) return SetResult::kFailed;
      outputs_ok_ = false;
      return SetResult::kUnsupported;
    }
    return ioctl(fd_.get(), TIOCMBIC, &lower) == 0 ? SetResult::kOk : SetResult::kFailed;
  }

  SetResult set_break(bool on) override {
    flush();
    if (!terminal()) return SetResult::kUnsupported;
    if (ioctl(fd_.get(), on ? TIOCSBRK : TIOCCBRK) == 0) return SetResult::kOk;
    return lacks_modem_lines(errno) ? SetResult::kUnsupported : SetResult::kFailed;
  }

  ModemInputs modem_inputs() const override { return unpack_modem_inputs(inputs_.load()); }
  std::string name() const override { return name_; }

 private:
  bool terminal() const { return guard_ != nullptr && guard_->is_terminal(); }

  void inbox_has_room() override { wakeup_.signal(); }

  // Writes the gathered bytes as far as the host takes them, keeping the rest in order;
  // false when the gather buffer is still full.
  bool write_gathered() {
    if (on_cpu_) want_room_.store(false);
    std::size_t written = 0;
    while (written < gathered_) {
      const std::size_t left = gathered_ - written;
      const ssize_t n = is_socket_ ? ::send(fd_.get(), out_ + written, left, MSG_NOSIGNAL)
                                   : ::write(fd_.get(), out_ + written, left);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!want_room_.exchange(true) && !on_cpu_) wakeup_.signal();
        break;
      } else {
        written = gathered_;  // a closed or failed wire: the bytes are lost, as on a real one
      }
    }
    if (written > 0) std::memmove(out_, out_ + written, gathered_ - written);
    gathered_ -= written;
    return gathered_ < kGatherBytes;
  }

  // Reads the modem inputs into the cache; false when the device has none. Returns whether
  // they changed through `changed`.
  bool read_modem_inputs(bool* changed = nullptr) {
    int bits = 0;
    if (ioctl(fd_.get(), TIOCMGET, &bits) != 0) return false;
    const ModemInputs inputs{(bits & TIOCM_CTS) != 0, (bits & TIOCM_DSR) != 0,
                             (bits & TIOCM_CAR) != 0, (bits & TIOCM_RNG) != 0};
    const uint8_t packed = pack_modem_inputs(inputs);
    const bool differs = inputs_.exchange(packed) != packed;
    if (changed != nullptr) *changed = differs;
    return true;
  }

  // Why the wire ended: a read of 0 (`error` 0) or the error a read gave.
  std::string loss_reason(int error) const {
    if (is_socket_) {
      if (error == 0) return "connection closed by the peer";
      return std::string("connection lost: ") + strerror(error);
    }
    if (error == 0 || error == EAGAIN || error == EIO) return "hung up";
    return std::string("hung up: ") + strerror(error);
  }

  // The CPU thread's read: whatever the host has, up to a buffer, into the inbox.
  void read_host() {
    const ssize_t n = ::read(fd_.get(), in_, sizeof in_);
    if (n > 0) {
      start_ = 0;
      held_ = static_cast<std::size_t>(n);
      flowing_ = true;
      offer_held();
      return;
    }
    flowing_ = false;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Every byte read before is in the inbox: nothing held is left behind.
    lost_ = loss_reason(n == 0 ? 0 : errno);
    want_room_.store(false);
    cpu_inbox_->report_lost(*lost_);
  }

  // Offers the bytes read and not yet taken; true when none is left.
  bool offer_held() {
    while (held_ > 0 && cpu_inbox_->offer(in_[start_], 0, false)) {
      ++start_;
      --held_;
    }
    return held_ == 0;
  }

  void run() {
    enum class Wire { kOpen, kClosed };
    Wire wire = Wire::kOpen;
    auto last_modem_read = std::chrono::steady_clock::now();
    uint8_t buffer[512];
    std::size_t held = 0;    // bytes read that the inbox had no room for, from `start`
    std::size_t start = 0;
    bool waiting_for_room = false;
    while (!stop_.load()) {
      if (held > 0 && !waiting_for_room) {
        const std::size_t taken = inbox_.offer(buffer + start, held);
        start += taken;
        held -= taken;
        waiting_for_room = held > 0 && inbox_.ask_for_room(this);
        if (held > 0 && !waiting_for_room) continue;  // room came meanwhile: offer again
      }
      const bool reading = wire == Wire::kOpen && held == 0;
      const bool writing = wire == Wire::kOpen && want_room_.load();
      pollfd fds[2] = {{wakeup_.fd(), POLLIN, 0},
                       {reading || writing ? fd_.get() : -1,
                        static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0}};
      const bool timed = has_modem_ && wire == Wire::kOpen;
      const int ready = ::poll(fds, 2, timed ? kPollIntervalMs : -1);
      if (ready < 0 && errno != EINTR) break;
      if ((fds[0].revents & POLLIN) != 0) wakeup_.drain();
      if ((fds[1].revents & POLLOUT) != 0 && want_room_.exchange(false)) inbox_.wake();
      if (held > 0) {
        if ((fds[0].revents & POLLIN) != 0) waiting_for_room = false;  // room, or look again
        continue;
      }
      if ((fds[1].revents & ~POLLOUT) != 0) {
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n > 0) {
          const std::size_t taken = inbox_.offer(buffer, static_cast<std::size_t>(n));
          start = taken;
          held = static_cast<std::size_t>(n) - taken;
          waiting_for_room = held > 0 && inbox_.ask_for_room(this);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR) ||
                   (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
          // Every byte read before is in the inbox: nothing held is left behind.
          wire = Wire::kClosed;
          inbox_.report_lost(loss_reason(n == 0 ? 0 : errno));
          if (want_room_.exchange(false)) inbox_.wake();  // nobody takes bytes any more
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (has_modem_ && now - last_modem_read >= std::chrono::milliseconds(kPollIntervalMs)) {
        last_modem_read = now;
        bool changed = false;
        if (read_modem_inputs(&changed) && changed) inbox_.modem_inputs_changed(modem_inputs());
      }
    }
  }

  // Destroyed in reverse: the reader is joined in the destructor's body, then the terminal
  // is put back, then the descriptor closed.
  host::UniqueFd fd_;
  std::unique_ptr<host::TerminalGuard> guard_;
  std::string name_;
  host::EventFd wakeup_;
  bool exclusive_;  // TIOCEXCL set by the opener, cleared before the close
  bool is_socket_ = false;
  bool has_modem_ = false;        // set before the reader starts
  bool outputs_ok_ = false;       // CPU thread only
  std::optional<Format> applied_; // CPU thread only
  uint8_t out_[kGatherBytes];     // CPU thread only: bytes sent and not yet written
  std::size_t gathered_ = 0;      // CPU thread only
  std::atomic<uint8_t> inputs_{0};
  std::atomic<bool> want_room_{false};  // send() found the host full
  std::atomic<bool> stop_{false};
  InboxSlot inbox_;  // the reader thread's
  // Read by the CPU thread (a line without modem lines): all of it the CPU thread's only.
  bool on_cpu_ = false;
  LineInbox* cpu_inbox_ = nullptr;
  std::optional<std::string> lost_;  // told to every inbox attached later as well
  uint8_t in_[512];
  std::size_t held_ = 0;   // bytes read that the inbox had no room for, from `start_`
  std::size_t start_ = 0;
  bool flowing_ = false;   // the last read found bytes
  int quiet_polls_ = 0;
  int eager_polls_ = 0;
  std::thread reader_;
};

std::unique_ptr<Line> make_line_or_error(host::UniqueFd fd, std::string name, bool is_terminal,
                                         std::string_view setting, std::string* error,
                                         bool exclusive = false) {
  host::EventFd wakeup;
  if (!wakeup.ok()) {
    if (error != nullptr) *error = line_error(setting, std::string("eventfd: ") + strerror(errno));
    return nullptr;
  }
  return std::make_unique<FdLine>(std::move(fd), std::move(name), is_terminal, exclusive,
                                  std::move(wakeup));
}

}  // namespace

std::unique_ptr<Line> make_fd_line(int fd, std::string name, bool is_terminal) {
  host::set_nonblocking(fd);  // the CPU thread's reads and every write must never block
  std::string error;
  return make_line_or_error(host::UniqueFd(fd), name, is_terminal, name, &error);
}

std::unique_ptr<Line> open_device_line(std::string_view setting, std::string_view path,
                                       std::string* error) {
  const std::string file(path);
  constexpr const char* kInUse = "in use by another program";
  host::UniqueFd fd(::open(file.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (error != nullptr) {
      *error = line_error(setting, errno == EBUSY ? std::string(kInUse)
                                                  : std::string("cannot open: ") + strerror(errno));
    }
    return nullptr;
  }
  if (!isatty(fd.get())) {
    if (error != nullptr) *error = line_error(setting, "not a terminal device");
    return nullptr;
  }
  // The device is this program's alone: an advisory lock that every program using this line
  // takes, and, where the host has it, the terminal's own exclusive mode against any other
  // opener.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (error != nullptr) {
      *error = line_error(setting, errno == EWOULDBLOCK
                                       ? std::string(kInUse)
                                       : std::string("cannot lock: ") + strerror(errno));
    }
    return nullptr;
  }
  bool exclusive = false;
#ifdef TIOCEXCL
  exclusive = ioctl(fd.get(), TIOCEXCL) == 0;
#endif
  // Bytes that reached the device before this program opened it belong to no dialogue of ours.
  tcflush(fd.get(), TCIFLUSH);
  return make_line_or_error(std::move(fd), file, true, setting, error, exclusive);
}

host::UniqueFd connect_line_address(std::string_view setting, std::string_view address,
                                    std::string_view form, std::string* error) {
  const auto fail = [&](std::string_view reason) {
    if (error != nullptr) *error = line_error(setting, reason);
    return host::UniqueFd();
  };
  host::HostPort peer;
  switch (host::split_host_port(address, 1, &peer)) {
    case host::HostPortError::kNone:
      break;
    case host::HostPortError::kShape:
    case host::HostPortError::kNoHost:
      return fail("expected " + std::string(form));
    case host::HostPortError::kPort:
      return fail("bad port '" + peer.port + "' (expected 1 to 65535)");
  }
  std::string reason;
  host::UniqueFd fd = host::connect_tcp(peer, kConnectBoundMs, &reason);
  if (!fd.valid()) return fail(reason);
  return fd;
}

std::unique_ptr<Line> open_tcp_line(std::string_view setting, std::string_view address,
                                    std::string* error) {
  host::UniqueFd fd = connect_line_address(setting, address, "tcp:HOST:PORT", error);
  if (!fd.valid()) return nullptr;
  return make_line_or_error(std::move(fd), std::string(setting), false, setting, error);
}

}  // namespace line
