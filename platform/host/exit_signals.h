// How a program ends on a signal: host terminals put back (terminal_restore) on every catchable
// fatal signal and around a stop, and SIGINT, SIGTERM and SIGHUP ended in order by the CPU
// thread, so that what the program printed still reaches its standard output.
#pragma once

#include <atomic>
#include <cstdint>

namespace host {

// Installs the handlers, once, for each signal whose action is still the default: one that was
// ignored at start (SIGHUP under nohup) stays ignored, and a handler of the program's own (or
// of a sanitizer) stays. The handlers make async-signal-safe calls only.
//  - SIGINT, SIGTERM, SIGHUP: the terminals are restored and the signal's default action ends
//    the process, at once, or in order once end_signals_in_order() was called.
//  - every other signal whose default ends the process (SIGQUIT, SIGABRT, SIGSEGV, SIGPIPE,
//    SIGALRM, SIGUSR1, SIGXCPU and the like): the terminals are restored, then the default
//    action ends the process, so its status names the signal.
//  - SIGTSTP: the terminals are restored before the stop and set back as they were (raw) when
//    the process is continued.
void install_signal_handlers();

// For a process with a CPU thread that calls end_if_signalled() often (the emulated PC does at
// each platform call, unitsim's pumps at each pass): from now on SIGINT, SIGTERM and SIGHUP
// are only recorded by the handler, which wakes the CPU thread; that thread then flushes
// every stdio stream, restores the terminals and ends the process by the signal's default
// action. Bounded: when this has not happened within kOrderlyEndSeconds (the CPU thread
// blocks outside the machine, or standard output cannot take its bytes), or on a second such
// signal, the handler ends the process itself, terminals restored but stdio unflushed. A
// signal that comes while the program is ending normally ends it in order at exit. Installs
// the handlers first.
void end_signals_in_order();
inline constexpr int kOrderlyEndSeconds = 2;

// The signal waiting for the orderly end, 0 while none does. The CPU thread's sleep also
// waits on this word (a futex, process-private), which the handler wakes.
const std::atomic<uint32_t>& pending_end_signal();
// The same for a sleep in ppoll: an eventfd (owned here, made at the first call) that becomes
// readable, and stays so, once a signal waits for the orderly end. -1 when none can be made.
int end_wake_descriptor();

// What the orderly end delivers after stdio's streams (the emulated PC's display). Set once,
// at program start.
void deliver_at_end(void (*deliver)());

// The orderly end: flush, restore, the default action of the pending signal. Does not return.
[[noreturn]] void end_in_order();

// Registers `clean_up` to run once when the process ends: at exit(), and on every catchable
// signal that ends it (in order or at once, fatal ones included), before the terminals are
// restored. It may run inside a signal handler, so it makes async-signal-safe calls only. At
// most kMaxCleanUps are held; false when full. Installs the signal handlers.
bool at_end(void (*clean_up)());
inline constexpr int kMaxCleanUps = 4;

// The CPU thread's check: ends the process in order when a signal waits; otherwise returns at
// once (one relaxed load).
inline void end_if_signalled() {
  if (pending_end_signal().load(std::memory_order_relaxed) != 0) end_in_order();
}

}  // namespace host
