// The signal handlers of every program and the orderly end on the CPU thread. A handler may
// not touch stdio (it may have interrupted a printf that holds the stream's lock), so for the
// ending signals it only records the signal, arms a fallback timer and wakes the CPU thread;
// the flush happens on that thread, between two platform calls, where it holds no stdio lock.
#include "platform/host/exit_signals.h"

#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/host/terminal_restore.h"

namespace host {
namespace {

// Ended in order when end_signals_in_order() was called, else at once.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Every other catchable signal whose default action ends the process.
constexpr int kFatalSignals[] = {SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,
                                 SIGSEGV, SIGPIPE, SIGALRM,   SIGUSR1, SIGUSR2, SIGSTKFLT,
                                 SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,
                                 SIGSYS};

std::atomic<uint32_t> pending{0};
std::atomic<bool> in_order{false};
// The fallback of each ending signal: a one-shot timer that sends the same signal again.
timer_t fallback[3];
bool has_fallback[3] = {false, false, false};
std::once_flag install_once;
std::once_flag in_order_once;
std::once_flag wake_once;
std::atomic<int> wake_descriptor{-1};
void (*end_delivery)() = nullptr;

// The registered clean-ups, each taken by the first end that runs it: lock-free, so that a
// handler and exit() never run one twice.
std::atomic<void (*)()> clean_ups[kMaxCleanUps];

void run_clean_ups() {
  for (auto& slot : clean_ups) {
    void (*clean_up)() = slot.exchange(nullptr);
    if (clean_up != nullptr) clean_up();
  }
}

int ending_index(int signo) {
  for (int i = 0; i < 3; ++i) {
    if (kEndingSignals[i] == signo) return i;
  }
  return -1;
}

// The default action, taken as soon as the signal is unblocked: at once on a thread outside a
// handler, on the handler's return inside one. An action that does not end the process (none
// of ours) leaves the status at least naming the signal.
void take_default_action(int signo) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
  raise(signo);
}

void end_at_once(int signo) {
  run_clean_ups();
  restore_terminals();
  take_default_action(signo);
}

void wake_cpu_thread() {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&pending), FUTEX_WAKE_PRIVATE, INT_MAX,
          nullptr, nullptr, 0);
  if (const int fd = wake_descriptor.load(); fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
  }
}

void on_ending_signal(int signo) {
  const int saved_errno = errno;
  const int index = ending_index(signo);
  uint32_t none = 0;
  if (!in_order.load() || index < 0 || !has_fallback[index] ||
      !pending.compare_exchange_strong(none, static_cast<uint32_t>(signo))) {
    end_at_once(signo);  // no CPU thread to end in order, or the second signal, or the fallback
  } else {
    itimerspec bound{};
    bound.it_value.tv_sec = kOrderlyEndSeconds;
    timer_settime(fallback[index], 0, &bound, nullptr);
    wake_cpu_thread();
  }
  errno = saved_errno;
}

void on_fatal_signal(int signo) {
  const int saved_errno = errno;
  end_at_once(signo);
  errno = saved_errno;
}

// Stops here, inside the handler, with the default action; goes on when continued.
void on_stop(int signo) {
  const int saved_errno = errno;
  release_terminals_for_stop();
  struct sigaction mine {};
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(signo, &stop, &mine);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signo);
  sigaction(signo, &mine, nullptr);
  retake_terminals_after_stop();
  errno = saved_errno;
}

// Installs `handler` where the action is still the default.
void take_over(int signo, void (*handler)(int)) {
  struct sigaction current {};
  if (sigaction(signo, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
}

void install() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer makes a thread's signal record at the thread's first blocking call, and a
  // signal that lands while it makes it is lost (its handler makes a second record, which the
  // first then replaces). One empty poll makes this thread's record before a handler is in.
  poll(nullptr, 0, 0);
#endif
  for (int signo : kEndingSignals) take_over(signo, on_ending_signal);
  for (int signo : kFatalSignals) take_over(signo, on_fatal_signal);
  take_over(SIGTSTP, on_stop);
}

void end_at_exit_if_signalled() { end_if_signalled(); }

void start_in_order() {
  install_signal_handlers();
  for (int i = 0; i < 3; ++i) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = kEndingSignals[i];
    has_fallback[i] = timer_create(CLOCK_MONOTONIC, &event, &fallback[i]) == 0;
  }
  std::atexit(end_at_exit_if_signalled);
  in_order.store(true);
}

}  // namespace

void install_signal_handlers() { std::call_once(install_once, install); }

void end_signals_in_order() { std::call_once(in_order_once, start_in_order); }

void deliver_at_end(void (*deliver)()) { end_delivery = deliver; }

const std::atomic<uint32_t>& pending_end_signal() { return pending; }

int end_wake_descriptor() {
  std::call_once(wake_once, [] { wake_descriptor.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); });
  return wake_descriptor.load();
}

void end_in_order() {
  const int signo = static_cast<int>(pending.load());
  std::fflush(nullptr);
  if (end_delivery) end_delivery();
  run_clean_ups();
  restore_terminals();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  take_default_action(signo);
  _exit(128 + signo);
}

bool at_end(void (*clean_up)()) {
  static std::once_flag at_exit_once;
  install_signal_handlers();
  std::call_once(at_exit_once, [] { std::atexit(run_clean_ups); });
  for (auto& slot : clean_ups) {
    void (*none)() = nullptr;
    if (slot.compare_exchange_strong(none, clean_up)) return true;
  }
  return false;
}

}  // namespace host
