// The scenario's option table (one row per key) and the parsers of both option forms' items.
#include "unitsim/scenario.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace unitsim {
namespace {

// Longest pause before a byte that byte-delay accepts: far beyond any useful pacing, and
// short enough that a mistyped value cannot wedge a runner for hours.
constexpr double kMaxByteDelayMs = 10000.0;

// Longest filler that pad accepts: replies of many kilobytes, well inside the runners' bound
// on pending output.
constexpr uint32_t kMaxPad = 65000;

using Setter = bool (*)(std::string_view value, Scenario& scenario, std::string& why);

// apply_option() calls set only after checking that a value is present exactly when takes_value
// says so, which is why the flag setters ignore theirs. A setter that returns false must have
// filled why.
struct OptionRow {
  std::string_view key;
  bool takes_value;
  Setter set;
};

bool set_status(std::string_view value, std::string_view allowed, char& status,
                std::string& why) {
  // The size test comes first, so value[0] is never read from an empty value.
  if (value.size() != 1 || allowed.find(value[0]) == std::string_view::npos) {
    why = "status must be one of ";
    for (char c : allowed) {
      why += c;
      if (c != allowed.back()) why += ' ';
    }
    return false;
  }
  status = value[0];
  return true;
}

// Collects into a local list and replaces the scenario's results only when every item has passed.
bool set_results(std::string_view value, Scenario& scenario, std::string& why) {
  std::vector<std::string> results;
  std::size_t start = 0;
  while (true) {
    std::size_t end = value.find(';', start);
    // For "1 2;3 4" the first pass finds the separator at 3 and takes "1 2"; the second starts at
    // 4, finds none and takes the rest.
    std::string_view one = value.substr(start, end == std::string_view::npos ? end : end - start);
    // Catches an empty value, a doubled separator and a trailing one, which leaves start at the
    // end of the text.
    if (one.empty()) {
      why = "empty result";
      return false;
    }
    if (one.find_first_of("!%?>\r\n") != std::string_view::npos) {
      why = "result \"" + std::string(one) + "\" holds a status, prompt or line-end character";
      return false;
    }
    results.emplace_back(one);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  scenario.results = std::move(results);
  return true;
}

bool set_byte_delay(std::string_view value, Scenario& scenario, std::string& why) {
  double ms = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms,
                                   std::chars_format::fixed);
  // The fixed format stops at an exponent, so "1e3" leaves text unread and fails the end test.
  // from_chars also accepts "inf" and "nan"; a nan would slip past both range comparisons, hence
  // isfinite.
  if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(ms) || ms < 0 ||
      ms > kMaxByteDelayMs) {
    why = "delay must be a number of milliseconds from 0 to 10000";
    return false;
  }
  // 0.5 ms becomes 500; the upper limit of 10000 ms gives 10000000, well within 32 bits.
  scenario.byte_delay_us = static_cast<uint32_t>(std::llround(ms * 1000.0));
  return true;
}

bool set_pad(std::string_view value, Scenario& scenario, std::string& why) {
  uint32_t count = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
  // Parsing into an unsigned type refuses a minus sign, and a number too large for 32 bits comes
  // back as an error in ec instead of wrapping.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
      count > kMaxPad) {
    why = "pad must be a number of characters from 0 to 65000";
    return false;
  }
  scenario.pad = count;
  return true;
}

constexpr OptionRow kOptions[] = {
    {"results", true, set_results},
    {"crlf", false,
     [](std::string_view, Scenario& s, std::string&) {
       s.crlf_after_data = true;
       return true;
     }},
    {"gs-status", true,
     [](std::string_view v, Scenario& s, std::string& why) {
       return set_status(v, "!%?", s.gs_status, why);
     }},
    {"n-status", true,
     [](std::string_view v, Scenario& s, std::string& why) {
       return set_status(v, "%?", s.n_end_status, why);
     }},
    {"e-status", true,
     [](std::string_view v, Scenario& s, std::string& why) {
       return set_status(v, "!%?", s.e_status, why);
     }},
    {"silent-after", true,
     [](std::string_view v, Scenario& s, std::string& why) {
       if (v.empty() || v.find_first_of("\r\n") != std::string_view::npos) {
         why = "needs a command text without line ends";
         return false;
       }
       // Copies the text, so the scenario does not depend on the caller's buffer.
       s.silent_after = v;
       return true;
     }},
    {"byte-delay", true, set_byte_delay},
    {"pad", true, set_pad},
    {"no-echo", false,
     [](std::string_view, Scenario& s, std::string&) {
       s.echo = false;
       return true;
     }},
    {"cr", false,
     [](std::string_view, Scenario& s, std::string&) {
       s.cr_ends_command = true;
       return true;
     }},
};

const OptionRow* find_option(std::string_view key) {
  for (const OptionRow& row : kOptions) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

}  // namespace

// has_value tells "pad=" from "pad": the first reaches the setter with an empty value and gets its
// message, the second is refused here as needing a value.
bool apply_option(std::string_view key, std::string_view value, bool has_value,
                  Scenario* scenario, std::string* error) {
  std::string why;
  const OptionRow* row = find_option(key);
  if (row == nullptr) {
    why = "unknown option";
  } else if (row->takes_value && !has_value) {
    why = "needs a value";
  } else if (!row->takes_value && has_value) {
    why = "takes no value";
  } else {
    // The setter works on a copy, so a failure leaves the caller's scenario untouched whatever the
    // setter did before failing.
    Scenario changed = *scenario;
    if (row->set(value, changed, why)) {
      *scenario = std::move(changed);
      return true;
    }
  }
  if (error != nullptr) {
    std::string item(key);
    if (has_value) item += "=" + std::string(value);
    *error = "option \"" + item + "\": " + why;
  }
  return false;
}

bool parse_options(std::string_view options, Scenario* scenario, std::string* error) {
  // Without this the loop would see one empty item and report an error.
  if (options.empty()) return true;
  // Items build up in this copy and replace the caller's scenario only after the last one. A
  // repeated key overrides the earlier one: "pad=5,pad=7" gives 7.
  Scenario changed = *scenario;
  std::size_t start = 0;
  while (true) {
    // Commas are split before keys are looked at, so no value can hold one here:
    // "silent-after=a,b" yields a second item "b", an unknown option.
    std::size_t end = options.find(',', start);
    std::string_view item =
        options.substr(start, end == std::string_view::npos ? end : end - start);
    std::size_t equals = item.find('=');
    bool has_value = equals != std::string_view::npos;
    // With no "=" equals is npos and the whole item becomes the key.
    std::string_view key = item.substr(0, equals);
    std::string_view value = has_value ? item.substr(equals + 1) : std::string_view();
    // Tested before apply_option(), which would call it an unknown option; a trailing comma ends
    // up here too.
    if (item.empty()) {
      if (error != nullptr) *error = "empty option item in \"" + std::string(options) + "\"";
      return false;
    }
    if (!apply_option(key, value, has_value, &changed, error)) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  *scenario = std::move(changed);
  return true;
}

}  // namespace unitsim
