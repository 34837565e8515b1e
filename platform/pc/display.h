// The PC's screen as the host sees it: a display buffer that the program's output fills and a
// writer thread that empties it into a host descriptor (standard output) in large writes, so
// the program never waits for the host unless the whole buffer is full. A descriptor whose
// writes never wait on a reader (a file, /dev/null) is written by the program's thread itself
// at each hand-over, with no thread between.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/pc/render.h"

namespace pc {

class Display {
 public:
  // Tens of kilobytes: far more than a pipe's or a terminal's own buffer takes at once, so a
  // fast reader gets large writes and a slow one holds the program only once it is this far
  // behind.
  static constexpr uint32_t kCapacity = 64 * 1024;

  // Writes to `fd` (not owned). Until attach(), every write goes to the host at once.
  explicit Display(int fd);
  // Delivers what is buffered, then stops the writer.
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // Converts Shift-JIS to UTF-8 on the way to the host from the next byte on.
  void convert_sjis();

  // While a machine's screen is attached, output is buffered and goes to the host at flush(),
  // when the buffer is full, and at detach(), which delivers it all. Attachments nest.
  void attach();
  void detach();

  // The CPU's byte: true when it is in the buffer (or, detached, written); false when the
  // buffer is full, which has then been handed to the host whole.
  bool try_put(uint8_t byte);
  // Formatted output: buffered as try_put does, waiting for room while the buffer is full.
  void write(std::string_view bytes);
  // Hands everything buffered to the writer and returns at once.
  void flush();
  // Waits at most `limit_ms` milliseconds (-1: without a bound) for room in a full buffer.
  void await_room(int limit_ms);
  // Hands everything to the writer and waits until the host has taken it, or refused it.
  void drain();
  // At the end of the program: drains, shows a lead byte still waiting for its trail byte,
  // and stops the writer. Output after it goes to the host at once.
  void close();
  // After fork() in the child, where the writer is gone: drops what the parent had buffered
  // (the parent delivers it) and starts afresh.
  void forget_after_fork();

  // errno of the first write the host refused (0 while none). Output after a refusal is
  // dropped, as a detached screen's would be.
  int error() const { return error_.load(std::memory_order_acquire); }

 private:
  void run_writer();
  void start_writer();
  // With no writer started yet, drain()'s caller writes what is buffered itself: it waits for
  // the host either way, and a run that shows its output only at its end starts no thread.
  void write_buffered();
  // Waits at most `limit_ms` for the writer to move head_ on from `seen`.
  void await_head(uint32_t seen, int limit_ms);
  // Writes `bytes` to the host, converted when asked.
  void emit(std::string_view bytes);
  // Writes `bytes` to the host as they are; records a refusal.
  void write_host(std::string_view bytes);

  const int fd_;
  const bool writes_never_wait_;  // a regular file or a character device that is no terminal
  std::unique_ptr<uint8_t[]> ring_;
  uint32_t tail_ = 0;                // the CPU's: next byte to fill
  std::atomic<uint32_t> published_{0};  // up to here the writer may write
  std::atomic<uint32_t> head_{0};       // the writer's: everything before is written
  std::atomic<uint32_t> signal_{0};     // bumped to wake the writer
  std::atomic<bool> writer_waits_{false};  // the writer sleeps, or is about to, on signal_
  std::atomic<int> room_waits_{0};         // the program waits, or is about to, on head_
  std::atomic<bool> stopping_{false};
  std::atomic<int> error_{0};
  int attached_ = 0;
  std::unique_ptr<SjisToUtf8> converter_;
  std::string converted_;
  std::unique_ptr<std::thread> writer_;
};

}  // namespace pc
