// rsxfer recv on a pty whose master a scripted sender plays: damaged frames that look like the
// end cost a repeat, an EOT before block 0 is refused, a device, FIFO or standard output is
// written in place, a total that cannot be one leaves the bar without percent, and signals
// ignored at start stay ignored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/comm/frames.h"
#include "tests/e2e/files.h"
#include "tests/e2e/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using commtest::frame;

const std::string kRsxfer = RSXFER_PATH;
constexpr auto kAnswerBound = 10s;

// Reads what is there on `fd` within `limit`, up to `want` bytes.
std::string read_for(int fd, size_t want, Clock::duration limit) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  while (got.size() < want && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The far end of a receiver: a pty master, its slave raw and held open by the test so that
// nothing written before the receiver sets the line up is echoed or lost with the last close.
class ScriptedSender {
 public:
  ScriptedSender() {
    if (master_.fd() < 0) return;
    slave_ = open(master_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }
  ~ScriptedSender() {
    if (slave_ >= 0) close(slave_);
  }
  bool ready() const { return slave_ >= 0; }
  std::string line() const { return master_.slave_path(); }

  // ENQ every 100 ms until the receiver, which drops what waited before it opened the line,
  // answers: the ACK.
  bool open_exchange() {
    const auto deadline = Clock::now() + kAnswerBound;
    while (Clock::now() < deadline) {
      put(std::string(1, commtest::kEnq));
      const std::string answer = read_for(master_.fd(), 1, 100ms);
      if (!answer.empty()) return answer[0] == commtest::kAck;
    }
    return false;
  }
  // Sends `bytes` and returns the one answer byte ('\0' when none came in time).
  char exchange(const std::string& bytes) {
    put(bytes);
    const std::string answer = read_for(master_.fd(), 1, kAnswerBound);
    return answer.empty() ? '\0' : answer[0];
  }

 private:
  void put(const std::string& bytes) {
    ASSERT_EQ(write(master_.fd(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  PtyMaster master_;
  int slave_ = -1;
};

// A file of header + 5 blocks + a tail, letters only; header bytes 4 to 7 hold `total`.
std::string file_with_total(uint32_t total) {
  std::mt19937 generator(9);
  std::string bytes(16 + 5 * 128 + 40, '\0');
  for (char& c : bytes) c = static_cast<char>('a' + generator() % 26);
  std::memcpy(bytes.data() + 4, &total, 4);
  return bytes;
}

std::vector<std::string> frames_of(const std::string& file) {
  std::vector<std::string> frames{frame(0, file.substr(0, 16))};
  for (size_t at = 16, n = 1; at < file.size(); at += 128, ++n) {
    frames.push_back(frame(static_cast<uint8_t>(n), file.substr(at, 128)));
  }
  return frames;
}

class RsxferRecv : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(sender_.ready());
  }

  // Plays the whole file, every frame answered ACK, and the EOT.
  void send_all(const std::string& file) {
    ASSERT_TRUE(sender_.open_exchange());
    for (const std::string& f : frames_of(file)) ASSERT_EQ(sender_.exchange(f), commtest::kAck);
    ASSERT_EQ(sender_.exchange(std::string(1, commtest::kEot)), commtest::kAck);
  }
  Environment line() const { return {{"RS232C_LINE", sender_.line()}}; }

  e2e::TempDir temp_;
  std::string dir_ = temp_.path();
  ScriptedSender sender_;
};

// The lost SOH in front of block 4 leaves EOT's byte first; a byte twice in block 3 leaves its
// checksum 4 over: each once ended the file early with success.
TEST_F(RsxferRecv, DamageThatLooksLikeTheEndCostsARepeat) {
  std::string file = file_with_total(16 + 5 * 128 + 40);
  std::vector<std::string> frames = frames_of(file);
  for (int c = 'a'; frames[3][133] != commtest::kEot; ++c) {
    ASSERT_LE(c, 'z' + 200);
    file[16 + 2 * 128 + 127] = static_cast<char>(c);
    frames = frames_of(file);
  }
  struct Case {
    const char* name;
    size_t block;
    std::string damaged;
  };
  for (const Case& c : {Case{"lost SOH", 4, frames[4].substr(1)},
                        Case{"a byte twice", 3, frames[3].substr(0, 50) + frames[3].substr(49)}}) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_ + "/target";
    Child receiver(kRsxfer, {"recv", "-T5", target}, line());
    ASSERT_TRUE(sender_.open_exchange());
    for (size_t i = 0; i < frames.size(); ++i) {
      if (i == c.block) {
        EXPECT_EQ(sender_.exchange(c.damaged), commtest::kNak);
      }
      EXPECT_EQ(sender_.exchange(frames[i]), commtest::kAck) << "block " << i;
    }
    EXPECT_EQ(sender_.exchange(std::string(1, commtest::kEot)), commtest::kAck);
    const Outcome o = receiver.finish(30s);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(read_file(target) == file) << read_file(target).size() << " bytes";
    fs::remove(target);
  }
}

TEST_F(RsxferRecv, EnqThenEotIsRefusedAndEndsInATimeOutWithNoFile) {
  const std::string target = dir_ + "/target";
  Child receiver(kRsxfer, {"recv", "-T1", target}, line());
  ASSERT_TRUE(sender_.open_exchange());
  EXPECT_EQ(sender_.exchange(std::string(1, commtest::kEot)), commtest::kNak);
  const Outcome o = receiver.finish(30s);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "rsxfer: receive '" + target + "': time-out (no answer within 1 s)\n");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A time-out of T seconds on a silent line ends within T to T + 1 s of the receiver's start,
// counted from its temporary file (the idle machine once woke at the exact second, read the
// calendar's old one and slept a second more).
TEST_F(RsxferRecv, ATimeOutOfTSecondsEndsWithinTToTPlusOne) {
  // A loaded host's wake and the process's end; a sanitized build is several times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr auto kLate = 1500ms;
#else
  constexpr auto kLate = 400ms;
#endif
  for (const int seconds : {0, 2}) {
    SCOPED_TRACE(seconds);
    const std::string target = dir_ + "/target";
    Child receiver(kRsxfer, {"recv", "-T" + std::to_string(seconds), target}, line());
    const auto limit = Clock::now() + kAnswerBound;
    while (fs::is_empty(dir_) && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    const auto start = Clock::now();
    const Outcome o = receiver.finish(30s);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_GE(elapsed, std::chrono::seconds(seconds));
    EXPECT_LE(elapsed, std::chrono::seconds(seconds + 1) + kLate);
  }
}

TEST_F(RsxferRecv, DeviceFifoAndStandardOutputAreWrittenInPlace) {
  const std::string file = file_with_total(16 + 5 * 128 + 40);

  // A FIFO, with its reader already there: it gets the file, and stays a FIFO.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    Child receiver(kRsxfer, {"recv", "-T5", fifo}, line());
    send_all(file);
    const Outcome o = receiver.finish(30s);
    EXPECT_EQ(o.status, 0) << o.err;
  }
  EXPECT_TRUE(read_for(reader, file.size() + 1, 2s) == file);
  close(reader);
  struct stat info {};
  ASSERT_EQ(stat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);

  // Standard output, named as /dev/stdout is but by a link of the test's own, so that a
  // receiver that replaced it would not replace the host's: the file alone on it, the result
  // line on standard error.
  const std::string out = dir_ + "/stdout";
  fs::create_symlink("/proc/self/fd/1", out);
  Child receiver(kRsxfer, {"recv", "-T5", out}, line());
  send_all(file);
  const Outcome o = receiver.finish(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out == file) << o.out.size() << " bytes on standard output";
  EXPECT_EQ(o.err.rfind("rsxfer: received '" + out + "': 696 bytes", 0), 0u) << o.err;
  EXPECT_TRUE(fs::is_symlink(out));
}

// The bar on a terminal (standard error on a pty of the test's own): a total from header
// bytes 4 to 7 above 2 GiB or below the bytes received shows no percent; a true one does.
TEST_F(RsxferRecv, BarShowsPercentOnlyForAPlausibleTotal) {
  struct Case {
    const char* name;
    uint32_t total;
    bool percent;
  };
  for (const Case& c : {Case{"above 2 GiB", 0xFFFFFF00u, false}, Case{"below", 8, false},
                        Case{"the file's length", 696, true}}) {
    SCOPED_TRACE(c.name);
    PtyMaster terminal(true);
    ASSERT_GE(terminal.fd(), 0);
    const std::string target = dir_ + "/target";
    Child receiver("/bin/sh",
                   {"-c", "exec \"$0\" recv -T5 \"$1\" 2>\"$2\"", kRsxfer, target,
                    terminal.slave_path()},
                   line());
    send_all(file_with_total(c.total));
    const Outcome o = receiver.finish(30s);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string bar = read_for(terminal.fd(), 4096, 1s);
    EXPECT_NE(bar.find("B/s"), std::string::npos) << bar;
    EXPECT_EQ(bar.find('%') != std::string::npos, c.percent) << bar;
    EXPECT_EQ(bar.find("left") != std::string::npos, c.percent) << bar;
    fs::remove(target);
  }
}

// Under nohup or as a background job SIGHUP and SIGINT are ignored from the start: they stay
// so, and the transfer goes on to its end.
TEST_F(RsxferRecv, SignalsIgnoredAtStartStayIgnored) {
  const std::string target = dir_ + "/target";
  Child receiver("/bin/sh", {"-c", "trap '' HUP INT; exec \"$0\" recv -T5 \"$1\"", kRsxfer, target},
                 line());
  ASSERT_TRUE(sender_.open_exchange());
  receiver.signal(SIGHUP);
  receiver.signal(SIGINT);
  const std::string file = file_with_total(696);
  for (const std::string& f : frames_of(file)) ASSERT_EQ(sender_.exchange(f), commtest::kAck);
  ASSERT_EQ(sender_.exchange(std::string(1, commtest::kEot)), commtest::kAck);
  const Outcome o = receiver.finish(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(read_file(target) == file);
}

}  // namespace
}  // namespace e2e
