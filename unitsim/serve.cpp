// The `unitsim` program's serving of transports: opening each kind of LINE with the host
// helpers of the platform, the serving loop (poll, the reply runner, its paced output, RFC 2217
// when asked), and listen:, which serves every connection at once on a thread of its own.
#include "unitsim/serve.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
#include "unitsim/reply_runner.h"
#include "unitsim/rfc2217_service.h"

namespace unitsim {
namespace {

using Clock = unitsim::ReplyRunner::Clock;
using host::UniqueFd;

constexpr std::size_t kReadChunk = 4096;
constexpr int kListenBacklog = 4;
constexpr int kConnectBoundMs = 5000;
// Connections served at once by listen:; further clients wait in the backlog until one ends.
constexpr std::size_t kMaxConnections = 32;

std::string reason() { return std::strerror(errno); }

// Reports a failure of LINE on standard error; the program's status for it.
int fail(const ProgramOptions& options, const std::string& what) {
  std::fprintf(stderr, "unitsim: %s: %s\n", options.line_text.c_str(), what.c_str());
  return 1;
}

enum class ServeEnd { kPeerClosed, kSignalled, kFailed };

// Feeds every byte read from `fd` to the runner and writes its replies as they fall due,
// until the peer closes, a signal arrives or the descriptor fails (`error` then says why).
// Input waits in the host while the output is at its bound. With `telnet`, the bytes both
// ways go through its session: the unit's replies are escaped as they fall due, behind the
// session's own answers; with `pace`, each reply byte waits a character time at the speed and
// frame the client last set.
ServeEnd serve(int fd, ReplyRunner& runner, int signal_fd, std::string* error,
               Rfc2217Service* telnet = nullptr, bool pace = false) {
  std::string wire = telnet != nullptr ? telnet->opening() : std::string();
  char chunk[kReadChunk];
  while (true) {
    const Clock::time_point now = Clock::now();
    if (telnet != nullptr && wire.empty()) {
      const std::string_view due = runner.due(now);
      if (!due.empty()) {
        Rfc2217Service::to_client(due, &wire);
        runner.sent(due.size(), now);
      }
    }
    const bool output_due = telnet != nullptr ? !wire.empty() : !runner.due(now).empty();
    pollfd fds[2] = {{fd, 0, 0}, {signal_fd, POLLIN, 0}};
    if (runner.accepting() && wire.size() < ReplyRunner::kMaxPending) fds[0].events |= POLLIN;
    if (output_due) fds[0].events |= POLLOUT;
    timespec wait{};
    timespec* timeout = nullptr;
    const std::optional<Clock::time_point> next = runner.next_due();
    if (next && !output_due) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now).count();
      wait.tv_sec = static_cast<time_t>(left / 1000000000);
      wait.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &wait;
    }
    if (ppoll(fds, 2, timeout, nullptr) < 0) {
      if (errno == EINTR) continue;
      *error = "poll: " + reason();
      return ServeEnd::kFailed;
    }
    if (fds[1].revents != 0) return ServeEnd::kSignalled;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got == 0) return ServeEnd::kPeerClosed;
      if (got < 0) {
        if (errno == ECONNRESET) return ServeEnd::kPeerClosed;
        if (errno != EAGAIN && errno != EINTR) {
          *error = errno == EIO ? "line hung up" : "read: " + reason();
          return ServeEnd::kFailed;
        }
      }
      if (telnet != nullptr && got > 0) {
        std::string data;
        telnet->from_client(chunk, static_cast<std::size_t>(got), &data, &wire);
        if (pace) runner.set_byte_delay(telnet->character_time());
        for (char byte : data) runner.receive(static_cast<uint8_t>(byte), Clock::now());
      } else {
        for (ssize_t i = 0; i < got; ++i) {
          runner.receive(static_cast<uint8_t>(chunk[i]), Clock::now());
        }
      }
    }
    if (fds[0].revents & POLLOUT) {
      const std::string_view due = telnet != nullptr ? std::string_view(wire)
                                                     : runner.due(Clock::now());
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
        runner.sent(static_cast<std::size_t>(put), Clock::now());
      }
    }
  }
}

int serve_one(const ProgramOptions& options, int fd, int signal_fd) {
  ReplyRunner runner(options.scenario);
  std::string error;
  switch (serve(fd, runner, signal_fd, &error)) {
    case ServeEnd::kSignalled:
      return 0;
    case ServeEnd::kPeerClosed:
      if (options.line.kind == LineSpec::Kind::kTcp) return 0;
      return fail(options, "line hung up");
    case ServeEnd::kFailed:
      break;
  }
  return fail(options, error);
}

int run_device(const ProgramOptions& options, int signal_fd) {
  UniqueFd line(open(options.line.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!line.valid()) return fail(options, reason());
  host::TerminalGuard guard(line.get());
  if (!guard.is_terminal()) return fail(options, "not a terminal device");
  if (!host::set_raw(line.get(), static_cast<uint32_t>(options.baud))) {
    return fail(options, "cannot set raw mode or speed: " + reason());
  }
  return serve_one(options, line.get(), signal_fd);
}

int run_pty(const ProgramOptions& options, int signal_fd) {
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
  return serve_one(options, master.get(), signal_fd);
}

void tune_socket(int fd) {
  int on = 1;
  // Replies are a few bytes, often paced one by one: send each at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  host::set_nonblocking(fd);
}

int run_tcp(const ProgramOptions& options, int signal_fd) {
  std::string why;
  UniqueFd connection =
      host::connect_tcp({options.line.host, options.line.port}, kConnectBoundMs, &why);
  if (!connection.valid()) return fail(options, why);
  return serve_one(options, connection.get(), signal_fd);
}

// The connections that listen: serves, each a fresh dialogue with a fresh unit on a thread of
// its own, so a client that says nothing holds no other back. Every thread ends on the end
// signals too (their descriptor stays readable); the destructor joins them all.
class Connections {
 public:
  Connections(const ProgramOptions& options, int signal_fd)
      : options_(options), signal_fd_(signal_fd) {}
  ~Connections() {
    for (Served& served : served_) served.thread.join();
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  void start(UniqueFd connection) {
    served_.emplace_back();
    Served& served = served_.back();
    served.thread = std::thread([this, &served, fd = std::move(connection)] {
      ReplyRunner runner(options_.scenario);
      Rfc2217Service telnet;
      std::string error;
      const ServeEnd end =
          serve(fd.get(), runner, signal_fd_, &error, options_.rfc2217 ? &telnet : nullptr,
                options_.pace);
      if (end == ServeEnd::kFailed) fail(options_, "connection: " + error);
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
  std::size_t count() const { return served_.size(); }
  // Readable once a connection has ended since the last reap().
  int ended_fd() const { return ended_.fd(); }

 private:
  struct Served {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  const ProgramOptions& options_;
  int signal_fd_;
  host::EventFd ended_;
  std::list<Served> served_;
};

int run_listen(const ProgramOptions& options, int signal_fd) {
  std::string why;
  const UniqueFd listener = host::listen_tcp(options.bind, options.line.port, kListenBacklog, &why);
  if (!listener.valid()) return fail(options, why);
  std::fprintf(stderr, "unitsim: listening on %s\n", host::local_address(listener.get()).c_str());
  std::fflush(stderr);
  Connections connections(options, signal_fd);
  while (true) {
    connections.reap();
    const bool room = connections.count() < kMaxConnections;
    pollfd fds[3] = {{room ? listener.get() : -1, POLLIN, 0},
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
  // A peer that closes mid-write is a closed peer, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  const int signals = host::end_signals_to_descriptor();
  if (signals < 0) {
    std::fprintf(stderr, "unitsim: cannot watch signals: %s\n", reason().c_str());
    return 1;
  }
  switch (options.line.kind) {
    case LineSpec::Kind::kDevice: return run_device(options, signals);
    case LineSpec::Kind::kPty: return run_pty(options, signals);
    case LineSpec::Kind::kTcp: return run_tcp(options, signals);
    case LineSpec::Kind::kListen: return run_listen(options, signals);
  }
  return 1;
}

}  // namespace unitsim
