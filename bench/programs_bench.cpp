// The programs as whole processes, timed from outside with the kernel's accounting of the
// child: a qsample1 run against the built-in unit beside /bin/true (wall and CPU), and the
// idle cost of a 10-second wait on a silent line, of qsample1 and of rsterm with nothing to do.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Usage {
  double wall_s = 0;
  double cpu_s = 0;
};

// Runs `argv` with `env` added, standard input from /dev/null (or a pipe held open with
// nothing in it when `quiet_input`), output to /dev/null; killed after `limit_s` when not 0.
Usage run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          double limit_s, bool quiet_input = false) {
  int input[2] = {-1, -1};
  if (quiet_input && pipe(input) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    for (const std::string& each : env) putenv(const_cast<char*>(each.c_str()));
    if (quiet_input) {
      dup2(input[0], STDIN_FILENO);
    } else {
      freopen("/dev/null", "r", stdin);
    }
    freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (const std::string& each : argv) args.push_back(const_cast<char*>(each.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (quiet_input) close(input[0]);
  if (limit_s > 0) {
    usleep(static_cast<useconds_t>(limit_s * 1e6));
    kill(child, SIGTERM);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  if (quiet_input) close(input[1]);
  const auto wall = std::chrono::steady_clock::now() - start;
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {std::chrono::duration<double>(wall).count(),
          seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

void BM_Qsample1WholeRun(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    const Usage used = run({QSAMPLE1_PATH}, {}, 0);
    state.SetIterationTime(used.wall_s);
    cpu += used.cpu_s;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Qsample1WholeRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_BinTrue(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    const Usage used = run({"/bin/true"}, {}, 0);
    state.SetIterationTime(used.wall_s);
    cpu += used.cpu_s;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BinTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

constexpr double kIdleSeconds = 10;

// Per cent of one core over a 10-second wait on a line that falls silent.
void BM_Qsample1SilentWait(benchmark::State& state) {
  for (auto _ : state) {
    const Usage used = run({QSAMPLE1_PATH}, {"RS232C_LINE=sim:silent-after=GS 0"}, kIdleSeconds);
    state.SetIterationTime(used.wall_s);
    state.counters["core_percent"] = used.cpu_s / used.wall_s * 100;
  }
}
BENCHMARK(BM_Qsample1SilentWait)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_RstermNothingToDo(benchmark::State& state) {
  for (auto _ : state) {
    const Usage used = run({RSTERM_PATH}, {"RS232C_LINE=sim"}, kIdleSeconds, true);
    state.SetIterationTime(used.wall_s);
    state.counters["core_percent"] = used.cpu_s / used.wall_s * 100;
  }
}
BENCHMARK(BM_RstermNothingToDo)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
