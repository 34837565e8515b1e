// Host I/O of the `unitsim` program. Sections: descriptors and signals, opening each kind
// of LINE, the serving loop (poll, engine, paced output).
#include "unitsim/host_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/host/terminal_restore.h"
#include "unitsim/rfc2217_service.h"

namespace unitsim {
namespace {

using Clock = std::chrono::steady_clock;

// Output waiting beyond this stops the reading of input until the peer takes some, so a
// peer that writes without reading cannot grow the queue without bound.
constexpr std::size_t kMaxPending = 64 * 1024;
// The limit above is tested before a read, so the queue can pass it by the answers to one chunk of
// this size.
constexpr std::size_t kReadChunk = 4096;
constexpr int kListenBacklog = 4;

// Sole owner of a descriptor, with -1 for none. It can be moved but not copied, since two owners
// would close the same number twice, and by then it might belong to another file.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    // Without this test a move onto itself would close the descriptor and keep -1.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    // Marks it empty, so a later reset or the destructor does not close the number again.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads errno as it stands, so it must be called right after the failed call, before a close or
// another library call can change it.
std::string reason() { return std::strerror(errno); }

// Reports a failure of LINE on standard error; the program's status for it.
int fail(const ProgramOptions& options, const std::string& what) {
  std::fprintf(stderr, "unitsim: %s: %s\n", options.line_text.c_str(), what.c_str());
  // The constant 1 lets callers write `return fail(...)` and end the program with that status.
  return 1;
}

bool set_nonblocking(int fd) {
  // The present flags are read first and O_NONBLOCK is added to them; setting it alone would drop
  // the others.
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The signals that end the program, taken from a signalfd so the serving loop sees them as
// one more descriptor and returns through every destructor.
Descriptor watch_end_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // The signals must be blocked, or their default action would end the process before the signalfd
  // is looked at. If either call fails the result is an invalid Descriptor, which run_program()
  // checks.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return Descriptor();
  return Descriptor(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

// The value must have been checked before: any number not listed becomes 230400 without an error.
// 0 never gets here, as make_raw() leaves the speed alone for it.
speed_t speed_of(int baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B230400;  // the one rate left that baud_supported accepts
  }
}

// Raw 8-bit bytes, no line discipline, no modem-control hang-ups; `baud` 0 keeps the speed.
bool make_raw(int fd, int baud) {
  // Starts from the current settings, so whatever is not changed below stays, including the speed
  // when `baud` is 0.
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  // With VMIN 0 a read on a quiet line could return no bytes, and serve() takes a read of 0 as a
  // closed line.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (baud != 0 && (cfsetispeed(&settings, speed_of(baud)) != 0 ||
                    cfsetospeed(&settings, speed_of(baud)) != 0)) {
    return false;
  }
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

enum class ServeEnd { kPeerClosed, kSignalled, kFailed };

// Feeds every byte read from `fd` to `unit` and writes its answers, each byte paced by the
// scenario's byte delay, until the peer closes, a signal arrives or the descriptor fails
// (`error` then says why). With `telnet`, the bytes both ways go through its session.
ServeEnd serve(int fd, UnitSim& unit, int signal_fd, std::string* error,
               Rfc2217Service* telnet = nullptr) {
  // One thread does everything here: each turn works out what may be written, waits in ppoll(),
  // then reads and answers, then writes. `pending` from `sent` on is the output still to go, and
  // `due` is the earliest time for its next byte.
  const auto delay = std::chrono::microseconds(unit.scenario().byte_delay_us);
  std::string pending = telnet != nullptr ? telnet->opening() : std::string();
  std::size_t sent = 0;
  // The clock's epoch lies in the past, so the telnet opening goes out at once, without the byte
  // delay.
  Clock::time_point due{};
  char chunk[kReadChunk];
  while (true) {
    bool have_output = sent < pending.size();
    Clock::time_point now = Clock::now();
    bool output_due = have_output && now >= due;
    pollfd fds[2] = {{fd, 0, 0}, {signal_fd, POLLIN, 0}};
    // With no events asked for, ppoll() still reports a hang-up or an error, so a full queue does
    // not hide a lost peer.
    if (pending.size() - sent < kMaxPending) fds[0].events |= POLLIN;
    // Asked for only once a byte is due. A descriptor is nearly always writable, so asking earlier
    // would wake ppoll() at once and spin through the delay.
    if (output_due) fds[0].events |= POLLOUT;
    timespec wait{};
    timespec* timeout = nullptr;
    // Only output that is not yet due sets a time limit; otherwise the wait is endless. With 1.5
    // ms left, tv_sec is 0 and tv_nsec is 1500000, finer than the whole milliseconds poll() takes.
    if (have_output && !output_due) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
      wait.tv_sec = static_cast<time_t>(left / 1000000000);
      wait.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &wait;
    }
    if (ppoll(fds, 2, timeout, nullptr) < 0) {
      if (errno == EINTR) continue;
      *error = "poll: " + reason();
      return ServeEnd::kFailed;
    }
    // Tested before the line, so a busy peer cannot hold off the end. Output still pending is
    // dropped, and the signal is not read, since its arrival is enough.
    if (fds[1].revents != 0) return ServeEnd::kSignalled;
    // A hang-up or an error is also read, because read() first hands over waiting bytes and then
    // tells a close from a failure.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = read(fd, chunk, sizeof chunk);
      if (got == 0) return ServeEnd::kPeerClosed;
      if (got < 0) {
        if (errno == ECONNRESET) return ServeEnd::kPeerClosed;
        if (errno != EAGAIN && errno != EINTR) {
          *error = errno == EIO ? "line hung up" : "read: " + reason();
          return ServeEnd::kFailed;
        }
      }
      // Taken before the answers are added, to tell a new reply from one that joins a queue
      // already being paced.
      bool was_idle = sent == pending.size();
      // The test for `got` matters: -1 from EAGAIN or EINTR would turn into a huge size in the
      // cast below. The plain branch needs no test, as its signed loop then runs zero times.
      if (telnet != nullptr && got > 0) {
        std::string data;
        telnet->from_client(chunk, static_cast<std::size_t>(got), &data, &pending);
        // The unit's answer is kept apart from `pending` so that to_client() can treat it before
        // it joins the telnet output already there.
        std::string answer;
        for (char byte : data) unit.receive(static_cast<uint8_t>(byte), answer);
        Rfc2217Service::to_client(answer, &pending);
      } else {
        for (ssize_t i = 0; i < got; ++i) unit.receive(static_cast<uint8_t>(chunk[i]), pending);
      }
      // The first byte of a reply to an idle line waits one delay too. When output was already
      // queued, `due` stays as the last write set it, so new input does not push the pacing back.
      if (was_idle && sent < pending.size()) due = Clock::now() + delay;
    }
    if (fds[0].revents & POLLOUT) {
      // With no delay everything goes in one write; otherwise one byte does. A write that takes
      // less than offered only moves `sent`, and the rest follows in a later turn.
      std::size_t count = delay.count() == 0 ? pending.size() - sent : 1;
      ssize_t put = write(fd, pending.data() + sent, count);
      if (put < 0) {
        if (errno == EPIPE || errno == ECONNRESET) return ServeEnd::kPeerClosed;
        if (errno != EAGAIN && errno != EINTR) {
          *error = errno == EIO ? "line hung up" : "write: " + reason();
          return ServeEnd::kFailed;
        }
      } else {
        sent += static_cast<std::size_t>(put);
        // Counted from the write itself: with a delay of 1000 µs, a three-byte reply leaves about
        // 1, 2 and 3 ms after its input, later if the line is slow.
        due = Clock::now() + delay;
        if (sent == pending.size()) {
          pending.clear();
          sent = 0;
        }
      }
    }
  }
}

// Serves one line with one unit and turns the way it ended into the exit status. A signal is a
// normal end, and so is a TCP peer closing; a device or pseudo-terminal that closes counts as a
// failure.
int serve_one(const ProgramOptions& options, int fd, int signal_fd) {
  UnitSim unit(options.scenario);
  std::string error;
  switch (serve(fd, unit, signal_fd, &error)) {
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
  // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps open()
  // from waiting for a carrier.
  Descriptor line(open(options.line.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!line.valid()) return fail(options, reason());
  // Made before make_raw() changes the settings and after `line`, so it is destroyed first, while
  // the descriptor is still open.
  host::TerminalGuard guard(line.get());
  if (!guard.is_terminal()) return fail(options, "not a terminal device");
  if (!make_raw(line.get(), options.baud)) {
    return fail(options, "cannot set raw mode or speed: " + reason());
  }
  return serve_one(options, line.get(), signal_fd);
}

int run_pty(const ProgramOptions& options, int signal_fd) {
  Descriptor master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return fail(options, "posix_openpt: " + reason());
  // Both must succeed before the slave side can be opened.
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
    return fail(options, "grantpt/unlockpt: " + reason());
  }
  char path[256];
  if (ptsname_r(master.get(), path, sizeof path) != 0) {
    return fail(options, "ptsname: " + reason());
  }
  // Held open for the whole run: the raw settings stay put between clients, and the master
  // sees no hang-up when a client closes.
  Descriptor slave(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return fail(options, std::string(path) + ": " + reason());
  // The raw mode is set on the slave, the side a client opens; non-blocking is set on the master,
  // the side serve() reads and writes.
  if (!make_raw(slave.get(), 0) || !set_nonblocking(master.get())) {
    return fail(options, std::string(path) + ": cannot set raw mode: " + reason());
  }
  // Printed only when the slave is raw, so a program that waits for this line can open the path at
  // once.
  std::fprintf(stderr, "unitsim: serving %s\n", path);
  std::fflush(stderr);
  return serve_one(options, master.get(), signal_fd);
}

void tune_socket(int fd) {
  int on = 1;
  // Replies are a few bytes, often paced one by one: send each at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A blocking write to a peer that does not read would hold up the loop, and a signal would go
  // unseen; serve() takes EAGAIN as a reason to poll again.
  set_nonblocking(fd);
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// On failure it has already printed the reason, so a caller returns 1 without a message of its
// own.
std::optional<AddrList> resolve(const ProgramOptions& options, const std::string& host,
                                int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int status = getaddrinfo(host.c_str(), options.line.port.c_str(), &hints, &list);
  if (status != 0) {
    // getaddrinfo() returns its own error codes, so gai_strerror() is used here and not reason().
    fail(options, host + ": " + gai_strerror(status));
    return std::nullopt;
  }
  return AddrList(list);
}

int run_tcp(const ProgramOptions& options, int signal_fd) {
  std::optional<AddrList> list = resolve(options, options.line.host, 0);
  if (!list) return 1;
  std::string why = "no address";
  // Tries the addresses in the order given and serves the first that connects. If none does, the
  // last failure is the one reported.
  for (addrinfo* at = list->get(); at != nullptr; at = at->ai_next) {
    Descriptor socket_fd(socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
    // The connect is made while the socket still blocks. On a non-blocking one it would return at
    // once with EINPROGRESS and be taken for a failure.
    if (!socket_fd.valid() || connect(socket_fd.get(), at->ai_addr, at->ai_addrlen) != 0) {
      why = "connect: " + reason();
      continue;
    }
    tune_socket(socket_fd.get());
    return serve_one(options, socket_fd.get(), signal_fd);
  }
  return fail(options, why);
}

std::string describe(const sockaddr_storage& address) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host,
                  sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  return address.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                       : std::string(host) + ":" + port;
}

int run_listen(const ProgramOptions& options, int signal_fd) {
  std::optional<AddrList> list = resolve(options, options.bind, AI_PASSIVE);
  if (!list) return 1;
  Descriptor listener;
  std::string why = "no address";
  // Stops at the first address that can be bound and listened on; the rest are not opened.
  for (addrinfo* at = list->get(); at != nullptr && !listener.valid(); at = at->ai_next) {
    Descriptor candidate(socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
    // SO_REUSEADDR lets a restarted program bind while old connections on the port are still in
    // TIME_WAIT.
    int on = 1;
    if (!candidate.valid() ||
        setsockopt(candidate.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(candidate.get(), at->ai_addr, at->ai_addrlen) != 0 ||
        listen(candidate.get(), kListenBacklog) != 0) {
      why = options.bind + ": " + reason();
      continue;
    }
    // Ownership moves out of the loop's scope; candidates that failed are closed at the end of
    // their turn.
    listener = std::move(candidate);
  }
  if (!listener.valid()) return fail(options, why);
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  // Asks for the address really bound, since port 0 makes the system choose one.
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size);
  std::fprintf(stderr, "unitsim: listening on %s\n", describe(bound).c_str());
  std::fflush(stderr);
  while (true) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(options, "poll: " + reason());
    }
    if (fds[1].revents != 0) return 0;
    if (!(fds[0].revents & POLLIN)) continue;
    Descriptor connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept costs only that client; the loop goes on listening.
    if (!connection.valid()) continue;
    tune_socket(connection.get());
    // Each connection is a fresh dialogue with a fresh unit.
    UnitSim unit(options.scenario);
    Rfc2217Service telnet;
    std::string error;
    // Clients are served one at a time. Others wait in the listen backlog until this one closes.
    ServeEnd end = serve(connection.get(), unit, signal_fd, &error,
                         options.rfc2217 ? &telnet : nullptr);
    if (end == ServeEnd::kSignalled) return 0;
    // The status of fail() is ignored on purpose: one broken connection is reported and the next
    // is awaited.
    if (end == ServeEnd::kFailed) fail(options, "connection: " + error);
  }
}

}  // namespace

int run_program(const ProgramOptions& options) {
  // A peer that closes mid-write is a closed peer, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  // Done before the line is opened, so a signal that comes during the set-up stays pending until a
  // loop polls for it.
  Descriptor signals = watch_end_signals();
  if (!signals.valid()) {
    std::fprintf(stderr, "unitsim: cannot watch signals: %s\n", reason().c_str());
    return 1;
  }
  switch (options.line.kind) {
    case LineSpec::Kind::kDevice: return run_device(options, signals.get());
    case LineSpec::Kind::kPty: return run_pty(options, signals.get());
    case LineSpec::Kind::kTcp: return run_tcp(options, signals.get());
    case LineSpec::Kind::kListen: return run_listen(options, signals.get());
  }
  return 1;
}

}  // namespace unitsim
