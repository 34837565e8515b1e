// The fault model of a conditioned line: given the conditions and each byte as it is offered
// in either direction, decides what the wire does with it. Pure and deterministic: the same
// seed and the same bytes in each direction give the same faults, whatever the timing and
// however the two directions interleave (each direction draws from a stream of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/line/conditions.h"

namespace line {

// splitmix64: small, fast, and the same on every library and host.
class Prng {
 public:
  explicit Prng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [0, bound) for bound >= 1.
  uint32_t below(uint32_t bound);

 private:
  uint64_t state_;
};

enum class FaultAction : uint8_t {
  kPass,       // delivered as sent
  kCorrupt,    // delivered with one data bit inverted
  kDrop,       // not delivered
  kDuplicate,  // delivered twice
  kSilent,     // the line is cut: not delivered
};

struct FaultDecision {
  FaultAction action = FaultAction::kPass;
  uint8_t sent = 0;       // the byte as offered
  uint8_t delivered = 0;  // the byte as it arrives (differs only for kCorrupt)
  // When nonzero, the wire of `stall_way` holds the bytes after this one for this long.
  uint64_t stall_ns = 0;
  Way stall_way = Way::kBoth;
  // This byte was the last before the cut: the wire goes silent once it is through.
  bool cut_after = false;
};

class FaultModel {
 public:
  explicit FaultModel(const Conditions& conditions);

  // The fate of the next byte of `direction` (kTx or kRx), `data_bits` (5..8) wide. Calls for
  // one direction come in that direction's order; the caller keeps calls from overlapping.
  FaultDecision decide(Way direction, uint8_t byte, uint8_t data_bits);

  // Whether the line is cut (from the start with cut=0).
  bool cut() const { return cut_; }

  // A line-mode bit slot has opened: whether its data bit reads inverted. From a stream of
  // its own, so the bytes' faults stay as they are.
  bool flip_bit_slot();

 private:
  struct Window {
    uint32_t left = 0;       // bytes of the open window still to come
    uint32_t target = 0;     // the countdown value at which the chosen byte comes
    bool armed = false;      // whether this window holds a fault
  };

  bool rate_fires(const RateRule& rule, Window& window, uint8_t byte, Prng& prng);
  uint64_t count_of(Way way) const;

  Conditions conditions_;
  Prng prng_[2];
  Prng bit_slots_;
  std::vector<Window> windows_[2];  // per rate rule, per direction
  uint64_t count_[2] = {0, 0};      // bytes offered so far, per direction
  bool cut_ = false;
};

// One trace line's text for what a decision did ("fault: corrupt 0x41->0x43", "fault: drop
// 0x41", "fault: dup 0x41", "fault: stall 250 ms", "fault: cut"), NUL-terminated, built in
// place so that reporting allocates nothing.
struct FaultText {
  char text[48] = {};
};
// The byte's own fault; false for kPass and kSilent.
bool describe_byte_fault(const FaultDecision& decision, FaultText* out);
FaultText describe_stall(uint64_t stall_ns);
FaultText describe_cut();

// Told of each fault the wire applies to a byte that the controller sends (`transmit`) or
// receives, as one line of text ("fault: drop 0x06"). CPU thread; the trace writes them among
// its events.
class FaultObserver {
 public:
  virtual void fault_applied(bool transmit, const char* text) = 0;

 protected:
  ~FaultObserver() = default;
};

}  // namespace line
