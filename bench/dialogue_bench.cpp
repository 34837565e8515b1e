// One whole search dialogue (GS 0, the N passes, E) with the built-in unit on its own thread:
// the latency a user of qsample1 waits for, with the program's printing sent to /dev/null.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/dialogue.h"
#include "platform/pc/pc.h"
#include "platform/testing/null_console.h"
#include "platform/line/lines.h"
#include "platform/machine.h"
#include "serial/serial.h"
#include "unitsim/sim_line.h"

namespace {

void BM_SearchDialogue(benchmark::State& state) {
  std::string error;
  pc::NullConsole console;
  pc::Config config;
  const line::LineKind own_kinds[] = {unitsim::sim_line_kind()};
  config.line = line::open_line("sim", &error, nullptr, own_kinds);
  config.console = &console;
  if (!config.line) {
    state.SkipWithError(error.c_str());
    return;
  }
  pc::Pc machine_under_test(std::move(config));
  platform::install_machine(&machine_under_test);
  FILE* saved = stdout;
  stdout = std::fopen("/dev/null", "w");
  if (rs_open(1, 7, 3, 0, 1, 0, 0) == 0) {
    for (auto _ : state) benchmark::DoNotOptimize(run_search());
    rs_close();
  } else {
    state.SkipWithError("rs_open failed");
  }
  std::fclose(stdout);
  stdout = saved;
  platform::install_machine(nullptr);
}
BENCHMARK(BM_SearchDialogue)->Unit(benchmark::kMicrosecond);

}  // namespace
