// A host line lost under a running program: qsample1 waiting on a unit whose process dies
// ends at once with one line naming the line, status 1, instead of waiting for ever; a far
// end that answers the whole dialogue and closes straight after leaves a run that succeeds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "tests/e2e/expected.h"
#include "tests/e2e/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Bounds the wait for qsample1's end well below its own reply time-out (10 s), so a program
// that noticed nothing and timed out would fail the test.
constexpr auto kEndBound = 5s;

TEST(LostLine, Qsample1EndsNamingThePtyWhenTheUnitProcessDies) {
  Child unit(UNITSIM_PATH, {"pty", "--silent-after", "GS 0"}, {});
  const std::optional<std::string> path = unit.await_err_line("unitsim: serving ", kChildLimit);
  ASSERT_TRUE(path.has_value()) << "unitsim printed no pty path";
  Child program(QSAMPLE1_PATH, {}, {{"RS232C_LINE", *path}});
  program.pump(1s);  // qsample1 has sent GS 0 and waits for the reply that never comes
  unit.signal(SIGKILL);

  const Outcome o = program.finish(kEndBound);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "qsample1: line '" + *path + "': hung up\n");
  EXPECT_EQ(o.out, kBanner);
}

// A TCP listener on a free loopback port.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  std::string line() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The unit played on the socket: echoes, answers each command, and closes the connection the
// moment the last answer is written.
TEST(LostLine, DialogueAnsweredJustBeforeThePeerClosesStillSucceeds) {
  const std::map<std::string, std::string> answers = {
      {"GS 0", "12 34 56!>"}, {"N", "%>"}, {"E", "!>"}};
  Listener listener;
  ASSERT_GE(listener.fd(), 0);
  Child program(QSAMPLE1_PATH, {}, {{"RS232C_LINE", listener.line()}});
  pollfd waiting{listener.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 10000), 1) << "qsample1 did not connect";
  const int peer = accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);

  std::string command;
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  while (received.find("E\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd readable{peer, POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    char byte;
    if (read(peer, &byte, 1) != 1) break;
    received += byte;
    std::string answer(1, byte);
    if (byte == '\n') {
      if (!command.empty() && command.back() == '\r') command.pop_back();
      const auto found = answers.find(command);
      answer += found != answers.end() ? found->second : "?>";
      command.clear();
    } else {
      command += byte;
    }
    ASSERT_EQ(write(peer, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  }
  close(peer);
  EXPECT_EQ(received, "GS 0\r\nN\r\nE\r\n");

  const Outcome o = program.finish(kEndBound);
  EXPECT_EQ(o.out, kBanner + result_line("12", "34", "56") + "\r\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace e2e
