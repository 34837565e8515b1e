// An inbox for line tests: records what a line delivers (its tap sees each byte and modem
// change on the delivering thread and empties the ring at once) and lets the test wait for it
// with a bounded condition wait (lines with threads deliver from their own thread); a line
// that delivers on the CPU thread is driven by the waits as the idle machine does: a wait on
// its descriptor, then its poll. The inputs handed over on attaching are kept apart from the
// changes.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/line/inbox.h"
#include "platform/line/line.h"

namespace line_test {

class Collector final : public line::LineInbox, line::InboxTap {
 public:
  Collector() { set_tap(this); }

  // Attaches `line`; the waits poll it when it delivers on the caller's thread.
  void attach_to(line::Line& line) {
    if (line.delivery() == line::Delivery::kCpuThread) polled_ = &line;
    line.attach(this);
  }

  void taken(uint8_t, uint8_t) override {
    std::lock_guard<std::mutex> hold(mutex_);
    Entry entry{};
    while (take(&entry)) {
      bytes_.push_back(static_cast<char>(entry.byte));
      errors_.push_back(entry.errors);
    }
    changed_.notify_all();
  }
  void modem_inputs_stored(line::ModemInputs inputs) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (handed_over_.empty()) {
      handed_over_.push_back(inputs);
    } else {
      inputs_.push_back(inputs);
    }
    changed_.notify_all();
  }
  void line_lost(const char* reason) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lost_reason_ = reason;
    bytes_before_loss_ = bytes_;
    changed_.notify_all();
  }

  // The bytes delivered before the line reported its loss.
  std::string bytes_before_loss() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bytes_before_loss_;
  }
  // Waits until the line reports its loss, for at most five seconds; the reason, or empty.
  std::string wait_lost() {
    wait_until([&] { return !lost_reason_.empty(); });
    std::lock_guard<std::mutex> hold(mutex_);
    return lost_reason_;
  }

  // The inputs the line handed over on attaching (empty before it was attached).
  std::vector<line::ModemInputs> handed_over() {
    std::lock_guard<std::mutex> hold(mutex_);
    return handed_over_;
  }

  std::string bytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bytes_;
  }
  std::vector<uint8_t> errors() {
    std::lock_guard<std::mutex> hold(mutex_);
    return errors_;
  }
  std::vector<line::ModemInputs> inputs() {
    std::lock_guard<std::mutex> hold(mutex_);
    return inputs_;
  }

  // Waits until `done(bytes so far)` holds, for at most five seconds; the bytes then.
  std::string wait_bytes(const std::function<bool(const std::string&)>& done) {
    wait_until([&] { return done(bytes_); });
    std::lock_guard<std::mutex> hold(mutex_);
    return bytes_;
  }
  std::string wait_for_count(std::size_t count) {
    return wait_bytes([count](const std::string& b) { return b.size() >= count; });
  }
  std::vector<line::ModemInputs> wait_inputs(std::size_t count) {
    wait_until([&] { return inputs_.size() >= count; });
    std::lock_guard<std::mutex> hold(mutex_);
    return inputs_;
  }

 private:
  // Until `done` (called under the mutex) holds, for at most five seconds.
  void wait_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (polled_ == nullptr) {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait_until(hold, give_up, done);
      return;
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (done() || std::chrono::steady_clock::now() >= give_up) return;
      }
      const line::WakeFd wake = polled_->wake_fd();
      pollfd ready{wake.fd, wake.events, 0};
      ::poll(&ready, 1, kPolledWaitMs);
      polled_->poll();
    }
  }

  static constexpr int kPolledWaitMs = 10;
  line::Line* polled_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
  std::string lost_reason_;
  std::string bytes_before_loss_;
  std::vector<uint8_t> errors_;
  std::vector<line::ModemInputs> inputs_;
  std::vector<line::ModemInputs> handed_over_;
};

}  // namespace line_test
