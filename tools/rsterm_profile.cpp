// Reading rsterm's profile file: one item a line, spaces around names and values dropped, no
// quoting (a value is the rest of its line).
#include "tools/rsterm_profile.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace rsterm {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A section's or a key's name: letters, digits, '-', '_' and '.'.
bool is_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    if (!fits) return false;
  }
  return true;
}

// Bytes of a message that quote the file, with what is not printable escaped.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", b);
      out += escape;
    }
  }
  return out;
}

}  // namespace

bool parse_profiles(const std::string& path, const std::string& text, Profiles* profiles,
                    std::string* error) {
  profiles->clear();
  std::vector<ProfileEntry>* section = nullptr;
  std::map<std::string, int> first_line;
  std::istringstream lines(text);
  std::string raw;
  for (int number = 1; std::getline(lines, raw); ++number) {
    const std::string_view line = trimmed(raw);
    auto refuse = [&](const std::string& why) {
      *error = path + ":" + std::to_string(number) + ": " + why;
      return false;
    };
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return refuse("'" + shown(line) + "' needs a closing ]");
      const std::string_view name = trimmed(line.substr(1, line.size() - 2));
      if (!is_name(name)) {
        return refuse("'" + shown(line) + "': a section's name is letters, digits, - _ and .");
      }
      const std::string key(name);
      if (first_line.count(key) != 0) {
        return refuse("section [" + key + "] again (first at line " +
                      std::to_string(first_line[key]) + ")");
      }
      first_line[key] = number;
      section = &(*profiles)[key];
      continue;
    }
    const size_t equals = line.find('=');
    const std::string_view key = trimmed(line.substr(0, equals));
    if (!is_name(key)) {
      return refuse("'" + shown(line) + "' is no option = value");
    }
    if (section == nullptr) {
      return refuse("'" + shown(key) + "' before any [section]");
    }
    ProfileEntry entry{number, std::string(key), "", equals != std::string_view::npos};
    if (entry.has_value) entry.value = trimmed(line.substr(equals + 1));
    section->push_back(std::move(entry));
  }
  return true;
}

std::string default_profile_path() {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && *config_home != '\0') {
    return std::string(config_home) + "/rsterm/config";
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config/rsterm/config";
  return "";
}

}  // namespace rsterm
