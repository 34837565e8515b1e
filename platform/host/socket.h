// Host TCP helpers shared by the lines and the tools: the HOST:PORT form, a connect that
// tries each address in turn within a bound, a listening socket, and addresses as text.
#pragma once

#include <string>
#include <string_view>

#include "platform/host/fd.h"

namespace host {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;  // as written; a number from the lowest allowed to 65535 when valid
};

enum class HostPortError { kNone, kShape, kNoHost, kPort };

// Splits "HOST:PORT" at the last colon (kShape without one); HOST may be a bracketed IPv6
// address and must not be empty (kNoHost); PORT must be a port number (kPort). `out` is
// filled as far as the text allows, so a message can quote a bad port.
HostPortError split_host_port(std::string_view text, int lowest_port, HostPort* out);

// A decimal port number from `lowest` to 65535.
bool is_port(std::string_view text, int lowest);

// Connects to `peer`, each address in turn, each within `bound_ms`; TCP_NODELAY set (replies
// are a few bytes, often paced one by one), non-blocking, close-on-exec. On failure an
// invalid descriptor and `reason` as "cannot resolve 'HOST': ..." or "cannot connect: ...".
UniqueFd connect_tcp(const HostPort& peer, int bound_ms, std::string* reason);

// A socket listening on `address` (a host name or numeric address) and `port` (0 lets the
// host choose), the first of the resolved addresses that binds; SO_REUSEADDR, close-on-exec.
// On failure an invalid descriptor and `reason` as "ADDRESS: ...".
UniqueFd listen_tcp(const std::string& address, const std::string& port, int backlog,
                    std::string* reason);

// The socket's own address and its peer's, numeric: "127.0.0.1:2000", "[::1]:2000"; "?" when
// the host cannot say.
std::string local_address(int fd);
std::string peer_address(int fd);

}  // namespace host
