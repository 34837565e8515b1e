// Reaction to a byte over a pty: the far end writes one byte into the pty and waits for it to
// come back, right after the last one or after a quiet gap (range 0, microseconds), when an
// idle machine has gone to sleep. Against the emulated PC, the driver's program polls its ring and echoes what
// arrives (the host line's reader, the inbox, the idle CPU's wake, the interrupt, the ring,
// the transmit); against a plain C loop blocked in read() on the same kind of pty; and both in
// one run, taking turns.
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
  void report(benchmark::State& state, const char* counter = "p50_us") {
    if (times_.empty()) return;
    std::nth_element(times_.begin(), times_.begin() + times_.size() / 2, times_.end());
    state.counters[counter] = times_[times_.size() / 2];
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

// The anchor: a thread blocked in read() on the pty's slave that writes back what it reads.
class BlockedReadEcho {
 public:
  BlockedReadEcho() {
    termios raw{};
    tcgetattr(pty_.slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(pty_.slave, TCSANOW, &raw);
    echo_ = std::thread([this] {
      uint8_t byte = 0;
      while (read(pty_.slave, &byte, 1) == 1 && byte != kStop) {
        if (write(pty_.slave, &byte, 1) != 1) return;
      }
    });
  }
  ~BlockedReadEcho() {
    const uint8_t stop = kStop;
    [[maybe_unused]] const ssize_t sent = write(pty_.master, &stop, 1);
    echo_.join();
  }
  int far_end() const { return pty_.master; }

 private:
  Pty pty_;
  std::thread echo_;
};

// The emulated PC: its CPU thread runs a program that polls the driver's ring and writes back
// what arrives, over the pty's slave as its host line.
class EmulatedEcho {
 public:
  EmulatedEcho() {
    cpu_ = std::thread([this] {
      pc::NullConsole console;
      pc::Config config;
      config.line = line::make_fd_line(dup(pty_.slave), "pty", true);
      config.console = &console;
      pc::Pc machine(std::move(config));
      platform::install_machine(&machine);
      if (rs_open(RS_MACHINE_IBMPC, 9, 3, 0, 1, 0, 0) == 0) {
        ready_.store(1);
        for (;;) {
          if (rs_rxcount() == 0) continue;
          const uint8_t byte = static_cast<uint8_t>(rs_getc());
          if (byte == kStop) break;
          rs_putc(byte);
          rs_flush();
        }
        rs_close();
      } else {
        ready_.store(-1);
      }
      platform::install_machine(nullptr);
    });
    while (ready_.load() == 0) std::this_thread::yield();
  }
  ~EmulatedEcho() {
    const uint8_t stop = kStop;
    if (ready_.load() > 0) {
      [[maybe_unused]] const ssize_t sent = write(pty_.master, &stop, 1);
    }
    cpu_.join();
  }
  bool ok() const { return ready_.load() > 0; }
  int far_end() const { return pty_.master; }

 private:
  Pty pty_;
  std::atomic<int> ready_{0};
  std::thread cpu_;
};

void BM_ReactionBlockedRead(benchmark::State& state) {
  BlockedReadEcho echo;
  RoundTrips trips;
  for (auto _ : state) {
    quiet_gap(state);
    if (!trips.run(echo.far_end())) state.SkipWithError("no echo");
  }
  trips.report(state);
}
BENCHMARK(BM_ReactionBlockedRead)->UseRealTime()->Arg(0)->ArgNames({"gap_us"});
BENCHMARK(BM_ReactionBlockedRead)->UseRealTime()->Arg(5000)->ArgNames({"gap_us"})->Iterations(200);

void BM_ReactionEmulatedPc(benchmark::State& state) {
  EmulatedEcho echo;
  if (!echo.ok()) {
    state.SkipWithError("rs_open failed");
    return;
  }
  RoundTrips trips;
  for (auto _ : state) {
    quiet_gap(state);
    if (!trips.run(echo.far_end())) state.SkipWithError("no echo");
  }
  trips.report(state);
}
BENCHMARK(BM_ReactionEmulatedPc)->UseRealTime()->Arg(0)->ArgNames({"gap_us"});
BENCHMARK(BM_ReactionEmulatedPc)->UseRealTime()->Arg(5000)->ArgNames({"gap_us"})->Iterations(200);

// Both echoes in one run, taking turns: after a gap (range 0, microseconds) one round trip
// each; back to back, kTurn round trips of one, then as many of the other. The host's state
// (its frequency, what else it runs) moves over seconds, so the two medians are taken under
// the same conditions: p50_us is the emulated PC's, p50_read_us the blocked read()'s.
void BM_ReactionSideBySide(benchmark::State& state) {
  constexpr int kTurn = 16;
  BlockedReadEcho anchor;
  EmulatedEcho emulated;
  if (!emulated.ok()) {
    state.SkipWithError("rs_open failed");
    return;
  }
  const int turn = state.range(0) == 0 ? kTurn : 1;
  RoundTrips anchor_trips;
  RoundTrips emulated_trips;
  for (auto _ : state) {
    for (int i = 0; i < turn; ++i) {
      quiet_gap(state);
      if (!anchor_trips.run(anchor.far_end())) state.SkipWithError("no echo");
    }
    for (int i = 0; i < turn; ++i) {
      quiet_gap(state);
      if (!emulated_trips.run(emulated.far_end())) state.SkipWithError("no echo");
    }
  }
  emulated_trips.report(state, "p50_us");
  anchor_trips.report(state, "p50_read_us");
}
BENCHMARK(BM_ReactionSideBySide)->UseRealTime()->Arg(0)->ArgNames({"gap_us"});
BENCHMARK(BM_ReactionSideBySide)->UseRealTime()->Arg(5000)->ArgNames({"gap_us"})->Iterations(200);

}  // namespace
