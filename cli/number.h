// How the programs read a number from their command line, one rule for all: the whole text
// in decimal (a minus sign only for a signed type, no plus sign, no spaces), and within the
// bounds the option gives.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace cli {

// `text` as a whole number or decimal fraction ("0.25") of Number's type, within
// [low, high]: true and *value, else false with *value unchanged.
template <typename Number>
bool parse_number(std::string_view text, Number low, Number high, Number* value) {
  Number parsed{};
  const char* const end = text.data() + text.size();
  const auto [stop, fault] = std::from_chars(text.data(), end, parsed);
  // Written as !(in range) so that a NaN is refused.
  if (text.empty() || fault != std::errc() || stop != end || !(parsed >= low && parsed <= high)) {
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace cli
