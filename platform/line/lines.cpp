// The parser of line settings. Each kind is a row of a table: how its setting looks and which
// opener takes it; the host's rows below, a caller's own in front of them.
#include "platform/line/lines.h"

#include <vector>

#include "platform/line/conditions.h"
#include "platform/line/openers.h"

namespace line {

namespace {

// Gives the loopback plug the signature of the other openers; it takes no argument and never sets
// an error.
std::unique_ptr<Line> open_loop(std::string_view, std::string_view, std::string*) {
  return make_loop_line();
}

// Holds a plain function pointer where LineKind holds a std::function, so the table below can be
// constexpr.
struct HostKind {
  std::string_view word;
  SettingForm form;
  std::string_view shown;
  std::unique_ptr<Line> (*open)(std::string_view setting, std::string_view argument,
                                std::string* error);
};

constexpr HostKind kHostKinds[] = {
    {"loop", SettingForm::kWord, "loop", open_loop},
    {"", SettingForm::kPath, "a device path", open_device_line},
    {"tcp", SettingForm::kWordArgument, "tcp:HOST:PORT", open_tcp_line},
    {"cable", SettingForm::kWordArgument, "cable:PATH:A|B", open_cable_line},
    {"rfc2217", SettingForm::kWordArgument, "rfc2217:HOST:PORT", open_rfc2217_line},
};

// A relative path needs its leading "./" or "../": "dev/ttyS0" is not taken as a path and goes on
// to be compared with the words.
bool is_path(std::string_view setting) {
  return setting.starts_with("/") || setting.starts_with("./") || setting.starts_with("../");
}

// Two path rows always clash, whatever their words. Two word rows clash on the word alone, so an
// own "tcp" of any word form displaces the host's.
bool same_place(const LineKind& own, const HostKind& host) {
  return own.form == SettingForm::kPath ? host.form == SettingForm::kPath
                                        : host.form != SettingForm::kPath && own.word == host.word;
}

// The table in the order it is tried: the caller's own rows, then the host's they leave.
std::vector<LineKind> table_of(std::span<const LineKind> own_kinds) {
  std::vector<LineKind> table(own_kinds.begin(), own_kinds.end());
  for (const HostKind& host : kHostKinds) {
    bool taken = false;
    for (const LineKind& own : own_kinds) taken = taken || same_place(own, host);
    if (!taken) table.push_back({host.word, host.form, host.shown, host.open});
  }
  return table;
}

// "loop, a device path, tcp:HOST:PORT, cable:PATH:A|B or rfc2217:HOST:PORT"
std::string accepted_forms(const std::vector<LineKind>& table) {
  std::vector<std::string_view> shown;
  for (const LineKind& kind : table) {
    // A row with nothing to show can still be opened; it is only left out of the list.
    if (!kind.shown.empty()) shown.push_back(kind.shown);
  }
  std::string forms;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // The last separator is " or ", so three forms read "a, b or c" and a single one stands bare.
    if (i > 0) forms += (i + 1 == shown.size()) ? " or " : ", ";
    forms += shown[i];
  }
  return forms;
}

}  // namespace

std::unique_ptr<Line> open_line(std::string_view setting, std::string* error,
                                std::optional<Conditions>* conditions,
                                std::span<const LineKind> own_kinds) {
  bool has_conditions = false;
  Conditions given;
  std::string_view wiring;
  std::string why;
  if (!split_conditions(setting, &has_conditions, &given, &wiring, &why)) {
    if (error != nullptr) *error = line_error(setting, why);
    return nullptr;
  }
  if (has_conditions) {
    if (conditions == nullptr) {
      if (error != nullptr) *error = line_error(setting, "no conditions are taken here");
      return nullptr;
    }
    // Passing nullptr here means a wiring that again splits into conditions is refused by the
    // check above.
    std::unique_ptr<Line> opened = open_line(wiring, error, nullptr, own_kinds);
    // Stored only on success; a failed opening leaves the caller's value as it was.
    if (opened != nullptr) *conditions = given;
    return opened;
  }
  // Clears what an earlier call may have left, even if no row matches below.
  if (conditions != nullptr) conditions->reset();
  const std::vector<LineKind> table = table_of(own_kinds);
  for (const LineKind& kind : table) {
    // Must come before the word test: the host's path row has an empty word, which is a prefix of
    // every setting.
    if (kind.form == SettingForm::kPath) {
      if (is_path(setting)) return kind.open(setting, setting, error);
      continue;
    }
    if (!setting.starts_with(kind.word)) continue;
    const std::string_view rest = setting.substr(kind.word.size());
    if (rest.empty()) {
      if (kind.form != SettingForm::kWordArgument) return kind.open(setting, "", error);
    } else if (rest.front() != ':') {
      // Only the start of a longer word matched, as "tcp" does in "tcpx:1"; a later row may still
      // fit.
      continue;
    } else if (kind.form != SettingForm::kWord) {
      // For "tcp:host:23" the rest is ":host:23" and the opener gets "host:23". "tcp:" passes an
      // empty argument, left to the opener to judge.
      return kind.open(setting, rest.substr(1), error);
    }
    // The word fits but the shape does not, as with "tcp" alone or "loop:x". The search ends here,
    // so the message names this row's form.
    if (error != nullptr) {
      *error = line_error(setting, std::string("expected ") + std::string(kind.shown));
    }
    return nullptr;
  }
  if (error != nullptr) {
    *error = line_error(setting, "unknown line (expected " + accepted_forms(table) + ")");
  }
  return nullptr;
}

}  // namespace line
