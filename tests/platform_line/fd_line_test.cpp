// Lines over host descriptors: a terminal device (a pty pair made here stands in for a serial
// device) and a TCP connection to a listener made here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <string>

#include "platform/host/terminal_mode.h"
#include "platform/line/inbox.h"
#include "platform/line/lines.h"
#include "tests/platform_line/collector.h"

namespace {

using line_test::Collector;

// Reads from `fd` until `count` bytes came or nothing more comes for two seconds.
std::string read_bytes(int fd, std::size_t count) {
  std::string got;
  while (got.size() < count) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 2000) <= 0) break;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

void write_all(int fd, const std::string& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string every_byte() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

class PtyLine : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[128];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0) << std::strerror(errno);
    path_ = name;
    ASSERT_EQ(tcgetattr(slave_, &found_), 0);
  }
  void TearDown() override {
    close(master_);
    close(slave_);
  }
  termios now() const {
    termios settings{};
    tcgetattr(slave_, &settings);
    return settings;
  }

  int master_ = -1;
  int slave_ = -1;  // kept open to read the device's termios, which every opener shares
  std::string path_;
  termios found_{};
};

struct FormatCase {
  line::Format format;
  speed_t speed;
  tcflag_t size;
  tcflag_t parity;  // PARENB and PARODD as set
  bool two_stop;    // CSTOPB, for 1.5 and 2 stop bits
};

const FormatCase kFormats[] = {
    {{2400, 7, line::Parity::kEven, 4}, B2400, CS7, PARENB, true},
    {{9600, 8, line::Parity::kNone, 2}, B9600, CS8, 0, false},
    {{1200, 5, line::Parity::kOdd, 3}, B1200, CS5, PARENB | PARODD, true},
    {{38400, 6, line::Parity::kNone, 2}, B38400, CS6, 0, false},
    {{2000, 8, line::Parity::kNone, 2}, B1800, CS8, 0, false},
    {{100000, 8, line::Parity::kNone, 2}, B115200, CS8, 0, false},
};

TEST(TerminalFrame, SetsSizeParityStopBitsAndNearestSpeed) {
  for (const FormatCase& c : kFormats) {
    termios t{};
    t.c_cflag = CLOCAL | CREAD | CS8 | PARENB | PARODD | CSTOPB;
    const char parity = c.format.parity == line::Parity::kNone  ? 'N'
                        : c.format.parity == line::Parity::kOdd ? 'O'
                                                                : 'E';
    host::set_frame(&t, c.format.baud, c.format.data_bits, parity, c.format.stop_halves > 2);
    SCOPED_TRACE(c.format.baud);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.parity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  }
}

// A pty keeps 8 bits and no parity whatever it is told; speed and stop bits it keeps.
TEST_F(PtyLine, OpensRawAndAppliesEachNewFormat) {
  std::string error;
  auto tty = line::open_line(path_, &error);
  ASSERT_NE(tty, nullptr) << error;
  EXPECT_EQ(tty->name(), path_);
  const termios raw = now();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));

  for (const FormatCase& c : kFormats) {
    tty->set_format(c.format);
    const termios t = now();
    SCOPED_TRACE(c.format.baud);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
  }
}

TEST_F(PtyLine, CarriesEveryByteValueBothWays) {
  std::string error;
  auto tty = line::open_line(path_, &error);
  ASSERT_NE(tty, nullptr) << error;
  Collector sink;
  sink.attach_to(*tty);

  // A pty has no modem lines: inputs read as on, outputs and break change nothing.
  EXPECT_EQ(tty->modem_inputs(), (line::ModemInputs{true, true, true, false}));
  tty->set_modem_outputs({true, true});
  tty->set_break(true);
  tty->set_break(false);

  const std::string bytes = every_byte();
  write_all(master_, bytes);
  EXPECT_EQ(sink.wait_for_count(bytes.size()), bytes);
  for (char c : bytes) tty->send(static_cast<uint8_t>(c));
  EXPECT_TRUE(tty->flush());
  EXPECT_EQ(read_bytes(master_, bytes.size()), bytes);
}

TEST_F(PtyLine, DestructionPutsTheTerminalBack) {
  {
    std::string error;
    auto tty = line::open_line(path_, &error);
    ASSERT_NE(tty, nullptr) << error;
    tty->set_format({2400, 7, line::Parity::kEven, 4});
  }
  const termios back = now();
  EXPECT_EQ(back.c_iflag, found_.c_iflag);
  EXPECT_EQ(back.c_oflag, found_.c_oflag);
  EXPECT_EQ(back.c_cflag, found_.c_cflag);
  EXPECT_EQ(back.c_lflag, found_.c_lflag);
  EXPECT_EQ(cfgetospeed(&back), cfgetospeed(&found_));
}

// A device is one program's: a second opener is refused while the line holds it (the lock
// every program takes), the terminal is in exclusive mode meanwhile, and both end with the line.
TEST_F(PtyLine, DeviceIsHeldForOneOpenerAtATime) {
  std::string error;
  {
    auto first = line::open_line(path_, &error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_EQ(line::open_line(path_, &error), nullptr);
    EXPECT_EQ(error, "line '" + path_ + "': in use by another program");
#ifdef TIOCGEXCL
    int exclusive = 0;
    ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0);
#endif
  }
#ifdef TIOCGEXCL
  int exclusive = 1;
  ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "exclusive mode outlived the line";
#endif
  EXPECT_NE(line::open_line(path_, &error), nullptr) << error;
}

// The pty's far end closes: the line is lost (a hang-up discards what the kernel still
// held for the reader, so the bytes are read first here); sending goes nowhere after it.
TEST_F(PtyLine, FarEndThatClosesIsReportedLost) {
  std::string error;
  auto tty = line::open_line(path_, &error);
  ASSERT_NE(tty, nullptr) << error;
  Collector sink;
  sink.attach_to(*tty);
  const std::string bytes = every_byte();
  write_all(master_, bytes);
  EXPECT_EQ(sink.wait_for_count(bytes.size()), bytes);
  close(master_);
  master_ = -1;
  EXPECT_EQ(sink.wait_lost(), "hung up");
  EXPECT_EQ(sink.bytes_before_loss(), bytes);
  EXPECT_TRUE(tty->send('x'));
}

TEST_F(PtyLine, FdLineOverAMasterCarriesBytes) {
  auto line = line::make_fd_line(dup(master_), "pty master", true);
  ASSERT_NE(line, nullptr);
  Collector sink;
  sink.attach_to(*line);
  write_all(slave_, "GS 0\r\n");
  EXPECT_EQ(sink.wait_for_count(6), "GS 0\r\n");
  line->send('>');
  line->flush();
  EXPECT_EQ(read_bytes(slave_, 1), ">");
}

// A far end that sends far more than the inbox holds while the CPU takes nothing (a unit that
// answers with 20 kB at once): the line stops reading and the host keeps the bytes, so all of
// them arrive, in order and without an overrun, once the CPU takes them.
TEST_F(PtyLine, FullInboxLeavesTheBytesWithTheHost) {
  auto line = line::make_fd_line(dup(master_), "pty master", true);
  ASSERT_NE(line, nullptr);
  const bool polled = line->delivery() == line::Delivery::kCpuThread;
  // Counts what the inbox stores and takes nothing, as a CPU that is busy elsewhere.
  struct Counter final : line::InboxTap {
    void taken(uint8_t, uint8_t) override { stored.fetch_add(1); }
    void modem_inputs_stored(line::ModemInputs) override {}
    void line_lost(const char*) override {}
    std::atomic<std::size_t> stored{0};
  } counter;
  line::LineInbox inbox;
  inbox.set_tap(&counter);
  line->attach(&inbox);
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  std::thread far_end([&] {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n =
          write(slave_, bytes.data() + at, std::min<std::size_t>(1000, bytes.size() - at));
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  // A line read by the CPU thread reads ahead only what the controller is about to take; one
  // with a reader thread fills the inbox. Neither takes the whole burst.
  const std::size_t ahead = polled ? 1 : line::LineInbox::kCapacity;
  const auto full_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter.stored.load() < ahead && std::chrono::steady_clock::now() < full_by) {
    if (polled) line->poll();
    std::this_thread::yield();
  }
  for (int i = 0; polled && i < 10000; ++i) line->poll();
  EXPECT_GE(counter.stored.load(), ahead) << "the inbox never filled";
  EXPECT_LE(counter.stored.load(), line::LineInbox::kCapacity);
  std::string got;
  bool errors = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < bytes.size() && std::chrono::steady_clock::now() < give_up) {
    line::LineInbox::Entry entry{};
    if (polled) line->poll();
    if (!inbox.take(&entry)) {
      std::this_thread::yield();
      continue;
    }
    got.push_back(static_cast<char>(entry.byte));
    errors = errors || entry.errors != 0;
  }
  far_end.join();
  line->attach(nullptr);
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes) << "bytes lost or out of order";
  EXPECT_FALSE(errors);
}

class TcpLine : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    setting_ = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  void TearDown() override { close(listener_); }

  int listener_ = -1;
  std::string setting_;
};

TEST_F(TcpLine, CarriesBytesBothWaysUntilThePeerCloses) {
  ASSERT_EQ(listen(listener_, 1), 0);
  std::string error;
  auto tcp = line::open_line(setting_, &error);
  ASSERT_NE(tcp, nullptr) << error;
  EXPECT_EQ(tcp->name(), setting_);
  EXPECT_EQ(tcp->modem_inputs(), (line::ModemInputs{true, true, true, false}));
  Collector sink;
  sink.attach_to(*tcp);
  const int peer = accept(listener_, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  const std::string bytes = every_byte();
  write_all(peer, bytes);
  EXPECT_EQ(sink.wait_for_count(bytes.size()), bytes);
  for (char c : bytes) tcp->send(static_cast<uint8_t>(c));
  tcp->flush();
  EXPECT_EQ(read_bytes(peer, bytes.size()), bytes);

  // A peer that sends and closes: its bytes first, then the loss; sending after it goes
  // nowhere, without a signal or a hang.
  write_all(peer, "last");
  close(peer);
  EXPECT_EQ(sink.wait_lost(), "connection closed by the peer");
  EXPECT_EQ(sink.bytes_before_loss(), bytes + "last");
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(tcp->send('x'));
  EXPECT_TRUE(tcp->flush()) << "bytes for a closed peer are dropped, not kept";
  EXPECT_EQ(sink.bytes(), bytes + "last");
}

TEST_F(TcpLine, RefusedConnectionNamesTheReason) {
  std::string error;
  EXPECT_EQ(line::open_line(setting_, &error), nullptr);
  EXPECT_EQ(error, "line '" + setting_ + "': cannot connect: " + std::strerror(ECONNREFUSED));
}

}  // namespace
