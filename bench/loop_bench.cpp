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

void BM_LoopRoundTrip(benchmark::State& state) {
  const auto machine = static_cast<int16_t>(state.range(0));
  pc::NullConsole console;
  pc::Config config;
  config.line = line::make_loop_line();
  config.console = &console;
  pc::Pc machine_under_test(std::move(config));
  platform::install_machine(&machine_under_test);
  if (rs_open(machine, 9, 3, 0, 1, 0, 0) != 0) {
    state.SkipWithError("rs_open failed");
    platform::install_machine(nullptr);
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i) rs_putc(static_cast<uint8_t>(i));
    rs_flush();
    while (rs_rxcount() < kBlock) cpu_idle();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(rs_getc());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  rs_close();
  platform::install_machine(nullptr);
}
BENCHMARK(BM_LoopRoundTrip)->Arg(1)->Arg(2)->ArgNames({"machine"});

void BM_PtyReceive(benchmark::State& state) {
  const auto machine = static_cast<int16_t>(state.range(0));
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
  pc::NullConsole console;
  pc::Config config;
  config.line = line::make_fd_line(slave, "pty", true);
  config.console = &console;
  pc::Pc machine_under_test(std::move(config));
  platform::install_machine(&machine_under_test);
  if (rs_open(machine, 9, 3, 0, 1, 0, 0) != 0) {
    state.SkipWithError("rs_open failed");
    platform::install_machine(nullptr);
    close(master);
    return;
  }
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
  rs_close();
  platform::install_machine(nullptr);
  close(master);
}
BENCHMARK(BM_PtyReceive)->Arg(1)->Arg(2)->ArgNames({"machine"});

}  // namespace
