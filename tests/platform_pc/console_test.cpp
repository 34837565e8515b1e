// The host console on pipes: keys from standard input without blocking, end of input as no
// key, and direct output kept in order with formatted output. Also the default machine's
// failure when the environment names a line that cannot be opened.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/pc/default_machine.h"
#include "platform/pc/pc.h"
#include "platform/settings.h"

namespace pc_test {
namespace {

// Puts a pipe in place of descriptor `fd` for the life of the object.
class PipedDescriptor {
 public:
  explicit PipedDescriptor(int fd) : fd_(fd), saved_(dup(fd)) {
    EXPECT_EQ(pipe(ends_), 0);
    dup2(fd == STDIN_FILENO ? ends_[0] : ends_[1], fd);
  }
  ~PipedDescriptor() {
    dup2(saved_, fd_);
    close(saved_);
    close(ends_[0]);
    if (ends_[1] >= 0) close(ends_[1]);
  }
  void write_and_close(const std::string& bytes) {
    EXPECT_EQ(write(ends_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(ends_[1]);
    ends_[1] = -1;
  }
  // Bytes written so far and not yet read.
  size_t available() {
    int queued = 0;
    return ioctl(ends_[0], FIONREAD, &queued) == 0 ? static_cast<size_t>(queued) : 0;
  }
  std::string read_after_restore() {
    dup2(saved_, fd_);
    close(ends_[1]);
    ends_[1] = -1;
    std::string bytes;
    char buffer[256];
    ssize_t n;
    while ((n = read(ends_[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
    return bytes;
  }

 private:
  int fd_;
  int saved_;
  int ends_[2] = {-1, -1};
};

// A key, and the end of input, is seen once the console's watcher has seen standard input
// turn readable: a moment after it comes, as the program's next polls find it.
template <typename Seen>
bool soon(Seen seen) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!seen()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

TEST(HostConsoleTest, KeysComeFromStandardInputAndEndOfInputIsNoKey) {
  PipedDescriptor input(STDIN_FILENO);
  auto console = pc::make_host_console();
  EXPECT_FALSE(console->key_ready());  // nothing typed yet, and no blocking
  EXPECT_FALSE(console->input_ended());
  input.write_and_close("a\xFF");
  console->raw_begin();  // not a terminal: nothing to change
  EXPECT_FALSE(console->input_ended()) << "keys still to read";
  EXPECT_TRUE(soon([&] { return console->key_ready(); }));
  EXPECT_EQ(console->read_key(), 'a');
  EXPECT_EQ(console->read_key(), 0xFF);
  EXPECT_FALSE(console->key_ready());
  EXPECT_TRUE(soon([&] { return console->input_ended(); }));
  EXPECT_FALSE(console->key_ready());
  console->raw_end();
}

// The screen is a display: nothing goes to the host byte by byte, and what the program
// printed with stdio and by direct output reaches it in order when the program waits, and
// all of it when the console ends.
TEST(HostConsoleTest, DirectOutputKeepsOrderWithFormattedOutputInOneDisplay) {
  std::fflush(stdout);
  PipedDescriptor output(STDOUT_FILENO);
  auto console = pc::make_host_console();
  std::printf("\x81\x79x");
  console->put_byte(0x81);
  console->put_byte(0x7A);
  std::printf("z\n");
  std::fflush(stdout);
  EXPECT_EQ(output.available(), 0u) << "written before the program waited";
  console->flush();
  console->put_byte('!');
  console.reset();
  EXPECT_EQ(output.read_after_restore(), "\x81\x79x\x81\x7Az\n!");  // a pipe gets exact bytes
}

TEST(DefaultMachineTest, UnopenableLineEndsTheProgramNamingTheSetting) {
  EXPECT_EXIT(
      {
        setenv("RS232C_LINE", "/nonexistent/ttyUSB9", 1);
        platform::default_machine();
      },
      ::testing::ExitedWithCode(1), "tests_platform_pc: .*/nonexistent/ttyUSB9");
}

TEST(DefaultMachineTest, EnvironmentWiresTheNamedLine) {
  setenv("RS232C_LINE", "loop", 1);
  unsetenv("RS232C_TRACE");
  std::string error;
  std::unique_ptr<pc::Pc> machine = pc::make_pc(platform_settings_resolved(), &error);
  unsetenv("RS232C_LINE");
  ASSERT_NE(machine, nullptr) << error;
  EXPECT_EQ(machine->line().name(), "loop");
}

TEST(DefaultMachineTest, ConsoleSettingThatIsNoneIsRefusedNamingIt) {
  setenv("RS232C_LINE", "loop", 1);
  setenv("RS232C_CONSOLE", "utf8", 1);
  std::string error;
  std::unique_ptr<pc::Pc> machine = pc::make_pc(platform_settings_resolved(), &error);
  unsetenv("RS232C_CONSOLE");
  unsetenv("RS232C_LINE");
  EXPECT_EQ(machine, nullptr);
  EXPECT_EQ(error, "RS232C_CONSOLE 'utf8': expected sjis or bytes");
}

TEST(DefaultMachineTest, SettingsGivenBeforeTheEnvironment) {
  setenv("RS232C_LINE", "/nonexistent/ttyUSB9", 1);
  setenv("RS232C_CONSOLE", "utf8", 1);
  platform_settings()->line = "loop";
  platform_settings()->console = "bytes";
  const PlatformSettings settings = platform_settings_resolved();
  *platform_settings() = PlatformSettings{};
  unsetenv("RS232C_CONSOLE");
  EXPECT_STREQ(platform_settings_resolved().line, "/nonexistent/ttyUSB9");
  unsetenv("RS232C_LINE");
  EXPECT_EQ(platform_settings_resolved().line, nullptr);
  std::string error;
  std::unique_ptr<pc::Pc> machine = pc::make_pc(settings, &error);
  ASSERT_NE(machine, nullptr) << error;
  EXPECT_EQ(machine->line().name(), "loop");
  const PlatformSettings scale{"loop", nullptr, "1001", nullptr};
  EXPECT_EQ(pc::make_pc(scale, &error), nullptr);
  EXPECT_EQ(error, "RS232C_CLOCK_SCALE '1001': expected a whole number from 1 to 1000");
}

}  // namespace
}  // namespace pc_test
