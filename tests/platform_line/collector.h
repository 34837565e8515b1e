// A sink for line tests: records what a line delivers and lets the test wait for it with a
// bounded condition wait (lines with threads deliver from their own thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/line/line.h"

namespace line_test {

class Collector final : public line::LineSink {
 public:
  void receive(uint8_t byte, uint8_t errors) override {
    std::lock_guard<std::mutex> hold(mutex_);
    bytes_.push_back(static_cast<char>(byte));
    errors_.push_back(errors);
    changed_.notify_all();
  }
  void modem_inputs_changed(line::ModemInputs inputs) override {
    std::lock_guard<std::mutex> hold(mutex_);
    inputs_.push_back(inputs);
    changed_.notify_all();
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
  std::vector<uint8_t> errors_;
  std::vector<line::ModemInputs> inputs_;
};

}  // namespace line_test
