// HOST:PORT parsing, the bounded TCP connect, the listening socket and addresses as text.
#include "platform/host/socket.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace host {

bool is_port(std::string_view text, int lowest) {
  // Five digits at most keep the value at 99999 or less, so the sum below cannot overflow: "65536"
  // passes here and fails the range check, while "00080" counts as 80.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= lowest && value <= 65535;
}

namespace {

// Connects within `bound_ms`; an invalid descriptor with errno set on failure.
UniqueFd connect_bounded(const addrinfo& address, int bound_ms) {
  // Non-blocking from the start, so that connect returns at once and the wait happens in poll,
  // which takes a timeout.
  UniqueFd fd(socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                     address.ai_protocol));
  if (!fd.valid()) return fd;
  if (connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return UniqueFd();
    // POLLOUT reports that the attempt has ended, not that it succeeded; SO_ERROR below tells
    // which.
    pollfd done{fd.get(), POLLOUT, 0};
    int ready;
    while ((ready = poll(&done, 1, bound_ms)) < 0 && errno == EINTR) {
    }
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return UniqueFd();
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return UniqueFd();
    if (failure != 0) {
      // getsockopt hands the failure over as a value, so it is copied to errno, where connect_tcp
      // looks for it.
      errno = failure;
      return UniqueFd();
    }
  }
  return fd;
}

std::string describe(const sockaddr_storage& address) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  // The numeric flags avoid a name lookup. IPv6 gets brackets below, so that its own colons stay
  // apart from the port's.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host,
                  sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return address.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                       : std::string(host) + ":" + port;
}

}  // namespace

HostPortError split_host_port(std::string_view text, int lowest_port, HostPort* out) {
  // An IPv6 host has colons of its own: "[::1]:2000" splits into "[::1]" and "2000", and the
  // brackets then come off to leave "::1".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return HostPortError::kShape;
  std::string_view host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out->host = std::string(host);
  out->port = std::string(text.substr(colon + 1));
  // Tested after both parts are stored and before the port, so ":x" reports kNoHost with the port
  // text filled in.
  if (host.empty()) return HostPortError::kNoHost;
  return is_port(out->port, lowest_port) ? HostPortError::kNone : HostPortError::kPort;
}

UniqueFd connect_tcp(const HostPort& peer, int bound_ms, std::string* reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(peer.host.c_str(), peer.port.c_str(), &hints, &found);
  if (resolved != 0) {
    *reason = "cannot resolve '" + peer.host + "': " + gai_strerror(resolved);
    return UniqueFd();
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  int last_error = ECONNREFUSED;
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    UniqueFd fd = connect_bounded(*each, bound_ms);
    if (!fd.valid()) {
      // Read before the next attempt can change errno; with several addresses only the last
      // failure reaches `reason`.
      last_error = errno;
      continue;
    }
    const int on = 1;
    // The result is not checked: a connection that refuses the option is still returned.
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
  *reason = std::string("cannot connect: ") + strerror(last_error);
  return UniqueFd();
}

UniqueFd listen_tcp(const std::string& address, const std::string& port, int backlog,
                    std::string* reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(address.c_str(), port.c_str(), &hints, &found);
  if (resolved != 0) {
    *reason = address + ": " + gai_strerror(resolved);
    return UniqueFd();
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  *reason = address + ": no address";
  // The text set above stands until a failure below replaces it. It is not cleared on success, so
  // callers must go by the descriptor, not by `reason`.
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    UniqueFd fd(socket(each->ai_family, each->ai_socktype | SOCK_CLOEXEC, each->ai_protocol));
    const int on = 1;
    // SO_REUSEADDR must be set before bind to have an effect on it. The chain stops at the first
    // step that fails, so errno belongs to that step.
    if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd.get(), each->ai_addr, each->ai_addrlen) != 0 || listen(fd.get(), backlog) != 0) {
      *reason = address + ": " + strerror(errno);
      continue;
    }
    return fd;
  }
  return UniqueFd();
}

std::string local_address(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "?";
  return describe(address);
}

std::string peer_address(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  // This fails on a socket without a peer, such as a listening one, which gives "?".
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "?";
  return describe(address);
}

}  // namespace host
