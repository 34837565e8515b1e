// The remote unit's scenario: what the simulated unit answers, and the table of options that
// set it, shared by the `sim:OPTIONS` line and the `unitsim` program's command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace unitsim {

// What the unit does. The same options set it in-process ("sim:OPTIONS") and as a program.
struct Scenario {
  std::vector<std::string> results = {"120 340 87", "95 210 64", "300 45 92"};
  bool crlf_after_data = false;   // CR LF after each reply's data
  char gs_status = '!';           // status for "GS 0": '!', '%' or '?'
  char n_end_status = '%';        // status for "N" once the results are used up: '%' or '?'
  char e_status = '!';            // status for "E"
  std::string silent_after;       // a command after which the unit says nothing more
  uint32_t byte_delay_us = 0;     // pause before each byte the unit sends (runners apply it)
  bool echo = true;               // echo every received byte
  bool cr_ends_command = false;   // CR ends a command too (people typing in a terminal)
  uint32_t pad = 0;               // filler characters after each result's data (see "pad")
};

// Parses options given as "key" or "key=value" items (the program's --key value and the
// line's comma-separated OPTIONS both come here). false and a message naming the item on error.
//
// Keys: results (";"-separated list of result data, none empty and none holding a status
// character, ">" or a line end), crlf, gs-status (! % ?), n-status (% ?), e-status (! % ?),
// silent-after (a command text), byte-delay (milliseconds, fractional allowed, 0 to 10000),
// pad (0 to 65000: each result's data is followed by a space and that many filler digits
// "0123456789..." before the status, a long reply whose extra field a reader drops), no-echo,
// cr. crlf, no-echo and cr take no value; every other key needs one. On error
// `scenario` is left as it was and `error` (when not null) names the item and what is wrong
// with it.
bool apply_option(std::string_view key, std::string_view value, bool has_value,
                  Scenario* scenario, std::string* error);
// "results=12 34 56;78 90 12,crlf,gs-status=%" -> scenario.
// Comma-separated items, each "key" or "key=value" (split at the first "="); an empty string
// sets nothing. All items are applied or, on the first bad one, none.
bool parse_options(std::string_view options, Scenario* scenario, std::string* error);

}  // namespace unitsim
