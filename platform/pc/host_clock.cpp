// The host clock (the steady clock, and the coarse one to tell cheaply that a deadline
// is still ahead) and the one wait the idle CPU sleeps in: futex_waitv on the machine's wake
// word, on the word of a signal that ends the program and, for a thread-less line, on the
// line's word (shared when another process writes it), with the deadline as an absolute
// CLOCK_MONOTONIC time; for a host line the CPU thread reads itself, a ppoll on the line's
// descriptor and the eventfds of the machine's signal and of the ending signals.
#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/host/exit_signals.h"
#include "platform/pc/host_clock.h"

namespace pc {
namespace {
constexpr uint64_t kUsPerSecond = 1000000;

uint64_t to_us(const timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * kUsPerSecond +
         static_cast<uint64_t>(time.tv_nsec) / 1000;
}
// The coarse clock's lag where the kernel gives no step.
constexpr uint64_t kCoarseLagFallbackUs = 20000;
}  // namespace

HostTime::HostTime() {
  timespec step{};
  rough_lag_us_ = clock_getres(CLOCK_MONOTONIC_COARSE, &step) == 0 && to_us(step) > 0
                      ? 2 * to_us(step)
                      : kCoarseLagFallbackUs;
  calendar_step_us_ = clock_getres(CLOCK_REALTIME_COARSE, &step) == 0 && to_us(step) > 0
                          ? to_us(step)
                          : kCoarseLagFallbackUs;
}

uint64_t HostTime::now_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return to_us(now);
}

uint64_t HostTime::rough_now_us() {
  timespec coarse{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) != 0) return now_us();
  return to_us(coarse);
}

// The calendar is the coarse wall clock (a memory read, as time() is), which turns up to a
// kernel tick after the exact second: the wait for the next second runs to where the coarse
// clock shows it, so the CPU woken there reads the new second.
uint32_t HostTime::calendar_seconds() {
  timespec coarse{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &coarse) != 0) coarse.tv_sec = ::time(nullptr);
  return static_cast<uint32_t>(coarse.tv_sec);
}

uint64_t HostTime::us_to_next_second() {
  timespec exact{};
  timespec coarse{};
  clock_gettime(CLOCK_REALTIME, &exact);
  if (clock_gettime(CLOCK_REALTIME_COARSE, &coarse) != 0) coarse = exact;
  if (coarse.tv_sec < exact.tv_sec) return calendar_step_us_;  // the coarse clock turns next
  return kUsPerSecond - static_cast<uint64_t>(exact.tv_nsec) / 1000 + calendar_step_us_;
}

// As an adaptive lock does, up to where the machine says, looking at memory only; the clock
// is read every few looks.
void HostTime::sleep_until(uint64_t deadline_us, const WakeSources& wake) {
  constexpr int kLooksPerClockRead = 32;
  const uint64_t look_until = std::min(wake.look_until_us, deadline_us);
  while (wake.look_until_us != 0 && now_us() < look_until) {
    for (int i = 0; i < kLooksPerClockRead; ++i) {
      if (wake.already_woken()) return;
      __builtin_ia32_pause();
    }
  }
  wait_for_wake(wake, deadline_us);
}

namespace {

void drain(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
}

// The wait in ppoll; the machine's signal is an eventfd, set to be written before the ticket
// was taken.
bool wait_on_descriptors(const WakeSources& wake, uint64_t deadline_us) {
  const int end_fd = host::end_wake_descriptor();
  if (wake.already_woken() || host::pending_end_signal().load() != 0) return true;
  pollfd fds[3] = {{wake.line_fd.fd, wake.line_fd.events, 0},
                   {wake.machine_fd, POLLIN, 0},
                   {end_fd, POLLIN, 0}};
  timespec bound{};
  timespec* timeout = nullptr;
  if (deadline_us != kNever) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t now_us = to_us(now);
    const uint64_t left = deadline_us > now_us ? deadline_us - now_us : 0;
    bound.tv_sec = static_cast<time_t>(left / kUsPerSecond);
    bound.tv_nsec = static_cast<long>((left % kUsPerSecond) * 1000);
    timeout = &bound;
  }
  const int ready = ppoll(fds, 3, timeout, nullptr);
  if (fds[0].revents != 0 && wake.line_fd.seen != nullptr) {
    wake.line_fd.seen->fetch_or(fds[0].revents);
  }
  if ((fds[1].revents & POLLIN) != 0) drain(wake.machine_fd);
  return ready != 0;
}

}  // namespace

bool wait_for_wake(const WakeSources& wake, uint64_t deadline_us) {
  if (wake.machine_fd >= 0) return wait_on_descriptors(wake, deadline_us);
  futex_waitv waiters[3]{};
  waiters[0].val = wake.ticket;
  waiters[0].uaddr = reinterpret_cast<uintptr_t>(&wake.machine->word());
  waiters[0].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
  waiters[1].val = 0;  // no signal waits for the end
  waiters[1].uaddr = reinterpret_cast<uintptr_t>(&host::pending_end_signal());
  waiters[1].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
  unsigned count = 2;
  if (wake.line_word.word != nullptr) {
    waiters[2].val = wake.line_word.seen;
    waiters[2].uaddr = reinterpret_cast<uintptr_t>(wake.line_word.word);
    waiters[2].flags = FUTEX_32 | (wake.line_word.shared ? 0 : FUTEX_PRIVATE_FLAG);
    count = 3;
  }
  timespec until{};
  timespec* bound = nullptr;
  if (deadline_us != kNever) {
    until.tv_sec = static_cast<time_t>(deadline_us / kUsPerSecond);
    until.tv_nsec = static_cast<long>((deadline_us % kUsPerSecond) * 1000);
    bound = &until;
  }
  const long woken = syscall(SYS_futex_waitv, waiters, count, 0, bound, CLOCK_MONOTONIC);
  return woken >= 0 || errno != ETIMEDOUT;
}

}  // namespace pc
