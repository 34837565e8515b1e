// Bytes through the driver on a loopback plug: queued with rs_putc, sent by the polled flush,
// received one interrupt per byte into the ring, taken with rs_getc. And bytes received from a
// pty as a terminal program takes them (rs_rxcount, then rs_getc, idling while it is 0): the
// host line's read, the hand-over and the receive interrupt of a burst. Per family.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <memory>

#include "platform/pc/pc.h"
#include "platform/testing/null_console.h"
#include "platform/line/lines.h"
#include "platform/machine.h"
#include "serial/serial.h"

namespace {

constexpr int kBlock = 1024;  // well inside a 16380-byte ring

// The emulated PC on `line`, installed, with the driver's port open for `family`; all of it
// undone at the end of the benchmark.
class OpenPort {
 public:
  OpenPort(std::unique_ptr<line::Line> line, int16_t family) {
    pc::Config config;
    config.line = std::move(line);
    config.console = &console_;
    machine_ = std::make_unique<pc::Pc>(std::move(config));
    platform::install_machine(machine_.get());
    open_ = rs_open(family, 9, 3, 0, 1, 0, 0) == 0;
  }
  ~OpenPort() {
    if (open_) rs_close();
    platform::install_machine(nullptr);
  }
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;
  bool open() const { return open_; }

 private:
  pc::NullConsole console_;
  std::unique_ptr<pc::Pc> machine_;
  bool open_ = false;
};

void BM_LoopRoundTrip(benchmark::State& state) {
  OpenPort port(line::make_loop_line(), static_cast<int16_t>(state.range(0)));
  if (!port.open()) {
    state.SkipWithError("rs_open failed");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i) rs_putc(static_cast<uint8_t>(i));
    rs_flush();
    while (rs_rxcount() < kBlock) cpu_idle();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(rs_getc());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_LoopRoundTrip)->Arg(1)->Arg(2)->ArgNames({"machine"});

void BM_PtyReceive(benchmark::State& state) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("no pty");
    return;
  }
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  {
    OpenPort port(line::make_fd_line(slave, "pty", true), static_cast<int16_t>(state.range(0)));
    if (!port.open()) {
      state.SkipWithError("rs_open failed");
    } else {
      uint8_t burst[kBlock];
      for (int i = 0; i < kBlock; ++i) burst[i] = static_cast<uint8_t>(i * 7);
      for (auto _ : state) {
        if (write(master, burst, kBlock) != kBlock) {
          state.SkipWithError("pty write failed");
          break;
        }
        for (int got = 0; got < kBlock;) {
          if (rs_rxcount() == 0) {
            cpu_idle();
            continue;
          }
          benchmark::DoNotOptimize(rs_getc());
          ++got;
        }
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
    }
  }
  close(master);
}
BENCHMARK(BM_PtyReceive)->Arg(1)->Arg(2)->ArgNames({"machine"});

}  // namespace
