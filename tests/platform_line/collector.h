// An inbox for line tests: records what a line delivers (its tap sees each byte and modem
// change on the delivering thread and empties the ring at once) and lets the test wait for it
// with a bounded condition wait (lines with threads deliver from their own thread). The
// inputs handed over on attaching are kept apart from the changes.
#pragma once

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
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(5), [&] { return !lost_reason_.empty(); });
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
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(5), [&] { return done(bytes_); });
    return bytes_;
  }
  std::string wait_for_count(std::size_t count) {
    return wait_bytes([count](const std::string& b) { return b.size() >= count; });
  }
  std::vector<line::ModemInputs> wait_inputs(std::size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(5), [&] { return inputs_.size() >= count; });
    return inputs_;
  }

 private:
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
