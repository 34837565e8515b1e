// The line settings as RS232C_LINE and `unitsim LINE` hand them over: open_line's reading of
// its table, every row and "[CONDITIONS]" in front, with each row's opener standing in for
// the real one (no device, socket or file is opened), and the host-and-port reading the
// network rows share.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/socket.h"
#include "platform/line/conditions.h"
#include "platform/line/lines.h"

namespace {

// What the stand-in openers were handed.
struct Opened {
  int calls = 0;
  std::string_view word;
  std::string setting;
  std::string argument;
};

line::LineKind stand_in(std::string_view word, line::SettingForm form, Opened* opened) {
  return {word, form, word.empty() ? "a path" : word,
          [word, opened](std::string_view setting, std::string_view argument,
                         std::string* error) -> std::unique_ptr<line::Line> {
            ++opened->calls;
            opened->word = word;
            opened->setting = std::string(setting);
            opened->argument = std::string(argument);
            // The network rows read HOST:PORT; what they refuse is named like any failure.
            if (word == "tcp" || word == "rfc2217") {
              host::HostPort peer;
              if (host::split_host_port(argument, 1, &peer) != host::HostPortError::kNone) {
                *error = line::line_error(setting, "bad address");
                return nullptr;
              }
              if (peer.host.empty() || !host::is_port(peer.port, 1)) __builtin_trap();
            }
            return line::make_loop_line();
          }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view setting(reinterpret_cast<const char*>(data), size);
  Opened opened;
  const std::vector<line::LineKind> kinds = {
      stand_in("sim", line::SettingForm::kWordOptions, &opened),
      stand_in("pty", line::SettingForm::kWord, &opened),
      stand_in("listen", line::SettingForm::kWordArgument, &opened),
      stand_in("loop", line::SettingForm::kWord, &opened),
      stand_in("", line::SettingForm::kPath, &opened),
      stand_in("tcp", line::SettingForm::kWordArgument, &opened),
      stand_in("cable", line::SettingForm::kWordArgument, &opened),
      stand_in("rfc2217", line::SettingForm::kWordArgument, &opened),
  };
  std::string error;
  std::optional<line::Conditions> conditions;
  const std::unique_ptr<line::Line> line = line::open_line(setting, &error, &conditions, kinds);
  if (opened.calls > 1) __builtin_trap();
  if (line == nullptr) {
    // Every refusal is one message that names the setting or, behind conditions, its line.
    if (!error.starts_with("line '")) __builtin_trap();
    return 0;
  }
  if (opened.calls != 1 || !error.empty()) __builtin_trap();
  // The row took the setting less its conditions, and its argument is what follows its word.
  std::string_view wiring = setting;
  if (conditions) {
    const std::size_t close = setting.find(']');
    if (!setting.starts_with('[') || close == std::string_view::npos) __builtin_trap();
    wiring = setting.substr(close + 1);
  }
  if (opened.setting != wiring) __builtin_trap();
  if (opened.word.empty()) {
    if (opened.argument != wiring || !(wiring.starts_with("/") || wiring.starts_with("./") ||
                                       wiring.starts_with("../"))) {
      __builtin_trap();
    }
  } else if (!wiring.starts_with(opened.word) ||
             (wiring.size() > opened.word.size() &&
              opened.argument != wiring.substr(opened.word.size() + 1))) {
    __builtin_trap();
  }
  // Without a place for them, conditions are refused.
  std::string refused;
  Opened again;
  const std::vector<line::LineKind> quiet = {stand_in("", line::SettingForm::kPath, &again)};
  if (conditions && line::open_line(setting, &refused, nullptr, quiet) != nullptr) {
    __builtin_trap();
  }
  return 0;
}
