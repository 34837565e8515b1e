// Every descriptor is non-blocking: a pass takes what is there and goes, and writes use
// MSG_NOSIGNAL, so a client gone costs no SIGPIPE.
#include "tools/rsterm_share.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/host/socket.h"

namespace rsterm {
namespace {

// Lets other programs read and write the line through a listening socket, with no thread of its
// own. listen() must succeed before pass() is of use; received() does no socket work and only
// queues a byte for each client. pass() does the rest in a fixed order: it accepts, reads into
// to_line, sends what is queued, then drops clients that ended or lag. A received byte thus
// reaches a client at the next pass.
constexpr int kBacklog = 8;
constexpr size_t kReadBlock = 4096;

void make_non_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

host::UniqueFd listen_unix(const std::string& path, std::string* error) {
  sockaddr_un where{};
  // The path needs room for its terminating NUL as well, hence >=. The copy of size() + 1 bytes
  // below relies on this test.
  if (path.empty() || path.size() >= sizeof where.sun_path) {
    *error = "'" + path + "': a socket path of 1 to " +
             std::to_string(sizeof where.sun_path - 1) + " bytes";
    return host::UniqueFd();
  }
  struct stat info;
  // lstat() does not follow a symbolic link, so a link at the path is refused like any other
  // non-socket. An old socket file has to go first, because bind() fails on a name that exists.
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      *error = "'" + path + "': exists and is not a socket";
      return host::UniqueFd();
    }
    unlink(path.c_str());
  }
  host::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  where.sun_family = AF_UNIX;
  std::memcpy(where.sun_path, path.c_str(), path.size() + 1);
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    *error = "'" + path + "': " + std::strerror(errno);
    return host::UniqueFd();
  }
  return fd;
}

}  // namespace

LineShare::~LineShare() {
  if (!unix_path_.empty()) unlink(unix_path_.c_str());
}

bool LineShare::listen(const std::string& address, std::string* error) {
  address_ = address;
  if (address.rfind("unix:", 0) == 0) {
    listener_ = listen_unix(address.substr(5), error);
    // Set only after success, so the destructor never unlinks a file that listen_unix() refused.
    if (listener_.valid()) unix_path_ = address.substr(5);
  } else if (address.rfind("tcp:", 0) == 0 && host::is_port(address.substr(4), 1)) {
    listener_ = host::listen_tcp("127.0.0.1", address.substr(4), kBacklog, error);
  } else {
    *error = "'" + address + "': give unix:PATH or tcp:PORT";
    return false;
  }
  if (!listener_.valid()) return false;
  make_non_blocking(listener_.get());
  return true;
}

void LineShare::received(uint8_t byte) {
  for (auto& client : clients_) client->waiting += static_cast<char>(byte);
}

bool LineShare::pass(std::string* to_line, std::vector<std::string>* notes) {
  bool moved = false;
  for (;;) {
    host::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) break;
    auto client = std::make_unique<Client>();
    client->name = address_.rfind("tcp:", 0) == 0 ? host::peer_address(fd.get())
                                                  : "client " + std::to_string(fd.get());
    client->fd = std::move(fd);
    notes->push_back("socket " + client->name + " joined the line");
    clients_.push_back(std::move(client));
    moved = true;
  }
  char block[kReadBlock];
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& c = **it;
    bool gone = false;
    for (;;) {
      const ssize_t got = read(c.fd.get(), block, sizeof block);
      if (got > 0) {
        to_line->append(block, static_cast<size_t>(got));
        moved = true;
        continue;
      }
      // A read of 0 means the client has ended its writing: it is dropped even if bytes still wait
      // for it. EAGAIN only means nothing more for now.
      gone = got == 0 || (errno != EAGAIN && errno != EINTR);
      break;
    }
    while (!gone && !c.waiting.empty()) {
      const ssize_t sent =
          send(c.fd.get(), c.waiting.data(), c.waiting.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        // After a partial send the rest stays at the front, keeping the order.
        c.waiting.erase(0, static_cast<size_t>(sent));
        moved = true;
        continue;
      }
      gone = sent < 0 && errno != EAGAIN && errno != EINTR;
      break;
    }
    // The limit is tested after the sends, so only bytes the client did not take count.
    if (gone) {
      notes->push_back("socket " + c.name + " left the line");
    } else if (c.waiting.size() > kBehindLimit) {
      notes->push_back("socket " + c.name + " fell behind by " +
                       std::to_string(c.waiting.size()) + " bytes: closed");
      gone = true;
    }
    if (gone) {
      // Destroys the Client, so c must not be used after this.
      it = clients_.erase(it);
      moved = true;
    } else {
      ++it;
    }
  }
  return moved;
}

}  // namespace rsterm
