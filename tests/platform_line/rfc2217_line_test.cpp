// The rfc2217: line against a server played in the test with the session's server role: data
// from a server that closes arrives before the loss, a server that stops reading holds the
// line's bytes back (send() refuses) without losing one, the receive errors the server
// reports go with the next byte, and its flow control holds and releases our transmitter.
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

// A COM-PORT-OPTION command from the server: IAC SB 44 CODE VALUE IAC SE.
std::string server_command(uint8_t command, std::string value = {}) {
  std::string wire = {static_cast<char>(rfc2217::kIac), static_cast<char>(rfc2217::kSb),
                      static_cast<char>(rfc2217::kOptionComPort),
                      static_cast<char>(command + rfc2217::kServerOffset)};
  return wire + value + std::string{static_cast<char>(rfc2217::kIac),
                                    static_cast<char>(rfc2217::kSe)};
}

// The server reports receive errors of its port: each goes with the byte that comes next,
// also when that byte comes in a later read; a break is a framing error, "data ready" none.
TEST(Rfc2217Line, LineStateErrorsGoWithTheNextByte) {
  auto state = [](uint8_t bits) {
    return server_command(rfc2217::kNotifyLinestate, std::string(1, static_cast<char>(bits)));
  };
  Server server([&](int fd, rfc2217::Session&, const std::string&) {
    Server::write_all(fd, state(rfc2217::kLineFraming) + "a" + state(rfc2217::kLineParity) +
                              "bc" + state(rfc2217::kLineBreak));
    std::this_thread::sleep_for(50ms);  // the byte after the break in a read of its own
    Server::write_all(fd, std::string(1, '\0') + state(0x01) + "d" +
                              state(rfc2217::kLineOverrun | rfc2217::kLineParity) + "e");
  });
  std::string error;
  auto line = line::open_line(server.setting(), &error);
  ASSERT_NE(line, nullptr) << error;
  Collector inbox;
  line->attach(&inbox);
  EXPECT_EQ(inbox.wait_for_count(6), std::string("abc\0de", 6));
  EXPECT_EQ(inbox.errors(), (std::vector<uint8_t>{line::kRxFraming, line::kRxParity, 0,
                                                  line::kRxFraming, 0,
                                                  line::kRxOverrun | line::kRxParity}));
  line->attach(nullptr);
}

// FLOWCONTROL-SUSPEND holds our transmitter (send() refuses, the controller keeps the byte);
// FLOWCONTROL-RESUME releases it, and no byte is lost or sent while held.
TEST(Rfc2217Line, ServerFlowControlHoldsAndReleasesOurTransmitter) {
  std::atomic<int> step{0};
  std::string before;
  std::string after;
  Server server([&](int fd, rfc2217::Session& session, const std::string& early) {
    Server::write_all(fd, server_command(rfc2217::kFlowcontrolSuspend));
    while (step.load() < 1) std::this_thread::sleep_for(1ms);
    before = early + Server::read_data(fd, session, 1, 100ms);
    Server::write_all(fd, server_command(rfc2217::kFlowcontrolResume));
    step = 2;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (after.find("yz") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      after += Server::read_data(fd, session, 1, 100ms);
    }
  });
  std::string error;
  auto line = line::open_line(server.setting(), &error);
  ASSERT_NE(line, nullptr) << error;
  Collector inbox;
  line->attach(&inbox);
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (line->send('x') && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(line->send('x')) << "the suspend never held the transmitter";
  step = 1;
  while (step.load() < 2) std::this_thread::sleep_for(1ms);
  bool released = false;
  while (!released && std::chrono::steady_clock::now() < give_up) {
    released = line->send('y');
    if (!released) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(released) << "the resume never released the transmitter";
  ASSERT_TRUE(line->send('z'));
  line->attach(nullptr);
  server.join();
  EXPECT_EQ(before.find_first_not_of('x'), std::string::npos) << "sent while held: " << before;
  EXPECT_EQ(after.substr(after.size() - 2), "yz");
}

}  // namespace
