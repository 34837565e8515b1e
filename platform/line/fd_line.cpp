// Lines over a host descriptor: a terminal device opened by path, a pty master, a TCP
// socket. A reader thread hands arriving bytes to the sink; send() writes directly.
//
//   FdLine           the line itself: reader thread, termios, modem lines, break
//   apply_format     the termios flags and speed for a programmed format
//   open_device_line a terminal device by path
//   connect_tcp      a bounded TCP connect to "HOST:PORT"
//   open_tcp_line    "tcp:HOST:PORT"
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

#include "platform/host/terminal_restore.h"
#include "platform/line/backend.h"
#include "platform/line/lines.h"

namespace line {
namespace {

// How often the reader thread reads the modem inputs of a device that has them, and how
// soon it tries again a terminal whose other side has hung up.
constexpr int kPollIntervalMs = 50;
// How long send() waits for room in a full device before it gives the byte up. A full
// device that stays full this long is stalled: later bytes are dropped at once until a
// write goes through again, so a dead wire costs the CPU one bound, not one per byte.
constexpr int kSendBoundMs = 1000;
// How long a TCP connect may take per address.
constexpr int kConnectBoundMs = 5000;

struct Speed {
  uint32_t baud;
  speed_t code;
};

constexpr Speed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

tcflag_t size_flag(uint8_t data_bits) {
  switch (data_bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

bool lacks_modem_lines(int error) { return error == ENOTTY || error == EINVAL; }

class FdLine final : public Line {
 public:
  FdLine(UniqueFd fd, std::string name, bool is_terminal, Wakeup wakeup)
      : fd_(std::move(fd)), name_(std::move(name)), wakeup_(std::move(wakeup)) {
    struct stat info {};
    is_socket_ = fstat(fd_.get(), &info) == 0 && S_ISSOCK(info.st_mode);
    if (is_terminal) {
      guard_ = std::make_unique<host::TerminalGuard>(fd_.get());
      if (guard_->is_terminal()) set_raw();
    }
    has_modem_ = terminal() && read_modem_inputs();
    if (!has_modem_) inputs_.store(pack_inputs(kInputsOn));
    outputs_ok_ = terminal();
    reader_ = std::thread([this] { run(); });
  }

  ~FdLine() override {
    stop_.store(true);
    wakeup_.signal();
    reader_.join();
  }

  void attach(LineSink* sink) override { sink_.set(sink); }

  void send(uint8_t byte) override {
    for (;;) {
      const ssize_t n = is_socket_ ? ::send(fd_.get(), &byte, 1, MSG_NOSIGNAL)
                                   : ::write(fd_.get(), &byte, 1);
      if (n == 1) {
        stalled_ = false;
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stalled_) {
        pollfd room{fd_.get(), POLLOUT, 0};
        const int ready = poll(&room, 1, kSendBoundMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0 && (room.revents & POLLOUT) != 0) continue;
        if (ready == 0) stalled_ = true;
      }
      return;  // a closed, failed or stalled wire: the byte is lost, as on a real one
    }
  }

  void set_format(const Format& format) override {
    if (!terminal() || applied_ == format) return;
    applied_ = format;
    termios settings{};
    if (tcgetattr(fd_.get(), &settings) != 0) return;
    apply_format(format, &settings);
    tcsetattr(fd_.get(), TCSANOW, &settings);
  }

  void set_modem_outputs(ModemOutputs outputs) override {
    if (!outputs_ok_) return;
    int raise = 0;
    int lower = 0;
    (outputs.rts ? raise : lower) |= TIOCM_RTS;
    (outputs.dtr ? raise : lower) |= TIOCM_DTR;
    if (ioctl(fd_.get(), TIOCMBIS, &raise) != 0 && lacks_modem_lines(errno)) {
      outputs_ok_ = false;
      return;
    }
    ioctl(fd_.get(), TIOCMBIC, &lower);
  }

  void set_break(bool on) override {
    if (terminal()) ioctl(fd_.get(), on ? TIOCSBRK : TIOCCBRK);
  }

  ModemInputs modem_inputs() const override { return unpack_inputs(inputs_.load()); }
  std::string name() const override { return name_; }

 private:
  bool terminal() const { return guard_ != nullptr && guard_->is_terminal(); }

  void set_raw() {
    termios settings = guard_->saved();
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    tcsetattr(fd_.get(), TCSANOW, &settings);
  }

  // Reads the modem inputs into the cache; false when the device has none. Returns whether
  // they changed through `changed`.
  bool read_modem_inputs(bool* changed = nullptr) {
    int bits = 0;
    if (ioctl(fd_.get(), TIOCMGET, &bits) != 0) return false;
    const ModemInputs inputs{(bits & TIOCM_CTS) != 0, (bits & TIOCM_DSR) != 0,
                             (bits & TIOCM_CAR) != 0, (bits & TIOCM_RNG) != 0};
    const uint8_t packed = pack_inputs(inputs);
    const bool differs = inputs_.exchange(packed) != packed;
    if (changed != nullptr) *changed = differs;
    return true;
  }

  void run() {
    enum class Wire { kOpen, kHungUp, kClosed };
    Wire wire = Wire::kOpen;
    auto last_modem_read = std::chrono::steady_clock::now();
    uint8_t buffer[512];
    while (!stop_.load()) {
      pollfd fds[2] = {{wakeup_.fd(), POLLIN, 0},
                       {wire == Wire::kOpen ? fd_.get() : -1, POLLIN, 0}};
      const bool timed = has_modem_ || wire == Wire::kHungUp;
      const int ready = poll(fds, 2, timed ? kPollIntervalMs : -1);
      if (ready < 0 && errno != EINTR) break;
      if ((fds[0].revents & POLLIN) != 0) wakeup_.drain();
      if (wire == Wire::kHungUp) {
        wire = Wire::kOpen;  // try the terminal again: its other side may be back
      } else if (fds[1].revents != 0) {
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n > 0) {
          sink_.receive(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR) ||
                   (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
          wire = terminal() ? Wire::kHungUp : Wire::kClosed;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (has_modem_ && now - last_modem_read >= std::chrono::milliseconds(kPollIntervalMs)) {
        last_modem_read = now;
        bool changed = false;
        if (read_modem_inputs(&changed) && changed) sink_.modem_inputs_changed(modem_inputs());
      }
    }
  }

  // Destroyed in reverse: the reader is joined in the destructor's body, then the terminal
  // is put back, then the descriptor closed.
  UniqueFd fd_;
  std::unique_ptr<host::TerminalGuard> guard_;
  std::string name_;
  Wakeup wakeup_;
  bool is_socket_ = false;
  bool has_modem_ = false;        // set before the reader starts
  bool outputs_ok_ = false;       // CPU thread only
  bool stalled_ = false;          // CPU thread only
  std::optional<Format> applied_; // CPU thread only
  std::atomic<uint8_t> inputs_{0};
  std::atomic<bool> stop_{false};
  SinkSlot sink_;
  std::thread reader_;
};

std::unique_ptr<Line> make_line_or_error(UniqueFd fd, std::string name, bool is_terminal,
                                         std::string_view setting, std::string* error) {
  Wakeup wakeup;
  if (!wakeup.ok()) {
    if (error != nullptr) *error = line_error(setting, std::string("eventfd: ") + strerror(errno));
    return nullptr;
  }
  return std::make_unique<FdLine>(std::move(fd), std::move(name), is_terminal,
                                  std::move(wakeup));
}

bool parse_port(std::string_view text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Connects within kConnectBoundMs; -1 with errno set on failure.
int connect_bounded(const addrinfo& address) {
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        address.ai_protocol);
  if (fd < 0) return -1;
  UniqueFd owned(fd);
  if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return -1;
    pollfd done{fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&done, 1, kConnectBoundMs)) < 0 && errno == EINTR) {
    }
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return -1;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return -1;
    if (failure != 0) {
      errno = failure;
      return -1;
    }
  }
  return owned.release();
}

}  // namespace

speed_t nearest_speed(uint32_t baud) {
  const Speed* best = &kSpeeds[0];
  for (const Speed& speed : kSpeeds) {
    const uint32_t gap = speed.baud > baud ? speed.baud - baud : baud - speed.baud;
    const uint32_t best_gap = best->baud > baud ? best->baud - baud : baud - best->baud;
    if (gap < best_gap) best = &speed;
  }
  return best->code;
}

void apply_format(const Format& format, termios* settings) {
  settings->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  settings->c_cflag |= size_flag(format.data_bits);
  if (format.parity != Parity::kNone) settings->c_cflag |= PARENB;
  if (format.parity == Parity::kOdd) settings->c_cflag |= PARODD;
  if (format.stop_halves > 2) settings->c_cflag |= CSTOPB;  // 1.5 and 2 stop bits
  const speed_t speed = nearest_speed(format.baud);
  cfsetispeed(settings, speed);
  cfsetospeed(settings, speed);
}

std::unique_ptr<Line> make_fd_line(int fd, std::string name, bool is_terminal) {
  std::string error;
  return make_line_or_error(UniqueFd(fd), name, is_terminal, name, &error);
}

std::unique_ptr<Line> open_device_line(std::string_view setting, std::string_view path,
                                       std::string* error) {
  const std::string file(path);
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (error != nullptr) {
      *error = line_error(setting, std::string("cannot open: ") + strerror(errno));
    }
    return nullptr;
  }
  if (!isatty(fd.get())) {
    if (error != nullptr) *error = line_error(setting, "not a terminal device");
    return nullptr;
  }
  // Bytes that reached the device before this program opened it belong to no dialogue of ours.
  tcflush(fd.get(), TCIFLUSH);
  return make_line_or_error(std::move(fd), file, true, setting, error);
}

UniqueFd connect_tcp(std::string_view setting, std::string_view address, std::string_view form,
                     std::string* error) {
  const auto fail = [&](std::string_view reason) {
    if (error != nullptr) *error = line_error(setting, reason);
    return UniqueFd();
  };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail("expected " + std::string(form));
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  uint16_t port = 0;
  if (!parse_port(port_text, &port)) {
    return fail("bad port '" + std::string(port_text) + "' (expected 1 to 65535)");
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host_name(host);
  const std::string service = std::to_string(port);
  const int resolved = getaddrinfo(host_name.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    return fail("cannot resolve '" + host_name + "': " + gai_strerror(resolved));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

  int last_error = ECONNREFUSED;
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    UniqueFd fd(connect_bounded(*each));
    if (fd.get() < 0) {
      last_error = errno;
      continue;
    }
    const int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
  return fail(std::string("cannot connect: ") + strerror(last_error));
}

std::unique_ptr<Line> open_tcp_line(std::string_view setting, std::string_view address,
                                    std::string* error) {
  UniqueFd fd = connect_tcp(setting, address, "tcp:HOST:PORT", error);
  if (fd.get() < 0) return nullptr;
  return make_line_or_error(std::move(fd), std::string(setting), false, setting, error);
}

}  // namespace line
