// The fault model: per-direction random streams, the rate rules (per byte or per marked
// window), stalls by byte count and the cut; and the texts that report each fault.
#include "platform/line/faults.h"

#include <cstdio>

namespace line {
namespace {

// These two values index prng_, windows_, count_ and the salt table alike, so a direction keeps
// the same position in all of them.
constexpr int kTxIndex = 0;
constexpr int kRxIndex = 1;
// Tells the two directions' streams apart for one seed.
constexpr uint64_t kStreamSalt[2] = {0x7478'0000'0000'0001ULL, 0x7278'0000'0000'0002ULL};
constexpr uint64_t kBitSlotSalt = 0x6C62'0000'0000'0003ULL;
constexpr uint64_t kNsPerMs = 1000000;

// Everything but kRx, kBoth included, maps to the transmit side, so callers pass a single
// direction.
int index_of(Way direction) { return direction == Way::kRx ? kRxIndex : kTxIndex; }

}  // namespace

// The constants and shifts fix which faults a seed produces; changing one changes the faults of
// every seed.
uint64_t Prng::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

uint32_t Prng::below(uint32_t bound) {
  // Scales the draw's upper 32 bits by the bound: with bound 8, upper bits 0x80000000 give 4. The
  // 64-bit product cannot overflow.
  return static_cast<uint32_t>(((next() >> 32) * static_cast<uint64_t>(bound)) >> 32);
}

FaultModel::FaultModel(const Conditions& conditions)
    : conditions_(conditions),
      prng_{Prng(conditions.seed ^ kStreamSalt[kTxIndex]),
            Prng(conditions.seed ^ kStreamSalt[kRxIndex])},
      bit_slots_(conditions.seed ^ kBitSlotSalt) {
  // Sized for every rule, even those without a marker, so that decide() can use the rule's own
  // index.
  windows_[kTxIndex].resize(conditions.rates.size());
  windows_[kRxIndex].resize(conditions.rates.size());
  // decide() counts a byte before comparing, so it would never see a count of 0; a cut at 0 has to
  // take effect here.
  cut_ = conditions.has_cut && conditions.cut.after_bytes == 0;
}

bool FaultModel::flip_bit_slot() {
  const Rate& rate = conditions_.line_bit;
  if (cut_ || (rate.threshold == 0 && !rate.always)) return false;
  return rate.always || bit_slots_.next() < rate.threshold;
}

uint64_t FaultModel::count_of(Way way) const {
  return (way_covers(way, Way::kTx) ? count_[kTxIndex] : 0) +
         (way_covers(way, Way::kRx) ? count_[kRxIndex] : 0);
}

bool FaultModel::rate_fires(const RateRule& rule, Window& window, uint8_t byte, Prng& prng) {
  // A rate of `always` takes no number from the stream.
  const auto draw = [&] { return rule.rate.always || prng.next() < rule.rate.threshold; };
  if (!rule.has_marker) return draw();
  if (window.left > 0) {
    const bool hit = window.armed && window.left == window.target;
    --window.left;
    return hit;
  }
  if (byte == rule.marker) {
    window.left = rule.window;
    window.armed = draw();
    // The countdown runs from the window size to 1. With a window of 4 and a draw of 1 the target
    // is 3, so the second byte after the marker is hit.
    if (window.armed) window.target = rule.window - prng.below(rule.window);
  }
  return false;
}

FaultDecision FaultModel::decide(Way direction, uint8_t byte, uint8_t data_bits) {
  FaultDecision decision;
  decision.sent = byte;
  decision.delivered = byte;
  if (cut_) {
    decision.action = FaultAction::kSilent;
    return decision;
  }
  const int side = index_of(direction);
  // Counted before the rules run, so this byte is included, even if it is then dropped.
  ++count_[side];
  Prng& prng = prng_[side];

  for (std::size_t i = 0; i < conditions_.rates.size(); ++i) {
    const RateRule& rule = conditions_.rates[i];
    if (!way_covers(rule.way, direction)) continue;
    // Runs even when an earlier rule has already hit the byte, so this rule's window and the
    // stream still advance.
    if (!rate_fires(rule, windows_[side][i], byte, prng)) continue;
    if (decision.action != FaultAction::kPass) continue;  // one fault per byte: the first
    switch (rule.kind) {
      case FaultKind::kCorrupt: {
        const uint8_t bits = data_bits >= 5 && data_bits <= 8 ? data_bits : 8;
        decision.action = FaultAction::kCorrupt;
        decision.delivered = static_cast<uint8_t>(byte ^ (1u << prng.below(bits)));
        break;
      }
      case FaultKind::kDrop:
        decision.action = FaultAction::kDrop;
        break;
      case FaultKind::kDuplicate:
        decision.action = FaultAction::kDuplicate;
        break;
    }
  }

  for (const StallRule& stall : conditions_.stalls) {
    // Without the direction test, a tx stall at 5 would match again on each received byte while
    // the tx count stays at 5.
    if (!way_covers(stall.way, direction) || count_of(stall.way) != stall.after_byte) continue;
    // The default way is kBoth, so the first stall replaces it; later ones on the same byte widen
    // it, and the longest hold wins.
    if (decision.stall_ns == 0) {
      decision.stall_way = stall.way;
    } else {
      decision.stall_way = static_cast<Way>(static_cast<uint8_t>(decision.stall_way) |
                                            static_cast<uint8_t>(stall.way));
    }
    if (stall.hold_ns > decision.stall_ns) decision.stall_ns = stall.hold_ns;
  }

  if (conditions_.has_cut && way_covers(conditions_.cut.way, direction) &&
      count_of(conditions_.cut.way) == conditions_.cut.after_bytes) {
    decision.cut_after = true;
    // Takes effect from the next call, in both directions; this byte keeps its own action.
    cut_ = true;
  }
  return decision;
}

bool describe_byte_fault(const FaultDecision& decision, FaultText* out) {
  switch (decision.action) {
    case FaultAction::kCorrupt:
      std::snprintf(out->text, sizeof out->text, "fault: corrupt 0x%02X->0x%02X", decision.sent,
                    decision.delivered);
      return true;
    case FaultAction::kDrop:
      std::snprintf(out->text, sizeof out->text, "fault: drop 0x%02X", decision.sent);
      return true;
    case FaultAction::kDuplicate:
      std::snprintf(out->text, sizeof out->text, "fault: dup 0x%02X", decision.sent);
      return true;
    case FaultAction::kPass:
    case FaultAction::kSilent:
      break;
  }
  return false;
}

FaultText describe_stall(uint64_t stall_ns) {
  FaultText out;
  const unsigned long long ms = stall_ns / kNsPerMs;
  // Anything under a microsecond is discarded: 1500000 ns reads "1.500 ms".
  const unsigned long long us = stall_ns % kNsPerMs / 1000;
  if (us == 0) {
    std::snprintf(out.text, sizeof out.text, "fault: stall %llu ms", ms);
  } else {
    std::snprintf(out.text, sizeof out.text, "fault: stall %llu.%03llu ms", ms, us);
  }
  return out;
}

FaultText describe_cut() {
  FaultText out;
  std::snprintf(out.text, sizeof out.text, "fault: cut");
  return out;
}

}  // namespace line
