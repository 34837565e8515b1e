// The screen's display: a full display holds the program until the host takes its bytes
// (through a small pipe read late), everything arrives in order, a file is written at each
// hand-over with no thread, a host that refuses the bytes is recorded, and on the machine a
// write to a full display takes interrupts meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/pc/console.h"
#include "platform/pc/display.h"
#include "tests/platform_pc/pc_fixture.h"
#include "tests/thread_count.h"

namespace pc_test {
namespace {

using test_support::thread_count;

constexpr int kSmallPipe = 4096;
constexpr uint32_t kCapacity = pc::Display::kCapacity;

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

// A pipe of kSmallPipe bytes whose read end a thread drains to its end once released.
class SlowHost {
 public:
  SlowHost() {
    EXPECT_EQ(pipe2(ends_, O_CLOEXEC), 0);
    EXPECT_EQ(fcntl(ends_[1], F_SETPIPE_SZ, kSmallPipe), kSmallPipe);
  }
  ~SlowHost() {
    close_writer();
    if (reader_.joinable()) reader_.join();
    close(ends_[0]);
  }
  int writer() const { return ends_[1]; }
  size_t queued() const {
    int n = 0;
    return ioctl(ends_[0], FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
  }
  // Starts reading once `ready()` holds (or after a bound, for a failure to show).
  template <typename Ready>
  void read_once(Ready ready) {
    reader_ = std::thread([this, ready] {
      for (int i = 0; i < 20000 && !ready(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ready_when_read_ = ready();
      char buffer[1024];  // small reads: the host takes the bytes slowly
      for (ssize_t n; (n = read(ends_[0], buffer, sizeof buffer)) > 0;) got_.append(buffer, n);
    });
  }
  void close_writer() {
    if (ends_[1] >= 0) close(ends_[1]);
    ends_[1] = -1;
  }
  std::string got() {
    close_writer();
    reader_.join();
    return got_;
  }
  bool ready_when_read() const { return ready_when_read_; }

 private:
  int ends_[2] = {-1, -1};
  std::thread reader_;
  std::string got_;
  bool ready_when_read_ = false;
};

TEST(DisplayTest, AFullDisplayHoldsUntilTheHostTakesItsBytesAndDeliversAllInOrder) {
  SlowHost host;
  const std::string stream = pattern(3 * kCapacity + 5);
  std::atomic<bool> held{false};
  host.read_once([&] { return held.load(); });
  pc::Display display(host.writer());
  display.attach();
  size_t put = 0;
  while (put < 100 && display.try_put(static_cast<uint8_t>(stream[put]))) ++put;
  EXPECT_EQ(host.queued(), 0u) << "written byte by byte, before a flush";
  while (put < stream.size() && display.try_put(static_cast<uint8_t>(stream[put]))) ++put;
  EXPECT_EQ(put, kCapacity) << "the display refused before it was full";
  held = true;
  while (put < stream.size()) {
    if (display.try_put(static_cast<uint8_t>(stream[put]))) {
      ++put;
    } else {
      display.await_room(-1);
    }
  }
  display.detach();
  EXPECT_EQ(host.got(), stream);
  EXPECT_EQ(display.error(), 0);
}

// A file takes its bytes without waiting on a reader: each hand-over writes them at once, on
// the program's thread, with no writer thread started.
TEST(DisplayTest, AFileIsWrittenAtEachHandOverWithNoThread) {
  char path[] = "/tmp/rs232c-display-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const int threads = thread_count();
  {
    pc::Display display(fd);
    display.attach();
    const std::string stream = pattern(kCapacity + 100);
    for (char c : stream.substr(0, 100)) ASSERT_TRUE(display.try_put(static_cast<uint8_t>(c)));
    display.flush();
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 100) << "written at the hand-over";
    display.write(stream.substr(100));  // more than the display holds: written as it fills
    display.flush();
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(stream.size()));
    EXPECT_EQ(thread_count(), threads);
    display.detach();
    std::string got(stream.size(), '\0');
    EXPECT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, stream);
  }
  close(fd);
  unlink(path);
}

struct RefusingHost {
  const char* name;
  const char* path;
  int flags;
  int error;
};

class DisplayRefusedTest : public ::testing::TestWithParam<RefusingHost> {};

TEST_P(DisplayRefusedTest, ARefusedWriteIsRecordedAndTheRestDropped) {
  const int fd = open(GetParam().path, GetParam().flags | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  pc::Display display(fd);
  display.write("before the machine\n");  // detached: at once
  EXPECT_EQ(display.error(), GetParam().error);
  display.attach();
  for (uint32_t i = 0; i < 2 * kCapacity; ++i) {
    while (!display.try_put('x')) display.await_room(-1);
  }
  display.detach();
  EXPECT_EQ(display.error(), GetParam().error);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Hosts, DisplayRefusedTest,
                         ::testing::Values(RefusingHost{"full", "/dev/full", O_WRONLY, ENOSPC},
                                           RefusingHost{"read_only", "/dev/null", O_RDONLY,
                                                        EBADF}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DisplayTest, ShiftJisConvertsAcrossFlushesAndALeadByteLeftAtTheEndIsReplaced) {
  SlowHost host;
  host.read_once([] { return true; });
  pc::Display display(host.writer());
  display.convert_sjis();
  display.attach();
  for (const char c : std::string("[\x81")) display.try_put(static_cast<uint8_t>(c));
  display.flush();
  display.drain();
  for (const char c : std::string("\x7A]\x81")) display.try_put(static_cast<uint8_t>(c));
  display.close();
  EXPECT_EQ(host.got(), "[\xE3\x80\x91]\xEF\xBF\xBD");
}

std::atomic<int> interrupts_taken{0};
void take_received_byte() {
  PcTest::current->port_in(kCom1);
  interrupts_taken.fetch_add(1);
  PcTest::current->port_out(kIbmPicCommand, kEoi);
}

// Standard output a small pipe that nobody reads until a receive interrupt has been taken: the
// program's write to the full display can only end if it takes interrupts while it waits.
TEST_F(PcTest, AWriteToAFullDisplayWaitsForTheHostWithInterruptsTaken) {
  std::fflush(stdout);
  SlowHost host;
  const int saved = dup(STDOUT_FILENO);
  dup2(host.writer(), STDOUT_FILENO);
  std::unique_ptr<pc::Console> console = pc::make_host_console();
  make_pc(600u * 1024u, 0x00, console.get());
  interrupts_taken = 0;
  program_uart(kCom1, 12, 0x03);
  machine->vector_set(0x0C, take_received_byte);
  out(kCom1 + 4, 0x0B);  // MCR: DTR, RTS, OUT2
  out(kIbmPicMask, in(kIbmPicMask) & ~0x10);
  const std::string stream = pattern(kCapacity + 1);
  for (uint32_t i = 0; i < kCapacity; ++i) machine->console_put_byte(stream[i]);
  host.read_once([] { return interrupts_taken.load() == 1; });
  wire->put('W');
  machine->console_put_byte(stream[kCapacity]);
  EXPECT_EQ(interrupts_taken.load(), 1);
  machine.reset();
  console.reset();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  const std::string got = host.got();
  EXPECT_TRUE(host.ready_when_read()) << "the write waited without taking the interrupt";
  EXPECT_EQ(got, stream);
}

}  // namespace
}  // namespace pc_test
