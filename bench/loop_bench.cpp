// Bytes through the driver on a loopback plug: queued with rs_putc, sent by the polled flush,
// received one interrupt per byte into the ring, taken with rs_getc. Per family.
#include <benchmark/benchmark.h>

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

}  // namespace
