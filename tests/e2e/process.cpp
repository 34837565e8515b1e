// Child processes of the end-to-end tests: fork and exec with pipes, bounded reads with poll,
// kill at the limit.
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait for ever": a deadline 5 ms in the
// past gives 0, a check that returns at once.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads what is ready on `fd` into `into`; closes and forgets the descriptor at its end.
void read_some(int& fd, std::string& into) {
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // EINTR and EAGAIN leave the stream open for the next round. After a real end, -1 tells
    // poll_once that the stream is over and keeps ~Child from closing the number again.
    close(fd);
    fd = -1;
  }
}

// One poll over both streams until `deadline`; false when both have ended or time is up.
bool poll_once(int& out_fd, int& err_fd, Outcome& outcome, Clock::time_point deadline) {
  // An ended stream stays in the array as -1: poll skips negative descriptors and sets their
  // revents to 0.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  if (out_fd < 0 && err_fd < 0) return false;
  int ready = poll(fds, 2, remaining_ms(deadline));
  // An interrupted poll counts as progress, so the caller goes on with what is left of the same
  // deadline.
  if (ready <= 0) return ready < 0 && errno == EINTR;
  // Tests for any event, not just POLLIN: a closed pipe may report POLLHUP alone, and only the
  // read that returns 0 retires the descriptor. Otherwise poll would return at once, over and
  // over.
  if (fds[0].revents != 0) read_some(out_fd, outcome.out);
  if (fds[1].revents != 0) read_some(err_fd, outcome.err);
  return true;
}

}  // namespace

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const Environment& env, Input input) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of other programs the test starts; a stray copy of a write end
  // would hold back the end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  if (input == Input::kHeldOpen && pipe2(in_pipe, O_CLOEXEC) != 0) std::abort();
  std::string keyboard;
  if (input == Input::kTerminal) {
    in_pipe[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (in_pipe[1] < 0 || grantpt(in_pipe[1]) != 0 || unlockpt(in_pipe[1]) != 0) std::abort();
    keyboard = ptsname(in_pipe[1]);
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Removed before the loop, so that `env` can set them again, and after the fork, so that the
    // test's own environment stays as it was.
    unsetenv("RS232C_LINE");
    unsetenv("RS232C_TRACE");
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (input == Input::kTerminal) {
      dup2(open(keyboard.c_str(), O_RDWR | O_NOCTTY), 0);
    } else {
      dup2(input == Input::kHeldOpen ? in_pipe[0] : open("/dev/null", O_RDONLY), 0);
    }
    // The copies made by dup2 lack close-on-exec, so 0 to 2 survive execv while the original
    // descriptors close.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. 127 is the shell's status for a command not found; _exit
    // skips the exit handlers and stdio buffers inherited from the test.
    _exit(127);
  }
  // While the parent held a write end, read would never return 0 and each drain would last until
  // its deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

Child::~Child() {
  // finish() sets pid_ to -1, so a reaped number, which may by now belong to another process, is
  // not signalled. SIGKILL cannot be caught, hence the wait without a limit.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  close_input();
}

void Child::close_input() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

void Child::write_input(const std::string& bytes) {
  // A pipe may take only part: if 4 of 10 bytes go out, the next write starts at offset 4 with 6
  // left.
  for (size_t done = 0; in_fd_ >= 0 && done < bytes.size();) {
    const ssize_t n = write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) return;
    if (n > 0) done += static_cast<size_t>(n);
  }
}

std::optional<std::string> Child::await_err_line(const std::string& prefix,
                                                 std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    size_t start = 0;
    // Searches everything from the start on each round, so a line read earlier or in pieces is
    // found, but only once its newline is there. "unitsim: serving /dev/pts/3" with the prefix
    // "unitsim: serving " (17 characters) gives the 10 characters from offset 17.
    for (size_t end; (end = outcome_.err.find('\n', start)) != std::string::npos;
         start = end + 1) {
      if (outcome_.err.compare(start, prefix.size(), prefix) == 0) {
        return outcome_.err.substr(start + prefix.size(), end - start - prefix.size());
      }
    }
    if (!poll_once(out_fd_, err_fd_, outcome_, deadline)) return std::nullopt;
  }
}

void Child::pump(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (poll_once(out_fd_, err_fd_, outcome_, deadline)) {
  }
}

void Child::signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

Outcome Child::finish(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // Drained before waiting, since a child blocked on a full pipe would never exit. The wait below
  // shares the deadline, because a child can close both streams and run on.
  while (poll_once(out_fd_, err_fd_, outcome_, deadline)) {
  }
  int status = 0;
  while (pid_ > 0) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (Clock::now() >= deadline) {
      outcome_.timed_out = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    poll(nullptr, 0, 10);
  }
  pid_ = -1;
  // A child ended by SIGTERM (15) gives status 143 and signal 15; one killed at the limit gives
  // 137 and signal 9.
  outcome_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return outcome_;
}

Outcome run(const std::string& path, const std::vector<std::string>& args,
            const Environment& env) {
  Child child(path, args, env);
  return child.finish();
}

PtyMaster::PtyMaster(bool nonblocking)
    : fd_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0))) {
  // The slave cannot be opened until the master has been through unlockpt, so a master that fails
  // either step is given up and reported as -1.
  if (fd_ >= 0 && (grantpt(fd_) != 0 || unlockpt(fd_) != 0)) {
    close(fd_);
    fd_ = -1;
  }
}

PtyMaster::~PtyMaster() {
  if (fd_ >= 0) close(fd_);
}

std::string PtyMaster::slave_path() const { return ptsname(fd_); }

}  // namespace e2e
