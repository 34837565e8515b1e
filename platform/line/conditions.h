// The conditions of a real wire that any line can be given: pacing at the programmed rate and
// seeded faults (damage, loss, duplicates, stalls, a cut). This is their one parser; the
// fault model, the pacer and the conditioned line take what it produces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace line {

// Which bytes a rule applies to: those the controller sends (towards the far end), those it
// receives, or both.
enum class Way : uint8_t { kTx = 1, kRx = 2, kBoth = 3 };

inline bool way_covers(Way rule, Way direction) {
  return (static_cast<uint8_t>(rule) & static_cast<uint8_t>(direction)) != 0;
}

enum class FaultKind : uint8_t { kCorrupt, kDrop, kDuplicate };

// A rate as the fault model draws it: a fault fires when a 64-bit draw is below `threshold`
// (0 never, UINT64_MAX with `always` every time).
struct Rate {
  uint64_t threshold = 0;
  bool always = false;
  friend bool operator==(const Rate&, const Rate&) = default;
};

// corrupt / drop / dup at a rate. Without a marker the rate is per byte. With one, it is per
// marker byte: a marker seen outside a window opens a window of the `window` bytes after it
// (markers inside are data), and at the rate one byte of the window, chosen at random, is hit.
struct RateRule {
  FaultKind kind = FaultKind::kCorrupt;
  Way way = Way::kBoth;
  Rate rate;
  bool has_marker = false;
  uint8_t marker = 0;
  uint32_t window = 0;
  friend bool operator==(const RateRule&, const RateRule&) = default;
};

// After the `after_byte`th byte of the way (counted from 1), bytes of that way are held for
// `hold_ns`.
struct StallRule {
  Way way = Way::kBoth;
  uint64_t after_byte = 0;
  uint64_t hold_ns = 0;
  friend bool operator==(const StallRule&, const StallRule&) = default;
};

// The line goes silent after `after_bytes` bytes of the way (both ways: counted together):
// nothing passes either way after that, and the modem inputs read off.
struct CutRule {
  Way way = Way::kBoth;
  uint64_t after_bytes = 0;
  friend bool operator==(const CutRule&, const CutRule&) = default;
};

struct Conditions {
  bool paced = false;
  uint64_t seed = 1;
  std::vector<RateRule> rates;
  std::vector<StallRule> stalls;
  bool has_cut = false;
  CutRule cut;
  // Line mode (a byte passed bit by bit over the handshake lines, the sender's DTR the strobe
  // and its RTS the data bit): each change of the received DSR opens a bit slot, whose CTS
  // reads inverted at this rate until DSR changes again.
  Rate line_bit;
  // The plug of a line without handshake wires: the controller reads CTS, DSR and CD on
  // whatever the far end reports (RI as reported); the far end still gets DTR and RTS.
  bool local = false;
  // Whether anything besides `local` acts on the wire (pacing or faults).
  bool acts_on_wire() const;
  friend bool operator==(const Conditions&, const Conditions&) = default;
};

// Parses the items between the brackets of "[ITEMS]LINE": comma-separated, each
//   paced | seed=N | [tx:|rx:]corrupt=RATE[@HH+N] | [tx:|rx:]drop=RATE[@HH+N]
//   | [tx:|rx:]dup=RATE[@HH+N] | [tx:|rx:]stall=MS@N | [tx:|rx:]cut=N | linebit=RATE | local
// RATE is a percentage from 0 to 100 ("5%", "0.25%"); HH the marker byte in two hex digits;
// MS milliseconds from 0 to 60000. A later seed or cut replaces an earlier one. On failure:
// false, `conditions` unchanged, and `error` names the item and what is wrong with it.
bool parse_conditions(std::string_view items, Conditions* conditions, std::string* error);

// Splits a line setting into its conditions and the line it names: "[ITEMS]LINE" gives
// ITEMS parsed and LINE; a setting without the leading '[' gives no conditions and itself.
// The items end at the first ']', which no item holds, so LINE is passed on whole, whatever
// characters it holds. On failure: false and `error` names the fault (not the setting).
bool split_conditions(std::string_view setting, bool* has_conditions, Conditions* conditions,
                      std::string_view* rest, std::string* error);

}  // namespace line
