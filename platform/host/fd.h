// Host descriptors for the lines and the tools: an owned descriptor, and an eventfd that one
// thread signals and another waits on in poll().
#pragma once

#include <utility>

namespace host {

// A descriptor closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// An eventfd (non-blocking, close-on-exec). ok() is false when none could be made.
class EventFd {
 public:
  EventFd();
  int fd() const { return fd_.get(); }
  bool ok() const { return fd_.valid(); }
  // Lock free: one write() of the counter.
  void signal();
  // Resets the counter after poll reported it readable.
  void drain();

 private:
  UniqueFd fd_;
};

// Adds O_NONBLOCK; false on failure (errno set).
bool set_nonblocking(int fd);

}  // namespace host
