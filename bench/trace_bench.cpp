// The cost of the line trace: the loopback round trip of loop_bench.cpp with no trace and with
// a trace of each form (text, pcapng, VCD) written to a scratch file.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/line/lines.h"
#include "platform/line/trace_line.h"
#include "platform/machine.h"
#include "platform/pc/pc.h"
#include "platform/testing/null_console.h"
#include "serial/serial.h"

namespace {

constexpr int kBlock = 1024;
// The benchmark argument indexes this table, so its length and the DenseRange bounds at the
// registration must change together.
constexpr const char* kForms[] = {"", "text:", "pcapng:", "vcd:"};

void BM_LoopRoundTripTraced(benchmark::State& state) {
  char path[] = "/tmp/trace-bench-XXXXXX";
  const int scratch = mkstemp(path);
  if (scratch < 0) {
    state.SkipWithError("no scratch file");
    return;
  }
  // mkstemp serves only to reserve a unique name; the trace opens the file again by its path.
  close(scratch);
  pc::NullConsole console;
  pc::Config config;
  config.line = line::make_loop_line();
  const std::string form = kForms[state.range(0)];
  if (!form.empty()) {
    std::string error;
    config.line = line::make_trace_line(std::move(config.line),
                                        line::open_trace_file(form + path, &error));
  }
  config.console = &console;
  {
    // The inner block destroys the machine before the scratch file is unlinked, while the console
    // it points to still exists.
    pc::Pc machine(std::move(config));
    platform::install_machine(&machine);
    if (rs_open(1, 9, 3, 0, 1, 0, 0) != 0) {
      state.SkipWithError("rs_open failed");
    } else {
      for (auto _ : state) {
        // The cast wraps at 256, so a block carries the values 0 to 255 four times.
        for (int i = 0; i < kBlock; ++i) rs_putc(static_cast<uint8_t>(i));
        rs_flush();
        while (rs_rxcount() < kBlock) cpu_idle();
        // The wait above saw the whole block arrive, so these reads need no check for an empty
        // ring.
        for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(rs_getc());
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
      rs_close();
    }
    // Also reached when rs_open fails; the pointer must be withdrawn before the machine goes out
    // of scope.
    platform::install_machine(nullptr);
  }
  unlink(path);
}
BENCHMARK(BM_LoopRoundTripTraced)->DenseRange(0, 3)->ArgNames({"form"});

}  // namespace
