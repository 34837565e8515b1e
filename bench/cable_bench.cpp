// The message link between two processes on a null-modem cable, each a station with an
// emulated PC of its own: message data throughput (2048-byte messages, sent here, received by
// a forked station) beside its floor, the same number of hand-offs between two processes on
// shared memory and nothing else, and the CPU two stations burn while both wait idle.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "link/link.h"
#include "platform/line/lines.h"
#include "platform/machine.h"
#include "platform/pc/pc.h"
#include "platform/testing/null_console.h"
#include "serial/serial.h"

namespace {

constexpr int16_t kReceiverStation = 1;
constexpr int16_t kSenderStation = 2;
constexpr uint64_t kIdleSeconds = 3;

std::string cable_path() { return "/tmp/rs232c_cable_bench." + std::to_string(getpid()); }

// One station on `end` of the cable at `path`: a machine of its own, the port open, the link on.
class Station {
 public:
  Station(const std::string& path, char end, int16_t machine, int16_t station) {
    std::string error;
    config_.line = line::open_line("cable:" + path + ":" + end, &error);
    ok_ = config_.line != nullptr;
    if (!ok_) return;
    config_.console = &console_;
    pc_ = std::make_unique<pc::Pc>(std::move(config_));
    platform::install_machine(pc_.get());
    ok_ = rs_open(machine, 9, 3, 0, 1, 0, 0) == 0;
    if (ok_) link_enable(station);
  }
  ~Station() {
    if (!pc_) return;
    link_disable();
    rs_close();
    platform::install_machine(nullptr);
  }
  bool ok() const { return ok_; }
  uint64_t sleeps() const { return pc_->sleeps(); }

 private:
  pc::NullConsole console_;
  pc::Config config_;
  std::unique_ptr<pc::Pc> pc_;
  bool ok_ = false;
};

// A forked station: receives and fetches messages until it is killed.
pid_t fork_receiver(const std::string& path, char end, int16_t machine) {
  const pid_t child = fork();
  if (child != 0) return child;
  Station station(path, end, machine, kReceiverStation);
  if (!station.ok()) _exit(1);
  static uint8_t header[LINK_HEADER_SIZE];
  static uint8_t data[LINK_MAX_DATA];
  for (;;) {
    uint16_t sender = 0;
    int16_t length = 0;
    if (link_recv_state() == LINK_RX_FULL) link_receive(header, data, &sender, &length);
  }
}

// Kills and reaps a forked station; false when it had ended on its own (it failed).
bool stop(pid_t child, rusage* usage = nullptr) {
  kill(child, SIGKILL);
  int status = 0;
  rusage ignored{};
  wait4(child, &status, 0, usage ? usage : &ignored);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Sends one 2048-byte message to the receiver until it is acknowledged, at most `tries` times;
// the tries it took, or -1.
int send_until_taken(const uint8_t* header, const uint8_t* data, int tries) {
  for (int n = 1; n <= tries; ++n) {
    link_send(kReceiverStation, LINK_MAX_DATA, header, data);
    int16_t sent = link_send_state();
    while (sent == LINK_TX_WAITING) sent = link_send_state();
    if (sent == LINK_TX_DONE) return n;
    if (sent != LINK_TX_REFUSED) return -1;
  }
  return -1;
}

// Sender and receiver of the same family (range 0: 1 PC-9801, 2 IBM type), or the receiver of
// the other family (range 1 = 1).
void BM_CableMessageThroughput(benchmark::State& state) {
  const auto machine = static_cast<int16_t>(state.range(0));
  const auto receiver_machine = static_cast<int16_t>(state.range(1) ? 3 - machine : machine);
  const std::string path = cable_path();
  const pid_t receiver = fork_receiver(path, 'B', receiver_machine);
  {
    Station sender(path, 'A', machine, kSenderStation);
    if (!sender.ok()) {
      state.SkipWithError("no station on the cable");
    } else {
      std::array<uint8_t, LINK_HEADER_SIZE> header{};
      std::array<uint8_t, LINK_MAX_DATA> data{};
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
      // The first message waits until the receiver is up. A message is sent again when it is
      // refused: the receiver had not fetched the one before yet.
      if (send_until_taken(header.data(), data.data(), 1000) < 0) {
        state.SkipWithError("the receiver never took a message");
      }
      int64_t refused = 0;
      for (auto _ : state) {
        const int tries = send_until_taken(header.data(), data.data(), 100);
        if (tries < 0) {
          state.SkipWithError("a message failed or was refused again and again");
          break;
        }
        refused += tries - 1;
      }
      state.counters["refused"] = static_cast<double>(refused);
      state.counters["sleeps"] = static_cast<double>(sender.sleeps());
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * LINK_MAX_DATA);
    }
  }
  stop(receiver);
  unlink(path.c_str());
}
BENCHMARK(BM_CableMessageThroughput)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->ArgNames({"machine", "mixed"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The line-mode hand-offs of one 2048-byte message: each is one station's change of its
// outputs seen by the other, which answers with a change of its own.
constexpr uint32_t kHandOffsPerMessage = 43660;

// The floor under the message throughput: two processes passing a counter back and forth in
// shared memory, kHandOffsPerMessage passes a message, each on its own cache line as the
// cable's ends are. It moves with where the host puts the two processes, as the link does.
void BM_CableHandOffFloor(benchmark::State& state) {
  struct alignas(64) Word {
    std::atomic<uint32_t> value;
  };
  void* memory = mmap(nullptr, 2 * sizeof(Word), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    state.SkipWithError("no shared memory");
    return;
  }
  auto* words = new (memory) Word[2]{};
  const pid_t child = fork();
  if (child == 0) {
    for (uint32_t seen = 0;;) {
      const uint32_t now = words[0].value.load(std::memory_order_acquire);
      if (now != seen) words[1].value.store(seen = now, std::memory_order_seq_cst);
    }
  }
  uint32_t count = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kHandOffsPerMessage / 2; ++i) {
      words[0].value.store(++count, std::memory_order_seq_cst);
      while (words[1].value.load(std::memory_order_acquire) != count) {
      }
    }
  }
  stop(child);
  munmap(memory, 2 * sizeof(Word));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * LINK_MAX_DATA);
}
BENCHMARK(BM_CableHandOffFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A forked station that waits for a message, as `rslink recv` does: the state polled, the
// calendar clock read for its time-out.
pid_t fork_idle_station(const std::string& path, char end, int16_t station) {
  const pid_t child = fork();
  if (child != 0) return child;
  Station idle(path, end, 1, station);
  if (!idle.ok()) _exit(1);
  for (;;) {
    if (link_recv_state() == LINK_RX_FULL) _exit(2);
    benchmark::DoNotOptimize(clock_seconds());
  }
}

// Both stations idle for kIdleSeconds; the counters are the CPU each burned, in percent of a
// core.
void BM_CableIdleStationsCpu(benchmark::State& state) {
  for (auto _ : state) {
    const std::string path = cable_path();
    const pid_t a = fork_idle_station(path, 'A', 1);
    const pid_t b = fork_idle_station(path, 'B', 2);
    const timespec pause{static_cast<time_t>(kIdleSeconds), 0};
    nanosleep(&pause, nullptr);
    rusage usage_a{};
    rusage usage_b{};
    const bool ran = stop(a, &usage_a) && stop(b, &usage_b);
    unlink(path.c_str());
    if (!ran) state.SkipWithError("a station did not start or ended");
    state.counters["cpu_pct_a"] = 100.0 * cpu_seconds(usage_a) / kIdleSeconds;
    state.counters["cpu_pct_b"] = 100.0 * cpu_seconds(usage_b) / kIdleSeconds;
  }
}
BENCHMARK(BM_CableIdleStationsCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
