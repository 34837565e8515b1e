// The command runs in a process group of its own, its standard input and output one end of a
// socket pair (written with MSG_NOSIGNAL, so a command that ends early costs no SIGPIPE). The
// loop moves bytes both ways; when nothing moves it waits on the interval timer, the line and
// the keyboard, since the command's output wakes no emulated machine.
#include "tools/rsterm_exec.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include "platform/host/fd.h"
#include "platform/platform.h"
#include "serial/serial.h"

extern char** environ;

namespace rsterm {
namespace {

// Bytes from the line held for a command that does not read them yet, before the line is
// left to hold them (its ring, then the far end's flow control).
constexpr size_t kToCommandLimit = 65536;
// The most bytes taken from the command at once.
constexpr size_t kFromCommandBlock = 4096;
// The wait when nothing moved: one interval timer unit (10 ms; a tick on the IBM type).
constexpr uint16_t kIdleUnits = 1;
constexpr int kShellStatusOfSignal = 128;

pid_t spawn(const std::string& command, int stdio, std::string* why) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, stdio, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdio, STDOUT_FILENO);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, "/bin/sh", &actions, &attributes,
                                const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    *why = std::strerror(error);
    return -1;
  }
  return pid;
}

CommandEnd end_of(int wait_status, bool stopped_by_key) {
  if (WIFEXITED(wait_status)) {
    const int status = WEXITSTATUS(wait_status);
    return {status, "exited with status " + std::to_string(status)};
  }
  const int signal = WTERMSIG(wait_status);
  return {kShellStatusOfSignal + signal,
          "ended by signal " + std::to_string(signal) + (stopped_by_key ? " (stopped)" : "")};
}

}  // namespace

CommandEnd run_on_line(const std::string& command, uint8_t prefix, bool keys_typed,
                       size_t step) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return {1, "cannot run: " + std::string(std::strerror(errno))};
  }
  host::UniqueFd ours(pair[0]);
  host::UniqueFd theirs(pair[1]);
  std::string why;
  const pid_t pid = spawn(command, theirs.get(), &why);
  if (pid < 0) return {1, "cannot run: " + why};
  theirs.reset();
  fcntl(ours.get(), F_SETFL, fcntl(ours.get(), F_GETFL) | O_NONBLOCK);

  std::deque<uint8_t> to_command;
  bool output_open = true;  // the command's output has not reached its end
  bool stopped_by_key = false;
  bool prefix_typed = false;
  int wait_status = 0;
  bool ended = false;
  bool timing = false;  // an idle interval runs
  uint8_t block[kFromCommandBlock];
  while (!ended || output_open) {
    bool moved = false;
    while (to_command.size() < kToCommandLimit && rs_rxcount() != 0) {
      to_command.push_back(static_cast<uint8_t>(rs_getc()));
      moved = true;
    }
    while (!to_command.empty()) {
      size_t n = 0;
      for (; n < to_command.size() && n < sizeof block; ++n) block[n] = to_command[n];
      const ssize_t sent = send(ours.get(), block, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent <= 0) {
        // A command that no longer reads: what it was given is dropped.
        if (sent < 0 && errno != EAGAIN && errno != EINTR) to_command.clear();
        break;
      }
      to_command.erase(to_command.begin(), to_command.begin() + sent);
      moved = true;
    }
    if (output_open && ring_count(&rs_port.tx) == 0) {
      size_t most = rs_port.tx.size > 1 ? rs_port.tx.size - 1u : 0u;
      if (most > step) most = step;
      if (most > sizeof block) most = sizeof block;
      const ssize_t got = read(ours.get(), block, most);
      if (got > 0) {
        for (ssize_t i = 0; i < got; ++i) rs_putc(block[i]);
        moved = true;
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        output_open = false;
      }
    }
    if (ring_count(&rs_port.tx) != 0) rs_flush();
    if (keys_typed && console_key_ready() != 0) {
      const uint8_t key = console_read_key();
      if (prefix_typed && (key == 'q' || key == 'Q')) {
        if (!ended) kill(-pid, SIGTERM);
        stopped_by_key = true;
        // What else holds the command's output open is left to it.
        if (ended) break;
      }
      prefix_typed = key == prefix && !prefix_typed;
      moved = true;
    }
    if (!ended && waitpid(pid, &wait_status, WNOHANG) == pid) {
      ended = true;
      moved = true;
    }
    if (ended && to_command.empty() && !output_open) break;
    if (!moved) {
      // An interval is started only once the one before has run out: when the line or a key
      // ends the wait first, the next wait takes the same interval (neither a restart nor a
      // cancel of a running one leaves the PC-9801's timer sure to run out).
      if (!timing) rs_timer_start(kIdleUnits);
      timing = true;
      while (rs_rxcount() == 0 && (!keys_typed || console_key_ready() == 0)) {
        if (rs_timer_expired() != 0) {
          timing = false;
          break;
        }
      }
    }
  }
  // An interval still running ends unseen; the next start takes the timer afresh.
  if (timing) {
    while (rs_timer_expired() == 0) rs_rxcount();
  }
  if (!ended) waitpid(pid, &wait_status, 0);
  return end_of(wait_status, stopped_by_key);
}

}  // namespace rsterm
