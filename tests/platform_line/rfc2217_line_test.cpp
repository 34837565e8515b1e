// The rfc2217: line against a server played in the test with the session's server role: data
// from a server that closes arrives before the loss, and a server that stops reading holds
// the line's bytes back (send() refuses) without losing one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/line/lines.h"
#include "platform/rfc2217/rfc2217.h"
#include "tests/platform_line/collector.h"

namespace {

using line_test::Collector;
using namespace std::chrono_literals;

// A one-connection RFC 2217 server on a loopback port. Its thread accepts, agrees to the
// options, then runs `script` with the connected socket, its session and the data that came
// with the negotiation.
class Server {
 public:
  using Script =
      std::function<void(int fd, rfc2217::Session& session, const std::string& early)>;

  explicit Server(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer, so a server that stops reading fills the host soon.
    const int small = 4096;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    setting_ = "rfc2217:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { run(); });
  }
  ~Server() { join(); }
  // Waits for the script's end.
  void join() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }
  const std::string& setting() const { return setting_; }

  // Reads what the client sends for at most `bound`, answering its negotiation; the data.
  static std::string read_data(int fd, rfc2217::Session& session, std::size_t wanted,
                               std::chrono::milliseconds bound) {
    std::string data;
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (data.size() < wanted && std::chrono::steady_clock::now() < give_up) {
      pollfd readable{fd, POLLIN, 0};
      if (poll(&readable, 1, 10) <= 0) continue;
      uint8_t buffer[4096];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      rfc2217::Output out;
      session.receive(buffer, static_cast<std::size_t>(n), rfc2217::Clock::now(), &out);
      data += out.data;
      write_all(fd, out.wire);
    }
    return data;
  }
  static void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  void run() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    rfc2217::Session session(rfc2217::Role::kServer, 0ms, "test");
    rfc2217::Output out;
    session.start(&out);
    write_all(fd, out.wire);
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    std::string early;
    while (!session.com_port_agreed() && std::chrono::steady_clock::now() < give_up) {
      early += read_data(fd, session, 1, 10ms);
    }
    script_(fd, session, early);
    close(fd);
  }

  Script script_;
  int listener_ = -1;
  std::string setting_;
  std::thread thread_;
};

TEST(Rfc2217Line, DataFromAServerThatClosesArrivesBeforeTheLoss) {
  const std::string data = std::string("reply \xFF\xFF end", 13);
  Server server([&](int fd, rfc2217::Session&, const std::string&) {
    std::string wire;
    rfc2217::Session::escape(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &wire);
    Server::write_all(fd, wire);
  });
  std::string error;
  auto line = line::open_line(server.setting(), &error);
  ASSERT_NE(line, nullptr) << error;
  Collector inbox;
  line->attach(&inbox);
  EXPECT_EQ(inbox.wait_lost(), "connection closed by the server");
  EXPECT_EQ(inbox.bytes_before_loss(), data);
  // After the loss bytes go nowhere, and settings are refused.
  EXPECT_TRUE(line->send('x'));
  EXPECT_EQ(line->set_break(true), line::SetResult::kFailed);
  line->attach(nullptr);
}

TEST(Rfc2217Line, ServerThatStopsReadingHoldsTheBytesBackWithoutLosingOne) {
  std::atomic<bool> stalled{false};
  std::atomic<std::size_t> offered{0};
  std::string got;
  Server server([&](int fd, rfc2217::Session& session, const std::string& early) {
    while (!stalled.load()) std::this_thread::sleep_for(1ms);
    got = early + Server::read_data(fd, session, offered.load() - early.size(), 20s);
  });
  std::string error;
  auto line = line::open_line(server.setting(), &error);
  ASSERT_NE(line, nullptr) << error;
  Collector inbox;
  line->attach(&inbox);

  // Bytes go out until the host is full: send() then refuses the byte, which the
  // controller would offer again later.
  std::string sent;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto byte = static_cast<uint8_t>(sent.size() * 7);
    if (!line->send(byte)) {
      // Refused bytes stay refused while the server reads nothing.
      std::this_thread::sleep_for(20ms);
      if (!line->send(byte)) break;
    }
    sent.push_back(static_cast<char>(byte));
  }
  ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "send() never refused a byte";
  offered = sent.size();
  stalled = true;
  line->attach(nullptr);
  server.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

}  // namespace
