// The line setting's conditions, as RS232C_LINE="[ITEMS]LINE" hands them over; what parses is
// then run through the fault model over the setting's own bytes, both ways.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/line/conditions.h"
#include "platform/line/faults.h"

namespace {
// Upper limit for a stall's hold: 60,000,000,000 ns is 60 seconds, and exactly that much still
// passes.
constexpr uint64_t kMaxStallNs = 60000000000ULL;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view setting(reinterpret_cast<const char*>(data), size);
  bool has = false;
  line::Conditions conditions;
  std::string_view rest;
  std::string error;
  // Refused input ends the run normally, provided the parser left a message.
  if (!line::split_conditions(setting, &has, &conditions, &rest, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (!has) {
    // With no conditions found, the whole input must come back as the rest, and it cannot open
    // with a bracket.
    if (rest != setting || setting.starts_with('[')) __builtin_trap();
    return 0;
  }
  const std::size_t close = setting.find(']');
  // The first closing bracket ends the conditions, so "[x]a]b" must leave "a]b".
  if (close == std::string_view::npos || rest != setting.substr(close + 1)) __builtin_trap();
  for (const line::RateRule& rule : conditions.rates) {
    if (rule.has_marker && rule.window == 0) __builtin_trap();
  }
  for (const line::StallRule& stall : conditions.stalls) {
    if (stall.after_byte == 0 || stall.hold_ns > kMaxStallNs) __builtin_trap();
  }
  line::FaultModel model(conditions);
  for (char c : setting) {
    const auto byte = static_cast<uint8_t>(c);
    for (line::Way way : {line::Way::kTx, line::Way::kRx}) {
      const line::FaultDecision d = model.decide(way, byte, 8);
      if (d.action != line::FaultAction::kCorrupt && d.delivered != d.sent) __builtin_trap();
      // Corruption must flip exactly one bit: 0x41 delivered as 0x43 differs by 0x02 and passes,
      // while 0x42 differs by 0x03 and traps.
      if (d.action == line::FaultAction::kCorrupt &&
          __builtin_popcount(static_cast<unsigned>(d.delivered ^ d.sent)) != 1) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
