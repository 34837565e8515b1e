// Reaction to a byte over a pty: the far end writes one byte into the pty and waits for it to
// come back, right after the last one or after a quiet gap (range 0, microseconds), when an
// idle machine has gone to sleep. Against the emulated PC, the driver's program polls its ring and echoes what
// arrives (the host line's reader, the inbox, the idle CPU's wake, the interrupt, the ring,
// the transmit); against a plain C loop blocked in read() on the same kind of pty.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/line/lines.h"
#include "platform/machine.h"
#include "platform/pc/pc.h"
#include "platform/testing/null_console.h"
#include "serial/serial.h"

namespace {

constexpr uint8_t kStop = 0xFF;

struct Pty {
  Pty() { openpty(&master, &slave, nullptr, nullptr, nullptr); }
  ~Pty() {
    close(master);
    if (slave >= 0) close(slave);
  }
  int master = -1;
  int slave = -1;
};

bool round_trip(int fd, uint8_t byte) {
  uint8_t back = 0;
  return write(fd, &byte, 1) == 1 && read(fd, &back, 1) == 1 && back == byte;
}

// Times each round trip; the median goes out as the counter p50_us.
class RoundTrips {
 public:
  bool run(int fd) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = round_trip(fd, 'x');
    times_.push_back(std::chrono::duration<double, std::micro>(
                         std::chrono::steady_clock::now() - start)
                         .count());
    return ok;
  }
  void report(benchmark::State& state) {
    if (times_.empty()) return;
    std::nth_element(times_.begin(), times_.begin() + times_.size() / 2, times_.end());
    state.counters["p50_us"] = times_[times_.size() / 2];
  }

 private:
  std::vector<double> times_;
};

void quiet_gap(benchmark::State& state) {
  if (state.range(0) == 0) return;
  state.PauseTiming();
  std::this_thread::sleep_for(std::chrono::microseconds(state.range(0)));
  state.ResumeTiming();
}

void BM_ReactionBlockedRead(benchmark::State& state) {
  Pty pty;
  termios raw{};
  tcgetattr(pty.slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(pty.slave, TCSANOW, &raw);
  std::thread echo([&] {
    uint8_t byte = 0;
    while (read(pty.slave, &byte, 1) == 1 && byte != kStop) {
      if (write(pty.slave, &byte, 1) != 1) return;
    }
  });
  RoundTrips trips;
  for (auto _ : state) {
    quiet_gap(state);
    if (!trips.run(pty.master)) state.SkipWithError("no echo");
  }
  trips.report(state);
  const uint8_t stop = kStop;
  if (write(pty.master, &stop, 1) != 1) state.SkipWithError("cannot stop");
  echo.join();
}
BENCHMARK(BM_ReactionBlockedRead)->UseRealTime()->Arg(0)->ArgNames({"gap_us"});
BENCHMARK(BM_ReactionBlockedRead)->UseRealTime()->Arg(5000)->ArgNames({"gap_us"})->Iterations(200);

void BM_ReactionEmulatedPc(benchmark::State& state) {
  Pty pty;
  std::atomic<bool> ready{false};
  std::thread cpu([&] {
    pc::NullConsole console;
    pc::Config config;
    config.line = line::make_fd_line(dup(pty.slave), "pty", true);
    config.console = &console;
    pc::Pc machine(std::move(config));
    platform::install_machine(&machine);
    if (rs_open(RS_MACHINE_IBMPC, 9, 3, 0, 1, 0, 0) == 0) {
      ready.store(true);
      for (;;) {
        if (rs_rxcount() == 0) continue;
        const uint8_t byte = static_cast<uint8_t>(rs_getc());
        if (byte == kStop) break;
        rs_putc(byte);
        rs_flush();
      }
      rs_close();
    }
    platform::install_machine(nullptr);
  });
  while (!ready.load()) std::this_thread::yield();
  RoundTrips trips;
  for (auto _ : state) {
    quiet_gap(state);
    if (!trips.run(pty.master)) state.SkipWithError("no echo");
  }
  trips.report(state);
  const uint8_t stop = kStop;
  if (write(pty.master, &stop, 1) != 1) state.SkipWithError("cannot stop");
  cpu.join();
}
BENCHMARK(BM_ReactionEmulatedPc)->UseRealTime()->Arg(0)->ArgNames({"gap_us"});
BENCHMARK(BM_ReactionEmulatedPc)->UseRealTime()->Arg(5000)->ArgNames({"gap_us"})->Iterations(200);

}  // namespace
