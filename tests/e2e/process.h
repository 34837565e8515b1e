// Child processes for the end-to-end tests: run a built program with a chosen environment,
// collect its standard output and error, and never wait on it without a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// Variables to set in the child; a variable given as std::nullopt is removed. RS232C_LINE and
// RS232C_TRACE are always removed unless set here, so the caller's environment cannot leak in.
using Environment = std::map<std::string, std::optional<std::string>>;

// How long a child may run before it is killed and its test fails.
constexpr std::chrono::seconds kChildLimit{20};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;         // exit status, or 128 + signal number
  int signal = 0;          // the signal that ended the child, 0 when it exited
  bool timed_out = false;  // killed at the limit
};

// The child's standard input: /dev/null, a pipe the test keeps open until close_input(), or a
// terminal (a pty whose master the test holds), so that what the test writes is typed keys.
enum class Input { kNull, kHeldOpen, kTerminal };

// A running child with its standard output and error on pipes and standard input as chosen.
// Killed and reaped on destruction if still running.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args, const Environment& env,
        Input input = Input::kNull);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard error until it holds a line beginning with `prefix`, or until `limit`
  // passes or the stream ends; the rest of that line, or std::nullopt.
  std::optional<std::string> await_err_line(const std::string& prefix,
                                            std::chrono::milliseconds limit);
  // Reads what the child writes, for at most `limit` (or until both streams end).
  void pump(std::chrono::milliseconds limit);
  // Waits for the end within `limit`, killing the child at the limit; drains both streams.
  Outcome finish(std::chrono::milliseconds limit = kChildLimit);
  // Sends `signal` to the child.
  void signal(int signal);
  // Ends a held-open standard input.
  void close_input();
  // Writes `bytes` to a held-open standard input.
  void write_input(const std::string& bytes);
  // What the child has written to standard error so far (read by pump and await_err_line).
  const std::string& err_so_far() const { return outcome_.err; }
  pid_t pid() const { return pid_; }
  // Standard output, for a test that reads it at its own pace; -1 once it has ended.
  int out_fd() const { return out_fd_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  Outcome outcome_;
};

// A pty master owned by a test, which plays the far end of a program on its slave; fd() is -1
// when none could be had. `nonblocking` for a test that polls it.
class PtyMaster {
 public:
  explicit PtyMaster(bool nonblocking = false);
  ~PtyMaster();
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;
  int fd() const { return fd_; }
  std::string slave_path() const;

 private:
  int fd_ = -1;
};

// Runs a program to its end (bounded by kChildLimit).
Outcome run(const std::string& path, const std::vector<std::string>& args,
            const Environment& env = {});

}  // namespace e2e
