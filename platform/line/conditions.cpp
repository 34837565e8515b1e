// The parser of line conditions: one row per item key, each with the checks of its value.
// Sits under the setting parser (lines.cpp), which strips "[ITEMS]" off the front of a setting.
#include "platform/line/conditions.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace line {
namespace {

// Turns the bracketed text in front of a setting into a Conditions value. split_conditions cuts
// the brackets off, parse_conditions walks the comma-separated items, and apply_item picks the
// checks by key, passing rates, stalls and cuts to a helper each. A reason for refusal travels
// back up in `why` and gets the item's text put in front. Parsing works on a copy, so the caller's
// conditions change only when every item was accepted.
constexpr double kMaxStallMs = 60000.0;
constexpr double kNsPerMs = 1e6;
constexpr double kTwoTo64 = 18446744073709551616.0;

// The whole text must be digits: "12x" stops early and fails, a sign or a space fails, and so does
// a number too large for 64 bits. `*value` may already be written when this returns false.
bool parse_count(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The fixed format stops at an exponent, so "1e3" is refused by the end check. from_chars also
// reads "inf" and "nan", which the isfinite test turns away.
bool parse_decimal(std::string_view text, double* value) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value,
                                   std::chars_format::fixed);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(*value);
}

bool parse_rate(std::string_view text, Rate* rate) {
  double percent = 0;
  if (!text.ends_with('%') || !parse_decimal(text.substr(0, text.size() - 1), &percent) ||
      percent > 100.0) {
    return false;
  }
  // Maps the percentage onto the 64-bit range: 25% gives a threshold of 2^62. 100% gives 2^64
  // itself, which no uint64_t holds and whose conversion would be undefined, so `always` stands
  // for it.
  const double scaled = percent / 100.0 * kTwoTo64;
  rate->always = scaled >= kTwoTo64;
  rate->threshold = rate->always ? std::numeric_limits<uint64_t>::max()
                                 : static_cast<uint64_t>(scaled);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "HH+N": the marker byte and the window after it.
bool parse_window(std::string_view text, RateRule* rule) {
  // The shortest form, as "01+5", has four characters; testing the size first keeps the fixed
  // indexes in range.
  if (text.size() < 4 || text[2] != '+') return false;
  const int high = hex_digit(text[0]);
  const int low = hex_digit(text[1]);
  uint64_t window = 0;
  // The upper bound is checked here because the window is narrowed to 32 bits below.
  if (high < 0 || low < 0 || !parse_count(text.substr(3), &window) || window == 0 ||
      window > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  rule->has_marker = true;
  // The first digit is the high half: "a5" gives 10 << 4 | 5 = 165.
  rule->marker = static_cast<uint8_t>(high << 4 | low);
  rule->window = static_cast<uint32_t>(window);
  return true;
}

bool set_rate(FaultKind kind, Way way, std::string_view value, Conditions& c, std::string& why) {
  RateRule rule;
  rule.kind = kind;
  rule.way = way;
  const std::size_t at = value.find('@');
  // Without an '@', `at` is npos and substr takes the whole value as the rate.
  if (!parse_rate(value.substr(0, at), &rule.rate)) {
    why = "rate must be a percentage from 0 to 100, as 5% or 0.25%";
    return false;
  }
  if (at != std::string_view::npos && !parse_window(value.substr(at + 1), &rule)) {
    why = "after '@' comes the marker byte in hex and the window, as 01+131";
    return false;
  }
  // Rules add up: a repeated key appends another one and replaces nothing.
  c.rates.push_back(rule);
  return true;
}

bool set_stall(Way way, std::string_view value, Conditions& c, std::string& why) {
  const std::size_t at = value.find('@');
  double ms = 0;
  StallRule rule;
  rule.way = way;
  // "1.5@10" becomes a hold of 1500000 ns with after_byte 10. The npos test has to come first,
  // since at + 1 would otherwise wrap to 0.
  if (at == std::string_view::npos || !parse_decimal(value.substr(0, at), &ms) ||
      ms > kMaxStallMs || !parse_count(value.substr(at + 1), &rule.after_byte) ||
      rule.after_byte == 0) {
    why = "needs MS@N: milliseconds from 0 to 60000 after the Nth byte (N from 1)";
    return false;
  }
  rule.hold_ns = static_cast<uint64_t>(std::llround(ms * kNsPerMs));
  c.stalls.push_back(rule);
  return true;
}

bool set_cut(Way way, std::string_view value, Conditions& c, std::string& why) {
  CutRule rule;
  rule.way = way;
  if (!parse_count(value, &rule.after_bytes)) {
    why = "needs the number of bytes that pass before the cut";
    return false;
  }
  c.has_cut = true;
  // There is one cut for both ways, and the last item wins: "tx:cut=10,rx:cut=20" keeps only the
  // rx one. A count of 0 is accepted.
  c.cut = rule;
  return true;
}

// One item: "[tx:|rx:]key[=value]". Errors come back in `why`.
bool apply_item(std::string_view item, Conditions& c, std::string& why) {
  Way way = Way::kBoth;
  bool has_way = false;
  // One prefix is stripped at most; in "tx:rx:drop=5%" the key becomes "rx:drop" and is refused as
  // unknown.
  if (item.starts_with("tx:") || item.starts_with("rx:")) {
    way = item[0] == 't' ? Way::kTx : Way::kRx;
    has_way = true;
    item.remove_prefix(3);
  }
  const std::size_t equals = item.find('=');
  const std::string_view key = item.substr(0, equals);
  const bool has_value = equals != std::string_view::npos;
  const std::string_view value = has_value ? item.substr(equals + 1) : std::string_view();

  if (key == "local") {
    if (has_way) {
      why = "ties the handshake inputs on and takes no tx: or rx:";
      return false;
    }
    if (has_value) {
      why = "takes no value";
      return false;
    }
    c.local = true;
    return true;
  }
  if (key == "paced" || key == "seed") {
    if (has_way) {
      why = "applies to both ways and takes no tx: or rx:";
      return false;
    }
    if (key == "paced") {
      if (has_value) {
        why = "takes no value";
        return false;
      }
      c.paced = true;
      return true;
    }
    // A bare "seed" has an empty value, which parse_count refuses, so no separate has_value test
    // is needed.
    if (!parse_count(value, &c.seed)) {
      why = "needs a whole number";
      return false;
    }
    return true;
  }
  if (key == "linebit") {
    if (has_way) {
      why = "applies to the received handshake lines and takes no tx: or rx:";
      return false;
    }
    // The whole value goes to parse_rate, so a marker window after '@' is refused here.
    if (!parse_rate(value, &c.line_bit)) {
      why = "rate must be a percentage from 0 to 100, as 5% or 0.25%";
      return false;
    }
    return true;
  }
  if (key == "corrupt" || key == "drop" || key == "dup" || key == "stall" || key == "cut") {
    if (!has_value) {
      why = "needs a value";
      return false;
    }
    if (key == "stall") return set_stall(way, value, c, why);
    if (key == "cut") return set_cut(way, value, c, why);
    const FaultKind kind = key == "corrupt" ? FaultKind::kCorrupt
                           : key == "drop"  ? FaultKind::kDrop
                                            : FaultKind::kDuplicate;
    return set_rate(kind, way, value, c, why);
  }
  why = "unknown condition (expected paced, seed, corrupt, drop, dup, stall, cut, linebit or "
        "local)";
  return false;
}

}  // namespace

bool Conditions::acts_on_wire() const {
  Conditions plain;
  // Copying these two makes them compare equal, so a setting with only `local` or `seed` does not
  // count as acting on the wire.
  plain.local = local;
  plain.seed = seed;
  return *this != plain;
}

bool parse_conditions(std::string_view items, Conditions* conditions, std::string* error) {
  // Starts from what the caller passed in, so the items add to conditions already there.
  Conditions changed = *conditions;
  std::size_t start = 0;
  while (true) {
    // An empty list, a doubled comma or a trailing one yields an empty item, which is an error.
    const std::size_t end = items.find(',', start);
    const std::string_view item =
        items.substr(start, end == std::string_view::npos ? end : end - start);
    std::string why;
    if (item.empty()) {
      why = "empty condition item";
    } else if (!apply_item(item, changed, why)) {
      why = "condition \"" + std::string(item) + "\": " + why;
    }
    if (!why.empty()) {
      if (error != nullptr) *error = why;
      return false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  *conditions = std::move(changed);
  return true;
}

bool split_conditions(std::string_view setting, bool* has_conditions, Conditions* conditions,
                      std::string_view* rest, std::string* error) {
  *has_conditions = false;
  *rest = setting;
  // A plain setting succeeds with `rest` as the whole text and `*conditions` left untouched.
  if (!setting.starts_with('[')) return true;
  const std::size_t close = setting.find(']');
  if (close == std::string_view::npos) {
    if (error != nullptr) *error = "conditions opened with '[' are not closed with ']'";
    return false;
  }
  Conditions parsed;
  // "[paced,drop=5%]X" passes "paced,drop=5%" on and leaves "X" as `rest`. "[]" fails, as its list
  // is one empty item.
  if (!parse_conditions(setting.substr(1, close - 1), &parsed, error)) return false;
  *has_conditions = true;
  *conditions = std::move(parsed);
  *rest = setting.substr(close + 1);
  return true;
}

}  // namespace line
