// The machine's line inbox: what a line hands the CPU (received bytes, modem inputs, a wake-up,
// the loss of the line) and the one object of the machine that a line's thread ever touches.
// Lock-free; one thread delivers (the line's, see Line::delivery), the CPU thread takes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/line/line.h"

namespace line {

// Wakes a parked CPU thread from any thread: a futex word that moves on every signal, so a
// signal after the CPU took its ticket ends (or prevents) its sleep. The sleep itself belongs
// to the machine's time source: on the futex, or in a ppoll with a host line's descriptor,
// where the signal is an eventfd's.
class WakeSignal {
 public:
  WakeSignal() = default;
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  uint32_t ticket() const { return word_.load(std::memory_order_seq_cst); }
  // Any thread. A system call only while the CPU sleeps.
  void signal();
  // From a thread that watches a host descriptor which the sleeper's ppoll watches too: the
  // descriptor itself ends that sleep, so only a sleep on the word is woken.
  void signal_beside_descriptor();
  // The sleeper's side: the word to wait on, and whether it sleeps now. A sleep in ppoll
  // (`on_descriptor`) needs descriptor() made first.
  const std::atomic<uint32_t>& word() const { return word_; }
  void set_sleeping(bool sleeping, bool on_descriptor = false) {
    sleeping_.store(!sleeping ? kAwake : on_descriptor ? kOnDescriptor : kOnWord,
                    std::memory_order_seq_cst);
  }
  // The sleeper's thread: the eventfd a signal writes while it sleeps on a descriptor, made
  // at the first call (-1 when none can be made). The sleeper drains it.
  int descriptor();

 private:
  enum : uint8_t { kAwake, kOnWord, kOnDescriptor };
  std::atomic<uint32_t> word_{0};
  std::atomic<uint8_t> sleeping_{kAwake};
  int event_fd_ = -1;  // written before any sleep on it, by the sleeper
};

// Told on the CPU thread when a full inbox has room again.
class RoomListener {
 public:
  virtual void inbox_has_room() = 0;

 protected:
  ~RoomListener() = default;
};

// Sees, on the delivering thread, what an inbox takes (the trace).
class InboxTap {
 public:
  virtual void taken(uint8_t byte, uint8_t errors) = 0;
  virtual void modem_inputs_stored(ModemInputs inputs) = 0;
  virtual void line_lost(const char* reason) = 0;

 protected:
  ~InboxTap() = default;
};

class LineInbox {
 public:
  struct Entry {
    uint8_t byte;
    uint8_t errors;
  };
  static constexpr uint32_t kCapacity = 8192;  // well over a second of 38400 baud
  // A full inbox tells its listener once the CPU has taken it down to this many bytes.
  static constexpr uint32_t kRoomMark = kCapacity / 2;
  // The longest reason kept with a loss; a longer one is cut.
  static constexpr std::size_t kReasonSize = 96;

  // ---- The delivering side (one thread).
  // Stores a byte; false when the inbox is full: the line keeps the byte and reads no more
  // from its host until told of room (ask_for_room). With `wake` false the CPU is not woken
  // (a line storing a run of bytes wakes it once after the last).
  bool offer(uint8_t byte, uint8_t errors, bool wake = true);
  // For a wire that cannot hold back (a test's far end): a byte that finds the inbox full is
  // lost and the next one stored carries an overrun.
  void push(uint8_t byte, uint8_t errors);
  // The modem inputs as they stand; the last one stored counts. The CPU sees them once it
  // has taken the bytes stored before them, so bytes and modem changes keep their order.
  void set_modem_inputs(ModemInputs inputs);
  // Makes the CPU look again (the line can take a byte again).
  void wake() { wake_.signal(); }
  // After offer() failed: `listener` is told once the CPU has made room. Returns false when
  // there is room already (nothing is registered; offer again).
  bool ask_for_room(RoomListener* listener);
  // The line is lost for good (the host device vanished, the far end closed): nothing will
  // arrive on it again. Reported after its last byte, once; nothing is delivered after it.
  // `reason` says what happened ("connection closed by the peer").
  void report_lost(std::string_view reason);

  // ---- The CPU thread.
  // A line opened again after a loss, before it is attached: the loss and a wait for room of
  // the line before are forgotten. Only while no line is attached.
  void line_reopened();
  bool take(Entry* entry);
  // empty() and mark() are inline: the machine asks them in every platform call.
  [[gnu::always_inline]] bool empty() const {
    return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_acquire);
  }
  // Packed modem inputs (see pack_modem_inputs) as last stored, once every byte stored before
  // them has been taken; until then the ones before.
  uint8_t modem_bits() const;
  // Where the CPU thread stands: the modem word as stored and how far the bytes are taken.
  // At the same mark, modem_bits() gives what it gave at it.
  struct Mark {
    uint64_t modem_word = ~uint64_t{0};  // never stored: no mark is taken yet
    uint32_t head = 0;
    bool operator==(const Mark&) const = default;
  };
  [[gnu::always_inline]] Mark mark() const {
    return {modem_.load(std::memory_order_acquire), head_.load(std::memory_order_relaxed)};
  }
  // `before` with the CPU thread's own takes since, where they cannot have changed what
  // modem_bits() gives (its modem word was shown already at it); else `before` as it is.
  Mark mark_after_takes(const Mark& before) const;
  // The line was reported lost; the bytes it delivered before may still wait here.
  bool lost() const { return lost_.load(std::memory_order_acquire); }
  // Why, once lost() is true.
  const char* lost_reason() const { return reason_.data(); }
  WakeSignal& wake_signal() { return wake_; }
  // Installed while no line is attached (the trace installs it just before attaching).
  // Returns the tap it replaces, which the new one passes everything on to.
  InboxTap* set_tap(InboxTap* tap) { return std::exchange(tap_, tap); }

 private:
  uint32_t count() const;

  std::array<Entry, kCapacity> slots_;  // left as allocated: a slot is stored before it is taken
  alignas(64) std::atomic<uint32_t> head_{0};  // taken up to here (CPU)
  alignas(64) std::atomic<uint32_t> tail_{0};  // stored up to here (line)
  bool overrun_ = false;                       // delivering side only
  // The packed inputs in the low byte, above them the count of bytes stored before them.
  std::atomic<uint64_t> modem_{0};
  mutable uint8_t shown_modem_ = 0;  // CPU thread: what modem_bits() last gave
  std::array<char, kReasonSize> reason_{};  // written before lost_ is set, never after
  std::atomic<bool> lost_{false};
  std::atomic<RoomListener*> room_{nullptr};
  InboxTap* tap_ = nullptr;
  WakeSignal wake_;
};

// Modem inputs packed into one byte, for lines and the inbox that keep them atomically.
inline constexpr uint8_t kModemBitCts = 0x01;
inline constexpr uint8_t kModemBitDsr = 0x02;
inline constexpr uint8_t kModemBitCd = 0x04;
inline constexpr uint8_t kModemBitRi = 0x08;
[[gnu::always_inline]] inline uint8_t pack_modem_inputs(ModemInputs inputs) {
  return static_cast<uint8_t>((inputs.cts ? kModemBitCts : 0) | (inputs.dsr ? kModemBitDsr : 0) |
                              (inputs.cd ? kModemBitCd : 0) | (inputs.ri ? kModemBitRi : 0));
}
[[gnu::always_inline]] inline ModemInputs unpack_modem_inputs(uint8_t bits) {
  return {(bits & kModemBitCts) != 0, (bits & kModemBitDsr) != 0, (bits & kModemBitCd) != 0,
          (bits & kModemBitRi) != 0};
}

}  // namespace line
