// The parser of line settings. Each backend is a row of the table below: how its setting
// looks and which opener takes it.
#include "platform/line/lines.h"


#include "platform/line/conditions.h"
#include "platform/line/openers.h"

namespace line {

namespace {

// Turns a setting into a line. open_line() first splits off any conditions and opens the remaining
// wiring by calling itself; a plain setting is matched against the rows of kBackends in order, and
// the first row that fits passes it to its opener. A row whose word matches but whose form does
// not ends the search with an error naming the form expected. The same table supplies the list of
// forms for the unknown-line message.
std::unique_ptr<Line> open_loop(std::string_view, std::string_view, std::string*) {
  return make_loop_line();
}

enum class Form {
  kWord,         // "word" alone
  kWordOptions,  // "word" or "word:ARG"
  kWordArgument, // "word:ARG"
  kPath,         // a path: "/...", "./...", "../..."
};

struct Backend {
  std::string_view word;  // the scheme word; unused for kPath
  Form form;
  std::string_view shown;  // how the accepted form is named in messages
  std::unique_ptr<Line> (*open)(std::string_view setting, std::string_view argument,
                                std::string* error);
};

constexpr Backend kBackends[] = {
    {"sim", Form::kWordOptions, "sim[:OPTIONS]", open_sim_line},
    {"loop", Form::kWord, "loop", open_loop},
    {"", Form::kPath, "a device path", open_device_line},
    {"tcp", Form::kWordArgument, "tcp:HOST:PORT", open_tcp_line},
    {"cable", Form::kWordArgument, "cable:PATH:A|B", open_cable_line},
    {"rfc2217", Form::kWordArgument, "rfc2217:HOST:PORT", open_rfc2217_line},
};

bool is_path(std::string_view setting) {
  return setting.starts_with("/") || setting.starts_with("./") || setting.starts_with("../");
}

// "sim[:OPTIONS], loop, a device path, tcp:HOST:PORT, cable:PATH:A|B or rfc2217:HOST:PORT"
std::string accepted_forms() {
  std::string forms;
  const std::size_t count = std::size(kBackends);
  for (std::size_t i = 0; i < count; ++i) {
    // With the six rows of the table, " or " goes before the sixth and ", " before the second to
    // the fifth.
    if (i > 0) forms += (i + 1 == count) ? " or " : ", ";
    forms += kBackends[i].shown;
  }
  return forms;
}

}  // namespace

std::unique_ptr<Line> open_line(std::string_view setting, std::string* error,
                                std::optional<Conditions>* conditions) {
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
    // No place for conditions is passed on, so wiring that brings conditions of its own is
    // refused. The caller's conditions are written only if the line opens.
    std::unique_ptr<Line> opened = open_line(wiring, error);
    if (opened != nullptr) *conditions = given;
    return opened;
  }
  // A plain setting clears whatever an earlier call left here, even if opening then fails.
  if (conditions != nullptr) conditions->reset();
  if (setting.empty()) return open_sim_line("sim", "", error);
  for (const Backend& backend : kBackends) {
    if (backend.form == Form::kPath) {
      if (is_path(setting)) return backend.open(setting, setting, error);
      continue;
    }
    if (!setting.starts_with(backend.word)) continue;
    // For "tcp:host:23" the rest is ":host:23" and the opener gets "host:23"; only the first colon
    // is cut off.
    const std::string_view rest = setting.substr(backend.word.size());
    if (rest.empty()) {
      if (backend.form != Form::kWordArgument) return backend.open(setting, "", error);
    } else if (rest.front() != ':') {
      // The word is merely the start of a longer one, as in "simple", so the later rows still get
      // their turn.
      continue;
    } else if (backend.form != Form::kWord) {
      return backend.open(setting, rest.substr(1), error);
    }
    // Reached by a word that lacks its argument, such as "tcp", or has one it does not take, such
    // as "loop:x". "tcp:" does not come here: its opener is called with an empty argument.
    if (error != nullptr) {
      *error = line_error(setting, std::string("expected ") + std::string(backend.shown));
    }
    return nullptr;
  }
  if (error != nullptr) {
    *error = line_error(setting, "unknown line (expected " + accepted_forms() + ")");
  }
  return nullptr;
}

}  // namespace line
