// The host's TCP helpers: the HOST:PORT form, a listening socket and a connect to it on
// loopback, the addresses as text, and the reasons of a failed listen and connect.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include "platform/host/socket.h"

namespace {

TEST(HostSocket, SplitsHostAndPortAtTheLastColon) {
  struct Case {
    const char* text;
    // The smallest port accepted. With 0 "localhost:0" passes, as a listener needs to let the
    // system choose; with 1 the same text is a port error.
    int lowest;
    host::HostPortError result;
    const char* host;
    const char* port;
  };
  // "a:b:7" gives "a:b" and "7", since only the last colon splits, and the brackets of "[::1]" are
  // taken off the host.
  const Case cases[] = {
      {"localhost:2000", 1, host::HostPortError::kNone, "localhost", "2000"},
      {"[::1]:65535", 1, host::HostPortError::kNone, "::1", "65535"},
      {"a:b:7", 1, host::HostPortError::kNone, "a:b", "7"},
      {"localhost:0", 0, host::HostPortError::kNone, "localhost", "0"},
      {"localhost:0", 1, host::HostPortError::kPort, "localhost", "0"},
      {"localhost:65536", 1, host::HostPortError::kPort, "localhost", "65536"},
      {"localhost:80x", 1, host::HostPortError::kPort, "localhost", "80x"},
      {"localhost:", 1, host::HostPortError::kPort, "localhost", ""},
      {":2000", 1, host::HostPortError::kNoHost, "", ""},
      {"localhost", 1, host::HostPortError::kShape, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    host::HostPort out;
    EXPECT_EQ(host::split_host_port(c.text, c.lowest, &out), c.result);
    // On a bad port both parts are still filled in, so that a caller can name them. For the other
    // errors `out` is not compared, and the empty strings in those rows check nothing.
    if (c.result == host::HostPortError::kNone || c.result == host::HostPortError::kPort) {
      EXPECT_EQ(out.host, c.host);
      EXPECT_EQ(out.port, c.port);
    }
  }
  EXPECT_TRUE(host::is_port("0", 0));
  EXPECT_FALSE(host::is_port("0", 1));
  EXPECT_FALSE(host::is_port("", 0));
  EXPECT_FALSE(host::is_port("+1", 0));
  // Twenty nines do not fit in 64 bits, so a parser that wraps round could end up with a number in
  // range.
  EXPECT_FALSE(host::is_port("99999999999999999999", 0));
}

TEST(HostSocket, ConnectsToAListenerOnLoopbackAndNamesBothEnds) {
  std::string reason;
  // Port "0" lets the system pick a free one, so runs side by side do not clash; the number chosen
  // is read back from the socket's address.
  const host::UniqueFd listener = host::listen_tcp("127.0.0.1", "0", 1, &reason);
  ASSERT_TRUE(listener.valid()) << reason;
  const std::string address = host::local_address(listener.get());
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  const std::string port = address.substr(address.rfind(':') + 1);

  // The system completes the connection in the listener's queue before accept is called, so one
  // thread can play both ends.
  const host::UniqueFd client = host::connect_tcp({"127.0.0.1", port}, 1000, &reason);
  ASSERT_TRUE(client.valid()) << reason;
  EXPECT_NE(fcntl(client.get(), F_GETFL) & O_NONBLOCK, 0);
  // Close-on-exec keeps the socket from leaking into a program started later.
  EXPECT_NE(fcntl(client.get(), F_GETFD) & FD_CLOEXEC, 0);
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  // TCP_NODELAY turns off Nagle's algorithm, so small writes are not held back to be joined with
  // later ones.
  getsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &size);
  EXPECT_NE(nodelay, 0);
  const host::UniqueFd served(accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(served.valid());
  // One connection seen from both sides: the peer of the accepted socket is the client's own
  // address, and the client's peer is the listener's.
  EXPECT_EQ(host::peer_address(served.get()), host::local_address(client.get()));
  EXPECT_EQ(host::peer_address(client.get()), address);
  EXPECT_EQ(host::peer_address(-1), "?");
}

TEST(HostSocket, FailuresSayWhy) {
  std::string reason;
  const host::UniqueFd listener = host::listen_tcp("127.0.0.1", "0", 1, &reason);
  ASSERT_TRUE(listener.valid()) << reason;
  const std::string address = host::local_address(listener.get());
  const std::string port = address.substr(address.rfind(':') + 1);
  // The first listener is still open and holds the port, so a second one on it has to fail.
  EXPECT_FALSE(host::listen_tcp("127.0.0.1", port, 1, &reason).valid());
  EXPECT_EQ(reason, "127.0.0.1: Address already in use");

  // A port nobody listens on: the listener above, closed.
  host::UniqueFd probe = host::listen_tcp("127.0.0.1", "0", 1, &reason);
  ASSERT_TRUE(probe.valid());
  const std::string free_address = host::local_address(probe.get());
  const std::string free_port = free_address.substr(free_address.rfind(':') + 1);
  // The port must be closed before the connect. It was bound a moment ago, so it is a valid number
  // with nothing behind it, and loopback refuses at once.
  probe.reset();
  EXPECT_FALSE(host::connect_tcp({"127.0.0.1", free_port}, 1000, &reason).valid());
  EXPECT_EQ(reason, "cannot connect: Connection refused");
}

}  // namespace
