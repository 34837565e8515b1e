// Lines over a host descriptor: a terminal device opened by path, a pty master, a TCP
// socket. The CPU thread reads the descriptor itself, so a byte from the host reaches the
// program with no thread between, but only once the kernel has said that something is there:
// a watcher thread blocked in epoll (edge-triggered) records each arrival in memory, and the
// idle CPU's own ppoll on the descriptor does the same when it sleeps. A poll while nothing
// new has come is a memory read. The watcher is armed for one report at a time, and armed
// again only where the idle's ppoll may not come soon: once the CPU has kept working for a
// while since its last read took bytes, and while the host is full. A line at a terminal's
// pace (a byte, the program shows it and idles) thus wakes the CPU's ppoll alone, not a
// second thread beside it. A device with modem lines, which must be read every 50 ms
// whatever the program does, has a reader thread instead that delivers into the inbox. Either
// stops reading while the inbox is full, so the host holds the rest. send() gathers the bytes
// the controller transmits and flush() writes them in one call without blocking; a full host
// keeps the transmitter busy until the watcher (or the reader) sees room. A wire that ends
// (the device gone, the pty's far end or the peer closed) is reported lost after its last
// byte.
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
#include <sys/epoll.h>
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
// How long a TCP connect may take per address.
constexpr int kConnectBoundMs = 5000;
// Bytes send() gathers before it writes them itself: a whole block of a transfer and more.
constexpr std::size_t kGatherBytes = 1024;
// The most one read takes from the host: half the inbox, so a burst moves in few reads.
constexpr std::size_t kReadBytes = LineInbox::kCapacity / 2;

// What the kernel has said of the descriptor, in poll's bits (which epoll's equal). An end
// of the wire stays said: the bytes before it may take more than one read.
// Platform calls after a read took bytes (some tens of microseconds of a CPU that keeps
// working) before the watcher is armed again: by then the program is not about to idle.
constexpr unsigned kCallsBeforeWatch = 512;
constexpr short kReadable = POLLIN;
constexpr short kWritable = POLLOUT;
constexpr short kEnded = POLLHUP | POLLERR | POLLRDHUP;
// Beside the kernel's bits, in the same word: the poll has work of its own (bytes held back
// from the inbox, a read that filled the buffer). With none of the gate's bits set a poll
// only counts calls.
constexpr short kPollAgain = 0x4000;
constexpr short kGateMask = kReadable | kEnded | kPollAgain;
static_assert((kPollAgain & (kReadable | kWritable | kEnded | POLLNVAL)) == 0);

bool lacks_modem_lines(int error) { return error == ENOTTY || error == EINVAL; }

// Bytes read from the host that the inbox has not taken yet, in order.
class HeldInput {
 public:
  uint8_t* buffer() { return data_; }
  static constexpr std::size_t capacity() { return kReadBytes; }
  void filled(std::size_t count) {
    start_ = 0;
    count_ = count;
  }
  bool empty() const { return count_ == 0; }
  // Offers the bytes held to `take`, which returns how many of them it took; true when none
  // is left.
  template <typename Take>
  bool offer(Take take) {
    const std::size_t taken = take(data_ + start_, count_);
    start_ += taken;
    count_ -= taken;
    return count_ == 0;
  }

 private:
  uint8_t data_[kReadBytes];
  std::size_t start_ = 0;
  std::size_t count_ = 0;
};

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
    if (!on_cpu_) {
      reader_ = std::thread([this] { run(); });
      return;
    }
    epoll_ = host::UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = wakeup_.fd();
    if (epoll_.get() < 0 || epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup_.fd(), &stop) != 0 ||
        !watch_descriptor(EPOLL_CTL_ADD, false)) {
      // No watcher to be had: the descriptor counts as always ready, read at every poll.
      epoll_.reset();
      return;
    }
    reader_ = std::thread([this] { watch(); });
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
    inbox_.set(inbox, inputs_);
    if (!on_cpu_) return;
    if (inbox != nullptr && lost_) inbox->report_lost(*lost_);
    cpu_inbox_ = inbox;
  }

  Delivery delivery() const override {
    return on_cpu_ ? Delivery::kCpuThread : Delivery::kOwnThread;
  }
  bool polls_only_into_empty_inbox() const override { return true; }

  // Reads only once every byte read before is in the inbox, the inbox is empty and the kernel
  // has said there is something (or the last read filled the buffer): the host holds what the
  // controller is not yet due, and a quiet descriptor costs a memory read.
  void poll() override {
    if (cpu_inbox_ == nullptr || lost_) return;
    poll_host();
    settle_gate();
  }
  // With a watcher the word it (and the idle's ppoll) writes is the gate: while it says
  // nothing, the machine leaves most polls out.
  PollGate poll_gate() const override {
    return on_cpu_ && epoll_.valid() ? PollGate{&ready_, kGateMask} : PollGate{};
  }

  WakeFd wake_fd() override {
    if (!on_cpu_ || lost_) return {};
    const bool reading = cpu_inbox_ != nullptr && held_.empty() && cpu_inbox_->empty();
    const short events = static_cast<short>((reading ? POLLIN : 0) | (want_room_ ? POLLOUT : 0));
    return {events != 0 ? fd_.get() : -1, events, &ready_};
  }

  // Never blocks: with the gathered bytes at their limit and a host that cannot take any of
  // them now, the byte stays with the controller, and the watcher (or the reader) waits for
  // room and wakes the CPU.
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

  // The watcher's interest in the descriptor for its next report: arrivals, and room while
  // the host is full.
  bool watch_descriptor(int op, bool room) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | EPOLLONESHOT | (room ? EPOLLOUT : 0u);
    event.data.fd = fd_.get();
    return epoll_ctl(epoll_.get(), op, fd_.get(), &event) == 0;
  }

  // Writes the gathered bytes as far as the host takes them, keeping the rest in order;
  // false when the gather buffer is still full. A host that was full is written again only
  // once it has said it has room.
  bool write_gathered() {
    if (on_cpu_ && want_room_) {
      if ((ready_.load(std::memory_order_relaxed) & kWritable) == 0) {
        return gathered_ < kGatherBytes;
      }
      want_room_ = false;
    }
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
        host_full();
        break;
      } else {
        written = gathered_;  // a closed or failed wire: the bytes are lost, as on a real one
      }
    }
    if (written > 0) std::memmove(out_, out_ + written, gathered_ - written);
    gathered_ -= written;
    return gathered_ < kGatherBytes;
  }

  // The host took no more: the CPU's line waits for the kernel to say there is room (the
  // watcher's epoll, or the idle's ppoll), the reader thread for its own poll to.
  void host_full() {
    if (!on_cpu_) {
      if (!reader_wants_room_.exchange(true)) wakeup_.signal();
      return;
    }
    if (want_room_ || lost_) return;
    want_room_ = true;
    ready_.fetch_and(static_cast<short>(~kWritable));
    if (epoll_.valid()) arm_watch();
  }

  // Marked armed before the kernel is asked, so a report that comes at once leaves it
  // marked disarmed, as it is.
  void arm_watch() {
    watch_armed_.store(true);
    watch_descriptor(EPOLL_CTL_MOD, want_room_);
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

  void poll_host() {
    if (!held_.empty() && !offer_held()) return;
    if (!cpu_inbox_->empty()) return;
    const short said = ready_.load(std::memory_order_relaxed);
    // A poll with the gate shut stands for the calls the machine left out before it.
    if (epoll_.valid() && busy_calls_ < kCallsBeforeWatch) {
      busy_calls_ += (said & kGateMask) == 0 ? kShutGatePollPeriod : 1;
    }
    if (busy_calls_ >= kCallsBeforeWatch && !watch_armed_.load(std::memory_order_relaxed)) {
      arm_watch();
    }
    if (!more_ && (said & (kReadable | kEnded)) == 0 && epoll_.valid()) return;
    // Cleared before the read: whatever comes after it is said again.
    ready_.fetch_and(static_cast<short>(~kReadable));
    read_host();
  }

  // Only a change of the poll's own work costs an atomic operation.
  void settle_gate() {
    const bool work = !held_.empty() || more_;
    const bool open = (ready_.load(std::memory_order_relaxed) & kPollAgain) != 0;
    if (work && !open) {
      ready_.fetch_or(kPollAgain);
    } else if (!work && open) {
      ready_.fetch_and(static_cast<short>(~kPollAgain));
    }
  }

  // The CPU thread's read: whatever the host has, up to a buffer, into the inbox.
  void read_host() {
    const ssize_t n = ::read(fd_.get(), held_.buffer(), HeldInput::capacity());
    if (n > 0) {
      busy_calls_ = 0;
      held_.filled(static_cast<std::size_t>(n));
      more_ = static_cast<std::size_t>(n) == HeldInput::capacity();
      offer_held();
      return;
    }
    more_ = false;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Every byte read before is in the inbox: nothing held is left behind.
    lost_ = loss_reason(n == 0 ? 0 : errno);
    want_room_ = false;
    cpu_inbox_->report_lost(*lost_);
  }

  // Offers the bytes read and not yet taken to the CPU's inbox; true when none is left.
  bool offer_held() {
    return held_.offer([this](const uint8_t* bytes, std::size_t count) {
      std::size_t taken = 0;
      while (taken < count && cpu_inbox_->offer(bytes[taken], 0, false)) ++taken;
      return taken;
    });
  }

  // The watcher: each time the kernel says the descriptor has something new (or room, while
  // the host is full), records it and wakes the CPU if it sleeps on its word alone.
  void watch() {
    epoll_event events[2];
    while (!stop_.load()) {
      const int n = epoll_wait(epoll_.get(), events, 2, -1);
      if (n < 0 && errno != EINTR) return;
      short seen = 0;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd != fd_.get()) continue;
        watch_armed_.store(false);  // one report: the CPU arms it again where it must
        seen |= static_cast<short>(events[i].events & (kReadable | kWritable | kEnded));
      }
      if (seen == 0) continue;
      ready_.fetch_or(seen);
      inbox_.wake_beside_descriptor();
    }
  }

  // The reader thread of a device with modem lines.
  void run() {
    enum class Wire { kOpen, kClosed };
    Wire wire = Wire::kOpen;
    auto last_modem_read = std::chrono::steady_clock::now();
    HeldInput held;
    bool waiting_for_room = false;
    const auto offer = [this](const uint8_t* bytes, std::size_t count) {
      return inbox_.offer(bytes, count);
    };
    while (!stop_.load()) {
      if (!held.empty() && !waiting_for_room) {
        waiting_for_room = !held.offer(offer) && inbox_.ask_for_room(this);
        if (!held.empty() && !waiting_for_room) continue;  // room came meanwhile: offer again
      }
      const bool reading = wire == Wire::kOpen && held.empty();
      const bool writing = wire == Wire::kOpen && reader_wants_room_.load();
      pollfd fds[2] = {{wakeup_.fd(), POLLIN, 0},
                       {reading || writing ? fd_.get() : -1,
                        static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0}};
      const int ready = ::poll(fds, 2, wire == Wire::kOpen ? kPollIntervalMs : -1);
      if (ready < 0 && errno != EINTR) break;
      if ((fds[0].revents & POLLIN) != 0) wakeup_.drain();
      if ((fds[1].revents & POLLOUT) != 0 && reader_wants_room_.exchange(false)) inbox_.wake();
      if (!held.empty()) {
        if ((fds[0].revents & POLLIN) != 0) waiting_for_room = false;  // room, or look again
        continue;
      }
      if ((fds[1].revents & ~POLLOUT) != 0) {
        const ssize_t n = ::read(fd_.get(), held.buffer(), HeldInput::capacity());
        if (n > 0) {
          held.filled(static_cast<std::size_t>(n));
          waiting_for_room = !held.offer(offer) && inbox_.ask_for_room(this);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR) ||
                   (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
          // Every byte read before is in the inbox: nothing held is left behind.
          wire = Wire::kClosed;
          inbox_.report_lost(loss_reason(n == 0 ? 0 : errno));
          if (reader_wants_room_.exchange(false)) inbox_.wake();  // nobody takes bytes any more
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - last_modem_read >= std::chrono::milliseconds(kPollIntervalMs)) {
        last_modem_read = now;
        bool changed = false;
        if (read_modem_inputs(&changed) && changed) inbox_.modem_inputs_changed(modem_inputs());
      }
    }
  }

  // Destroyed in reverse: the thread is joined in the destructor's body, then the terminal
  // is put back, then the descriptors closed.
  host::UniqueFd fd_;
  std::unique_ptr<host::TerminalGuard> guard_;
  std::string name_;
  host::EventFd wakeup_;
  bool exclusive_;  // TIOCEXCL set by the opener, cleared before the close
  bool is_socket_ = false;
  bool has_modem_ = false;        // set before the thread starts
  bool outputs_ok_ = false;       // CPU thread only
  std::optional<Format> applied_; // CPU thread only
  uint8_t out_[kGatherBytes];     // CPU thread only: bytes sent and not yet written
  std::size_t gathered_ = 0;      // CPU thread only
  std::atomic<uint8_t> inputs_{0};
  std::atomic<bool> reader_wants_room_{false};  // the reader's send() found the host full
  std::atomic<bool> stop_{false};
  InboxSlot inbox_;  // the thread's
  // Read by the CPU thread (a line without modem lines): all of it the CPU thread's only,
  // but for what the kernel said, which the watcher and the idle's wait add to.
  bool on_cpu_ = false;
  host::UniqueFd epoll_;  // the watcher's
  std::atomic<short> ready_{kReadable | kWritable};
  std::atomic<bool> watch_armed_{true};  // the watcher will report the descriptor's next event
  unsigned busy_calls_ = 0;  // CPU thread: calls since a read took bytes, to kCallsBeforeWatch
  LineInbox* cpu_inbox_ = nullptr;
  std::optional<std::string> lost_;  // told to every inbox attached later as well
  HeldInput held_;
  bool more_ = false;       // the last read filled the buffer: the host may hold more
  bool want_room_ = false;  // the host was full: written again once it says it has room
  std::thread reader_;      // the watcher, or the reader of a device with modem lines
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
