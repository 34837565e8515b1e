// The `unitsim` program's serving of transports: opening each kind of LINE with the host
// helpers of the platform, the serving loop (poll, the unit's output as it falls due, its modem
// lines where the transport carries them, RFC 2217 when asked), and listen:, which serves every
// connection at once on a thread of its own.
#include "unitsim/serve.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/host/exit_signals.h"
#include "platform/host/fd.h"
#include "platform/host/socket.h"
#include "platform/host/terminal_mode.h"
#include "platform/host/terminal_restore.h"
#include "unitsim/recording.h"
#include "unitsim/reply_runner.h"
#include "unitsim/rfc2217_service.h"

namespace unitsim {
namespace {

using Clock = FarEnd::Clock;
using host::UniqueFd;

constexpr std::size_t kReadChunk = 4096;
constexpr int kListenBacklog = SOMAXCONN;
constexpr int kConnectBoundMs = 5000;
// Connections listen: serves at once, a thread each; a further client closes the connection
// that has been silent longest.
constexpr std::size_t kMaxConnections = 256;

std::string reason() { return std::strerror(errno); }

// Reports a failure of LINE on standard error; the program's status for it.
int fail(const ProgramOptions& options, const std::string& what) {
  std::fprintf(stderr, "unitsim: %s: %s\n", options.line_text.c_str(), what.c_str());
  return 1;
}

void say(const std::string& text) { std::fprintf(stderr, "unitsim: %s\n", text.c_str()); }

// What the program serves: the options, and the recorded unit when one is played.
struct Service {
  const ProgramOptions& options;
  std::optional<Recording> recording;

  // A fresh unit, for the line or for one connection.
  std::unique_ptr<FarEnd> make_unit() const {
    if (recording) {
      return std::make_unique<ReplayRunner>(*recording, options.replay_options, say,
                                            Clock::now());
    }
    return std::make_unique<ReplyRunner>(options.scenario);
  }
};

// How the transport carries the unit's modem lines, breaks and the client's settings.
struct Transport {
  Rfc2217Service* telnet = nullptr;  // RFC 2217: all of them
  bool pace = false;                 // with telnet: paced at the client's character time
  bool device = false;               // a terminal device: RTS from CTS, DTR from DSR, breaks
  int stop_fd = -1;                  // readable when the connection is to be closed
  Clock::duration idle{};            // a client silent this long is closed; zero never
  std::atomic<int64_t>* last_heard = nullptr;  // when the client last sent, for listen:
};

enum class ServeEnd { kPeerClosed, kSignalled, kFailed, kStrict, kIdle, kStopped };

// Puts the unit's lines and break on a terminal device, as a null-modem cable carries them.
void drive_device(int fd, const UnitLines& lines, bool break_on) {
  int raise = 0;
  int lower = 0;
  (lines.cts ? raise : lower) |= TIOCM_RTS;
  (lines.dsr ? raise : lower) |= TIOCM_DTR;
  ioctl(fd, TIOCMBIS, &raise);
  ioctl(fd, TIOCMBIC, &lower);
  ioctl(fd, break_on ? TIOCSBRK : TIOCCBRK);
}

Frame client_frame(const rfc2217::PortSettings& port) {
  constexpr char kParities[] = "?NOEMS";
  const char parity = port.parity <= rfc2217::kParitySpace ? kParities[port.parity] : '?';
  const uint8_t stop_halves = port.stop_size == rfc2217::kStop2       ? 4
                              : port.stop_size == rfc2217::kStop1Half ? 3
                                                                      : 2;
  return {port.baud, port.data_size, parity, stop_halves};
}

timespec until(Clock::time_point now, Clock::time_point then) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(then - now).count();
  const long long ns = left > 0 ? left : 0;
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Feeds every byte read from `fd` to the unit and writes its output as it falls due, until
// the peer closes, a signal arrives, the descriptor fails (`error` then says why), a strict
// replay meets a byte it did not expect, the client stays silent past the bound or the
// connection is stopped. Input waits in the host while the output is at its bound. With
// telnet, the bytes both ways go through its session: the unit's output is escaped as it falls
// due, behind the session's own answers; with pace, each byte sent waits a character time at
// the speed and frame the client last set.
ServeEnd serve(int fd, FarEnd& unit, int signal_fd, const Transport& transport,
               std::string* error) {
  Rfc2217Service* const telnet = transport.telnet;
  UnitLines lines = unit.lines();
  bool break_on = unit.break_on();
  std::string wire = telnet != nullptr ? telnet->opening(lines) : std::string();
  if (transport.device) drive_device(fd, lines, break_on);
  rfc2217::PortSettings port = telnet != nullptr ? telnet->settings() : rfc2217::PortSettings();
  Clock::time_point heard = Clock::now();
  char chunk[kReadChunk];
  while (true) {
    const Clock::time_point now = Clock::now();
    unit.advance(now);
    if (unit.failed_strictly()) return ServeEnd::kStrict;
    if (unit.lines() != lines || unit.break_on() != break_on) {
      lines = unit.lines();
      break_on = unit.break_on();
      if (telnet != nullptr) telnet->set_lines(lines, &wire);
      if (transport.device) drive_device(fd, lines, break_on);
    }
    if (telnet != nullptr && wire.empty()) {
      const std::string_view due = unit.due(now);
      if (!due.empty()) {
        Rfc2217Service::to_client(due, &wire);
        unit.sent(due.size(), now);
      }
    }
    const bool output_due = telnet != nullptr ? !wire.empty() : !unit.due(now).empty();
    pollfd fds[3] = {{fd, 0, 0}, {signal_fd, POLLIN, 0}, {transport.stop_fd, POLLIN, 0}};
    if (unit.accepting() && wire.size() < FarEnd::kMaxPending) fds[0].events |= POLLIN;
    if (output_due) fds[0].events |= POLLOUT;
    std::optional<Clock::time_point> wake = output_due ? std::nullopt : unit.next_due();
    if (transport.idle != Clock::duration::zero()) {
      const Clock::time_point give_up = heard + transport.idle;
      if (now >= give_up) return ServeEnd::kIdle;
      if (!wake || give_up < *wake) wake = give_up;
    }
    timespec wait = wake ? until(now, *wake) : timespec{};
    if (ppoll(fds, 3, wake ? &wait : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      *error = "poll: " + reason();
      return ServeEnd::kFailed;
    }
    if (fds[1].revents != 0) return ServeEnd::kSignalled;
    if (fds[2].revents != 0) return ServeEnd::kStopped;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got == 0) return ServeEnd::kPeerClosed;
      if (got < 0) {
        if (errno == ECONNRESET) return ServeEnd::kPeerClosed;
        if (errno != EAGAIN && errno != EINTR) {
          *error = errno == EIO ? "line hung up" : "read: " + reason();
          return ServeEnd::kFailed;
        }
      } else {
        heard = Clock::now();
        if (transport.last_heard != nullptr) {
          transport.last_heard->store(heard.time_since_epoch().count());
        }
      }
      if (telnet != nullptr && got > 0) {
        std::string data;
        telnet->from_client(chunk, static_cast<std::size_t>(got), &data, &wire);
        if (transport.pace) unit.set_byte_delay(telnet->character_time());
        const rfc2217::PortSettings& set = telnet->settings();
        if (set.baud != port.baud || set.data_size != port.data_size ||
            set.parity != port.parity || set.stop_size != port.stop_size) {
          unit.client_frame(client_frame(set));
        }
        if (set.rts != port.rts || set.dtr != port.dtr) unit.client_outputs(set.rts, set.dtr);
        port = set;
        for (char byte : data) unit.receive(static_cast<uint8_t>(byte), Clock::now());
      } else {
        for (ssize_t i = 0; i < got; ++i) {
          unit.receive(static_cast<uint8_t>(chunk[i]), Clock::now());
        }
      }
    }
    if (fds[0].revents & POLLOUT) {
      const std::string_view due = telnet != nullptr ? std::string_view(wire)
                                                     : unit.due(Clock::now());
      const ssize_t put = due.empty() ? 0 : write(fd, due.data(), due.size());
      if (put < 0) {
        if (errno == EPIPE || errno == ECONNRESET) return ServeEnd::kPeerClosed;
        if (errno != EAGAIN && errno != EINTR) {
          *error = errno == EIO ? "line hung up" : "write: " + reason();
          return ServeEnd::kFailed;
        }
      } else if (put > 0 && telnet != nullptr) {
        wire.erase(0, static_cast<std::size_t>(put));
      } else if (put > 0) {
        unit.sent(static_cast<std::size_t>(put), Clock::now());
      }
    }
  }
}

int serve_one(const Service& service, int fd, int signal_fd, bool device = false) {
  const std::unique_ptr<FarEnd> unit = service.make_unit();
  Transport transport;
  transport.device = device;
  std::string error;
  switch (serve(fd, *unit, signal_fd, transport, &error)) {
    case ServeEnd::kSignalled:
    case ServeEnd::kIdle:
    case ServeEnd::kStopped:
      return 0;
    case ServeEnd::kStrict:
      return 1;
    case ServeEnd::kPeerClosed:
      if (service.options.line.kind == LineSpec::Kind::kTcp) return 0;
      return fail(service.options, "line hung up");
    case ServeEnd::kFailed:
      break;
  }
  return fail(service.options, error);
}

int run_device(const Service& service, int signal_fd) {
  const ProgramOptions& options = service.options;
  UniqueFd line(open(options.line.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!line.valid()) return fail(options, reason());
  host::TerminalGuard guard(line.get());
  if (!guard.is_terminal()) return fail(options, "not a terminal device");
  if (!host::set_raw(line.get(), static_cast<uint32_t>(options.baud))) {
    return fail(options, "cannot set raw mode or speed: " + reason());
  }
  return serve_one(service, line.get(), signal_fd, true);
}

int run_pty(const Service& service, int signal_fd) {
  const ProgramOptions& options = service.options;
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return fail(options, "posix_openpt: " + reason());
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
    return fail(options, "grantpt/unlockpt: " + reason());
  }
  char path[256];
  if (ptsname_r(master.get(), path, sizeof path) != 0) {
    return fail(options, "ptsname: " + reason());
  }
  // Held open for the whole run: the raw settings stay put between clients, and the master
  // sees no hang-up when a client closes.
  UniqueFd slave(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return fail(options, std::string(path) + ": " + reason());
  if (!host::set_raw(slave.get(), 0) || !host::set_nonblocking(master.get())) {
    return fail(options, std::string(path) + ": cannot set raw mode: " + reason());
  }
  std::fprintf(stderr, "unitsim: serving %s\n", path);
  std::fflush(stderr);
  return serve_one(service, master.get(), signal_fd);
}

void tune_socket(int fd) {
  int on = 1;
  // Replies are a few bytes, often paced one by one: send each at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  host::set_nonblocking(fd);
}

int run_tcp(const Service& service, int signal_fd) {
  const ProgramOptions& options = service.options;
  std::string why;
  UniqueFd connection =
      host::connect_tcp({options.line.host, options.line.port}, kConnectBoundMs, &why);
  if (!connection.valid()) return fail(options, why);
  return serve_one(service, connection.get(), signal_fd);
}

// The connections that listen: serves, each a fresh dialogue with a fresh unit on a thread of
// its own, so a client that says nothing holds no other back. Every thread ends on the end
// signals too (their descriptor stays readable); the destructor joins them all.
class Connections {
 public:
  Connections(const Service& service, int signal_fd)
      : service_(service), signal_fd_(signal_fd) {}
  ~Connections() {
    for (Served& served : served_) served.thread.join();
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Serves `connection`; at the limit, first closes the connection silent longest.
  void start(UniqueFd connection) {
    if (served_.size() >= kMaxConnections) stop_longest_idle();
    served_.emplace_back();
    Served& served = served_.back();
    served.last_heard.store(Clock::now().time_since_epoch().count());
    served.thread = std::thread([this, &served, fd = std::move(connection)] {
      const std::unique_ptr<FarEnd> unit = service_.make_unit();
      Rfc2217Service telnet;
      Transport transport;
      transport.telnet = service_.options.rfc2217 ? &telnet : nullptr;
      transport.pace = service_.options.pace;
      transport.stop_fd = served.stop.fd();
      transport.idle = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(service_.options.idle_seconds));
      transport.last_heard = &served.last_heard;
      std::string error;
      const ServeEnd end = serve(fd.get(), *unit, signal_fd_, transport, &error);
      if (end == ServeEnd::kFailed) fail(service_.options, "connection: " + error);
      if (end == ServeEnd::kIdle || end == ServeEnd::kStopped) {
        say("closed the connection from " + host::peer_address(fd.get()) +
            (end == ServeEnd::kIdle ? ": silent too long"
                                    : ": silent longest, making room for a new one"));
      }
      if (end == ServeEnd::kStrict) strict_failure_.store(true);
      served.done.store(true);
      ended_.signal();
    });
  }
  // Joins the threads whose connection has ended.
  void reap() {
    ended_.drain();
    for (auto it = served_.begin(); it != served_.end();) {
      if (!it->done.load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = served_.erase(it);
    }
  }
  // Readable once a connection has ended since the last reap().
  int ended_fd() const { return ended_.fd(); }
  // A strict replay on some connection met a byte it did not expect.
  bool strict_failure() const { return strict_failure_.load(); }

 private:
  struct Served {
    std::thread thread;
    host::EventFd stop;
    std::atomic<int64_t> last_heard{0};  // Clock ticks
    std::atomic<bool> done{false};
    bool stopping = false;  // accept thread only
  };

  // Tells the connection whose client has been silent longest to close, and waits for it, so
  // the count stays at the limit.
  void stop_longest_idle() {
    Served* longest = nullptr;
    for (Served& served : served_) {
      if (served.done.load() || served.stopping) continue;
      if (longest == nullptr || served.last_heard.load() < longest->last_heard.load()) {
        longest = &served;
      }
    }
    if (longest == nullptr) return;
    longest->stopping = true;
    longest->stop.signal();
    while (!longest->done.load()) {
      pollfd ended{ended_.fd(), POLLIN, 0};
      poll(&ended, 1, -1);
      ended_.drain();
    }
    ended_.signal();  // the main loop reaps it
  }

  const Service& service_;
  int signal_fd_;
  host::EventFd ended_;
  std::atomic<bool> strict_failure_{false};
  std::list<Served> served_;
};

int run_listen(const Service& service, int signal_fd) {
  const ProgramOptions& options = service.options;
  std::string why;
  const UniqueFd listener = host::listen_tcp(options.bind, options.line.port, kListenBacklog, &why);
  if (!listener.valid()) return fail(options, why);
  std::fprintf(stderr, "unitsim: listening on %s\n", host::local_address(listener.get()).c_str());
  std::fflush(stderr);
  Connections connections(service, signal_fd);
  while (true) {
    connections.reap();
    if (connections.strict_failure()) return 1;
    pollfd fds[3] = {{listener.get(), POLLIN, 0},
                     {signal_fd, POLLIN, 0},
                     {connections.ended_fd(), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(options, "poll: " + reason());
    }
    if (fds[1].revents != 0) return 0;
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    tune_socket(connection.get());
    connections.start(std::move(connection));
  }
}

}  // namespace

int run_program(const ProgramOptions& options) {
  Service service{options, std::nullopt};
  if (!options.replay.empty()) {
    Recording recording;
    std::string error;
    if (!load_recording(options.replay, &recording, &error)) {
      // A directory is refused as every program refuses one: "unitsim: DIR: Is a directory".
      const bool directory = error == options.replay + ": " + std::strerror(EISDIR);
      std::fprintf(stderr, directory ? "unitsim: %s\n" : "unitsim: replay %s\n", error.c_str());
      return 1;
    }
    service.recording = std::move(recording);
  }
  // A peer that closes mid-write is a closed peer, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  const int signals = host::end_signals_to_descriptor();
  if (signals < 0) {
    std::fprintf(stderr, "unitsim: cannot watch signals: %s\n", reason().c_str());
    return 1;
  }
  switch (options.line.kind) {
    case LineSpec::Kind::kDevice: return run_device(service, signals);
    case LineSpec::Kind::kPty: return run_pty(service, signals);
    case LineSpec::Kind::kTcp: return run_tcp(service, signals);
    case LineSpec::Kind::kListen: return run_listen(service, signals);
  }
  return 1;
}

}  // namespace unitsim
