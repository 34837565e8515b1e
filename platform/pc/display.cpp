// The display buffer and its writer thread. One ring: the CPU thread fills it and publishes
// what the writer may take; the writer writes published bytes in chunks with ordinary blocking
// writes and frees them as the host takes them. A blocking write on the writer's own thread
// is what decides whether the host took the bytes: no poll of the descriptor, which on a pipe
// whose buffers are all in use reports full although the last one has room.
#include "platform/pc/display.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace pc {
namespace {

// The most one write hands the host: a slow reader frees room in steps this size.
constexpr uint32_t kChunk = 16 * 1024;
// The longest wait for the writer in drain() between two looks (a missed wake is harmless).
constexpr int kDrainLookMs = 100;

uint32_t* word(std::atomic<uint32_t>& atomic) { return reinterpret_cast<uint32_t*>(&atomic); }

// Waits while `atomic` holds `seen`, at most `limit_ms` (-1: no bound).
void futex_wait(std::atomic<uint32_t>& atomic, uint32_t seen, int limit_ms) {
  timespec limit{limit_ms / 1000, static_cast<long>(limit_ms % 1000) * 1000000L};
  syscall(SYS_futex, word(atomic), FUTEX_WAIT_PRIVATE, seen, limit_ms < 0 ? nullptr : &limit,
          nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& atomic) {
  syscall(SYS_futex, word(atomic), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool writes_never_wait(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  return S_ISREG(info.st_mode) || (S_ISCHR(info.st_mode) && !isatty(fd));
}

}  // namespace

Display::Display(int fd)
    : fd_(fd), writes_never_wait_(writes_never_wait(fd)),
      ring_(std::make_unique_for_overwrite<uint8_t[]>(kCapacity)) {}

Display::~Display() {
  close();
}

void Display::convert_sjis() {
  auto converter = std::make_unique<SjisToUtf8>();
  if (converter->usable()) converter_ = std::move(converter);
}

void Display::attach() { ++attached_; }

void Display::detach() {
  drain();
  if (attached_ > 0) --attached_;
}

bool Display::try_put(uint8_t byte) {
  if (attached_ == 0) {
    const char c = static_cast<char>(byte);
    emit(std::string_view(&c, 1));
    return true;
  }
  if (tail_ - head_.load(std::memory_order_acquire) == kCapacity) {
    flush();
    return false;
  }
  ring_[tail_ % kCapacity] = byte;
  ++tail_;
  return true;
}

void Display::write(std::string_view bytes) {
  if (attached_ == 0) {
    emit(bytes);
    return;
  }
  while (!bytes.empty()) {
    const uint32_t room = kCapacity - (tail_ - head_.load(std::memory_order_acquire));
    if (room == 0) {
      flush();
      await_room(-1);
      continue;
    }
    const uint32_t at = tail_ % kCapacity;
    const uint32_t n =
        std::min({room, kCapacity - at, static_cast<uint32_t>(std::min<size_t>(bytes.size(),
                                                                               kCapacity))});
    std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), n, &ring_[at]);
    tail_ += n;
    bytes.remove_prefix(n);
  }
}

void Display::flush() {
  if (published_.load(std::memory_order_relaxed) == tail_) return;
  if (writes_never_wait_) {
    write_buffered();
    return;
  }
  if (!writer_) start_writer();
  published_.store(tail_, std::memory_order_release);
  signal_.fetch_add(1, std::memory_order_seq_cst);
  if (writer_waits_.load(std::memory_order_seq_cst)) futex_wake(signal_);  // else it looks again
}

void Display::await_room(int limit_ms) {
  const uint32_t head = head_.load(std::memory_order_acquire);
  if (tail_ - head < kCapacity) return;
  await_head(head, limit_ms);
}

void Display::await_head(uint32_t seen, int limit_ms) {
  room_waits_.fetch_add(1, std::memory_order_seq_cst);
  futex_wait(head_, seen, limit_ms);
  room_waits_.fetch_sub(1, std::memory_order_relaxed);
}

void Display::drain() {
  if (!writer_) {
    write_buffered();
    return;
  }
  flush();
  for (uint32_t head; (head = head_.load(std::memory_order_acquire)) != tail_;) {
    await_head(head, kDrainLookMs);
  }
}

void Display::close() {
  drain();
  attached_ = 0;
  if (writer_) {
    stopping_.store(true);
    signal_.fetch_add(1, std::memory_order_release);
    futex_wake(signal_);
    writer_->join();
    writer_.reset();
    stopping_.store(false);
  }
  if (converter_) {
    std::string out;
    converter_->release(out);
    write_host(out);
  }
}

void Display::forget_after_fork() {
  (void)writer_.release();  // its thread exists only in the parent
  tail_ = head_.load();
  published_.store(tail_);
  stopping_.store(false);
}

void Display::write_buffered() {
  for (uint32_t head; (head = head_.load(std::memory_order_relaxed)) != tail_;) {
    const uint32_t at = head % kCapacity;
    const uint32_t n = std::min(tail_ - head, kCapacity - at);
    emit(std::string_view(reinterpret_cast<const char*>(&ring_[at]), n));
    head_.store(head + n, std::memory_order_release);
  }
  published_.store(tail_, std::memory_order_release);
}

void Display::start_writer() {
  writer_ = std::make_unique<std::thread>([this] { run_writer(); });
}

void Display::run_writer() {
  for (;;) {
    const uint32_t seen = signal_.load(std::memory_order_acquire);
    const uint32_t head = head_.load(std::memory_order_relaxed);
    const uint32_t published = published_.load(std::memory_order_acquire);
    if (head == published) {
      if (stopping_.load()) return;
      writer_waits_.store(true, std::memory_order_seq_cst);
      if (signal_.load(std::memory_order_seq_cst) == seen) futex_wait(signal_, seen, -1);
      writer_waits_.store(false, std::memory_order_relaxed);
      continue;
    }
    const uint32_t at = head % kCapacity;
    const uint32_t n = std::min({published - head, kCapacity - at, kChunk});
    emit(std::string_view(reinterpret_cast<const char*>(&ring_[at]), n));
    head_.store(head + n, std::memory_order_seq_cst);
    if (room_waits_.load(std::memory_order_seq_cst) != 0) futex_wake(head_);
  }
}

void Display::emit(std::string_view bytes) {
  if (!converter_) {
    write_host(bytes);
    return;
  }
  converted_.clear();
  converter_->feed(bytes, converted_);
  write_host(converted_);
}

void Display::write_host(std::string_view bytes) {
  if (error_.load(std::memory_order_relaxed) != 0) return;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {  // a descriptor someone made non-blocking: wait for it here
      pollfd out{fd_, POLLOUT, 0};
      ::poll(&out, 1, -1);
      continue;
    }
    error_.store(errno, std::memory_order_release);
    return;
  }
}

}  // namespace pc
