// rsterm's profiles: a file of named sections whose keys are rsterm's long options, as tio's
// configuration file holds them:
//   # a comment
//   [unit]
//   line = /dev/ttyUSB0
//   baud = 19200
//   echo
// `rsterm unit` starts with the section's options; the command line's win.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace rsterm {

struct ProfileEntry {
  int line;  // in the file, from 1
  std::string key;
  std::string value;
  bool has_value;  // "key = value", not the key alone
};

// The sections of a file by name, each with its entries in order.
using Profiles = std::map<std::string, std::vector<ProfileEntry>>;

// Reads the sections of `text` (the file `path`). False with `error` ("PATH:LINE: what is
// wrong") on the first line that is neither blank, a # comment, a [name], nor a key with or
// without "= value" under a section; a section named twice is refused too. Keys are not
// checked against the options here.
bool parse_profiles(const std::string& path, const std::string& text, Profiles* profiles,
                    std::string* error);

// The file profiles are read from when --config names none: $XDG_CONFIG_HOME/rsterm/config,
// else $HOME/.config/rsterm/config; empty when neither variable is set.
std::string default_profile_path();

}  // namespace rsterm
