// A text trace to a FIFO whose reader goes away: the program says once that the trace stops
// and goes on (no SIGPIPE end), a script to its end and a file transfer to the received file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/files.h"
#include "tests/e2e/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kRsterm = RSTERM_PATH;
const std::string kRsxfer = RSXFER_PATH;

// Reads the first 100 bytes of the FIFO at `path`, as `head -c 100` would, and goes.
class ShortReader {
 public:
  explicit ShortReader(const std::string& path)
      : thread_([path] {
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return;
          char bytes[100];
          std::size_t got = 0;
          for (ssize_t n; got < sizeof bytes &&
                          (n = ::read(fd, bytes + got, sizeof bytes - got)) > 0;) {
            got += static_cast<std::size_t>(n);
          }
          ::close(fd);
        }) {}
  ~ShortReader() { thread_.join(); }

 private:
  std::thread thread_;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

std::string stop_note(const char* program, const std::string& fifo) {
  return std::string(program) + ": trace '" + fifo +
         "': cannot write: Broken pipe (the trace stops here)\n";
}

TEST(TraceToAFifo, AnRstermScriptGoesOnToItsEndWhenTheReaderGoes) {
  TempDir dir;
  const std::string fifo = dir / "tf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string script =
      dir.write("s.rst", "send \"GS 0\\r\"\nsleep 200\nsend \"GS 0\\r\"\nsleep 200\n"
                         "send \"GS 0\\r\"\nsleep 100\n");
  ShortReader reader(fifo);
  const Outcome o = run(kRsterm, {"--line", "sim", "--script", script}, {{"RS232C_TRACE", fifo}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(count(o.err, stop_note("rsterm", fifo)), 1u) << o.err;
}

TEST(TraceToAFifo, ARsxferSendGoesOnToTheEndOfTheFile) {
  TempDir dir;
  const std::string fifo = dir / "tf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string data;
  for (int i = 0; i < 4096; ++i) data += static_cast<char>(i * 7 % 251);
  const std::string source = dir.write("source.bin", data);
  const std::string target = dir / "target.bin";
  const std::string cable = "cable:" + dir / "cable";
  Child receiver(kRsxfer, {"recv", "-T10", target}, {{"RS232C_LINE", cable + ":B"}});
  // The receiver has opened the line once its temporary file is there.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      ready = ready || entry.path().filename().string().starts_with("target.bin.rsxfer-");
    }
    if (!ready) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(ready);
  ShortReader reader(fifo);
  const Outcome sent = run(kRsxfer, {"send", "-T10", source},
                           {{"RS232C_LINE", cable + ":A"}, {"RS232C_TRACE", fifo}});
  const Outcome received = receiver.finish();
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(count(sent.err, stop_note("rsxfer", fifo)), 1u) << sent.err;
  EXPECT_EQ(received.status, 0) << received.err;
  EXPECT_EQ(read_file(target), data);
}

}  // namespace
}  // namespace e2e
