// The conditioned line: a decorator whose delivery thread takes both directions' traffic in
// order, lets the fault model decide each byte's fate and the pacers its time, and hands the
// result on. The inner line is driven from that thread alone.
#include "platform/line/conditioned_line.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/line/backend.h"
#include "platform/line/faults.h"
#include "platform/line/pacing.h"

namespace line {
namespace {

// What travels through a direction's queue: bytes, and the controls that must keep their
// place among them (format, modem outputs and break towards the wire; modem inputs from it).
struct Entry {
  enum Kind : uint8_t { kByte, kFormat, kOutputs, kBreak, kInputs } kind = kByte;
  uint8_t byte = 0;
  uint8_t errors = 0;
  bool on = false;
  ModemOutputs outputs;
  ModemInputs inputs;
  Format format;
};

// Single-producer, single-consumer queue of entries (capacity a power of two).
template <std::size_t N>
class EntryQueue {
  static_assert((N & (N - 1)) == 0, "capacity must be a power of two");

 public:
  bool push(const Entry& entry) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == N) return false;
    buffer_[head & (N - 1)] = entry;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  bool pop(Entry* entry) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return false;
    *entry = buffer_[tail & (N - 1)];
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool empty() const {
    return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
  }

 private:
  std::array<Entry, N> buffer_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

constexpr std::size_t kQueueCapacity = 1u << 14;
// How often a producer that found its queue full looks again: the wire takes bytes no faster
// than it paces them, so the producer is held as a busy transmitter would be.
constexpr auto kRoomPoll = std::chrono::microseconds(200);

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

class ConditionedLine;
// The conditioned line whose delivery thread this is: a byte the inner line delivers on it
// (a synchronous inner line answering a send) must not wait for room in its own queue.
thread_local const ConditionedLine* delivering_line = nullptr;

class ConditionedLine final : public Line {
 public:
  ConditionedLine(std::unique_ptr<Line> inner, const Conditions& conditions, std::string name,
                  Wakeup wakeup)
      : model_(conditions),
        paced_(conditions.paced),
        name_(std::move(name)),
        wakeup_(std::move(wakeup)),
        forwarder_(*this),
        cut_(model_.cut()),
        inner_(std::move(inner)),
        thread_([this] { run(); }) {
    inner_->attach(&forwarder_);
  }

  // Stops first, so that a producer waiting for room gives up and the inner line's detach
  // cannot wait on a delivery held by a stall.
  ~ConditionedLine() override {
    stop_.store(true);
    wakeup_.signal();
    inner_->attach(nullptr);
    thread_.join();
  }

  void attach(LineSink* sink) override {
    std::lock_guard<std::mutex> hold(outer_mutex_);
    sink_ = sink;
  }

  void set_fault_report(FaultReport* report) override {
    std::lock_guard<std::mutex> hold(outer_mutex_);
    report_ = report;
  }

  void send(uint8_t byte) override {
    Entry entry;
    entry.byte = byte;
    put(tx_, entry);
  }
  void set_format(const Format& format) override {
    Entry entry;
    entry.kind = Entry::kFormat;
    entry.format = format;
    put(tx_, entry);
  }
  void set_modem_outputs(ModemOutputs outputs) override {
    Entry entry;
    entry.kind = Entry::kOutputs;
    entry.outputs = outputs;
    put(tx_, entry);
  }
  void set_break(bool on) override {
    Entry entry;
    entry.kind = Entry::kBreak;
    entry.on = on;
    put(tx_, entry);
  }

  ModemInputs modem_inputs() const override {
    return cut_.load() ? ModemInputs{} : inner_->modem_inputs();
  }
  std::string name() const override { return name_; }

 private:
  struct Lane {
    EntryQueue<kQueueCapacity> queue;
    std::deque<Entry> own;  // delivered by the inner line on the delivery thread itself
    Pacer pacer;
    bool pending = false;   // a byte decided and waiting for its time
    uint8_t byte = 0;
    uint8_t errors = 0;
    uint64_t due = 0;
    int copies_left = 0;
    FaultDecision decision;
  };

  class Forwarder final : public LineSink {
   public:
    explicit Forwarder(ConditionedLine& line) : line_(line) {}
    void receive(uint8_t byte, uint8_t errors) override {
      Entry entry;
      entry.byte = byte;
      entry.errors = errors;
      line_.put(line_.rx_, entry);
    }
    void modem_inputs_changed(ModemInputs inputs) override {
      Entry entry;
      entry.kind = Entry::kInputs;
      entry.inputs = inputs;
      line_.put(line_.rx_, entry);
    }

   private:
    ConditionedLine& line_;
  };

  // Producer side; lock free unless the queue is full. Both sides swap `sleeping_`, so
  // whichever swaps second sees the other's side (as in the unit's line).
  void put(Lane& lane, const Entry& entry) {
    if (delivering_line == this) {
      lane.own.push_back(entry);
      return;
    }
    while (!lane.queue.push(entry)) {
      if (stop_.load()) return;
      std::this_thread::sleep_for(kRoomPoll);
    }
    if (sleeping_.exchange(false, std::memory_order_acq_rel)) wakeup_.signal();
  }

  bool take(Lane& lane, Entry* entry) {
    if (!lane.own.empty()) {
      *entry = lane.own.front();
      lane.own.pop_front();
      return true;
    }
    return lane.queue.pop(entry);
  }

  void run() {
    delivering_line = this;
    while (!stop_.load()) {
      const uint64_t now = now_ns();
      const bool moved_tx = step(tx_, Way::kTx, now);
      const bool moved_rx = step(rx_, Way::kRx, now);
      if (moved_tx || moved_rx) continue;
      uint64_t due = 0;
      bool timed = false;
      for (const Lane* lane : {&tx_, &rx_}) {
        if (lane->pending && (!timed || lane->due < due)) {
          due = lane->due;
          timed = true;
        }
      }
      wait(timed ? &due : nullptr);
    }
  }

  // Moves one entry of the lane on when its time has come; false when nothing could move.
  bool step(Lane& lane, Way way, uint64_t now) {
    if (!lane.pending) {
      Entry entry;
      if (!take(lane, &entry)) return false;
      if (entry.kind != Entry::kByte) {
        apply_control(entry);
        return true;
      }
      if (cut_.load()) return true;
      lane.decision = model_.decide(way, entry.byte, format_.data_bits);
      FaultText text;
      if (describe_byte_fault(lane.decision, &text)) report(way, text);
      const FaultAction action = lane.decision.action;
      if (action == FaultAction::kDrop || action == FaultAction::kSilent) {
        after_byte(lane.decision, way, now);
        return true;
      }
      lane.byte = lane.decision.delivered;
      lane.errors = entry.errors;
      if (action == FaultAction::kCorrupt && way == Way::kRx && format_.parity != Parity::kNone) {
        lane.errors |= kRxParity;  // one inverted bit breaks the parity, as the chip sees it
      }
      lane.copies_left = action == FaultAction::kDuplicate ? 2 : 1;
      lane.due = lane.pacer.schedule(now, byte_ns());
      lane.pending = true;
    }
    if (cut_.load()) {
      lane.pending = false;
      return true;
    }
    if (lane.due > now) return false;
    if (way == Way::kTx) {
      inner_->send(lane.byte);
    } else {
      std::lock_guard<std::mutex> hold(outer_mutex_);
      if (sink_ != nullptr) sink_->receive(lane.byte, lane.errors);
    }
    if (--lane.copies_left > 0) {
      lane.due = lane.pacer.schedule(now, byte_ns());
    } else {
      lane.pending = false;
      after_byte(lane.decision, way, now);
    }
    return true;
  }

  // What a decision holds for the time after its byte: a stall, the cut.
  void after_byte(const FaultDecision& decision, Way way, uint64_t now) {
    if (decision.stall_ns > 0) {
      if (way_covers(decision.stall_way, Way::kTx)) tx_.pacer.hold_until(now + decision.stall_ns);
      if (way_covers(decision.stall_way, Way::kRx)) rx_.pacer.hold_until(now + decision.stall_ns);
      report(way, describe_stall(decision.stall_ns));
    }
    if (decision.cut_after) cut(way);
  }

  void cut(Way way) {
    cut_.store(true);
    report(way, describe_cut());
    inner_->set_break(false);
    inner_->set_modem_outputs(ModemOutputs{});
    std::lock_guard<std::mutex> hold(outer_mutex_);
    if (sink_ != nullptr) sink_->modem_inputs_changed(ModemInputs{});
  }

  void apply_control(const Entry& entry) {
    switch (entry.kind) {
      case Entry::kFormat:
        format_ = entry.format;
        inner_->set_format(entry.format);
        return;
      case Entry::kOutputs:
        if (!cut_.load()) inner_->set_modem_outputs(entry.outputs);
        return;
      case Entry::kBreak:
        if (!cut_.load()) inner_->set_break(entry.on);
        return;
      case Entry::kInputs:
        if (!cut_.load()) {
          std::lock_guard<std::mutex> hold(outer_mutex_);
          if (sink_ != nullptr) sink_->modem_inputs_changed(entry.inputs);
        }
        return;
      case Entry::kByte:
        return;
    }
  }

  void report(Way way, const FaultText& text) {
    std::lock_guard<std::mutex> hold(outer_mutex_);
    if (report_ != nullptr) report_->fault(way == Way::kTx, text.text);
  }

  uint64_t byte_ns() const { return paced_ ? byte_time_ns(format_) : 0; }

  // Sleeps until `deadline` (nullptr: until woken), or earlier on a new entry or stop.
  void wait(const uint64_t* deadline) {
    sleeping_.exchange(true, std::memory_order_acq_rel);
    if (!tx_.queue.empty() || !rx_.queue.empty() || stop_.load()) {
      sleeping_.store(false);
      return;
    }
    pollfd wake{wakeup_.fd(), POLLIN, 0};
    timespec timeout{};
    timespec* bound = nullptr;
    if (deadline != nullptr) {
      const uint64_t now = now_ns();
      const uint64_t left = *deadline > now ? *deadline - now : 0;
      timeout.tv_sec = static_cast<time_t>(left / 1000000000);
      timeout.tv_nsec = static_cast<long>(left % 1000000000);
      bound = &timeout;
    }
    if (ppoll(&wake, 1, bound, nullptr) > 0) wakeup_.drain();
    sleeping_.store(false);
  }

  // The delivery thread's alone once it runs.
  FaultModel model_;
  const bool paced_;
  Format format_;
  Lane tx_;
  Lane rx_;

  const std::string name_;
  Wakeup wakeup_;
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stop_{false};
  std::mutex outer_mutex_;  // the delivery thread and attach/set_fault_report only
  LineSink* sink_ = nullptr;
  FaultReport* report_ = nullptr;
  Forwarder forwarder_;
  std::atomic<bool> cut_;
  std::unique_ptr<Line> inner_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace

std::unique_ptr<Line> make_conditioned_line(std::unique_ptr<Line> inner,
                                            const Conditions& conditions, std::string name,
                                            std::string* error) {
  Wakeup wakeup;
  if (!wakeup.ok()) {
    if (error != nullptr) {
      *error = line_error(name, std::string("eventfd: ") + std::strerror(errno));
    }
    return nullptr;
  }
  return std::make_unique<ConditionedLine>(std::move(inner), conditions, std::move(name),
                                           std::move(wakeup));
}

}  // namespace line
