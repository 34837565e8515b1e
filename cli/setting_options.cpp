// The shared letters' values go through qsample1's walk, so each accepts exactly what
// qsample1 does; the tools' -B takes the driver's whole rate table.
#include "cli/setting_options.h"

#include <string>

#include "cli/settings_text.h"

namespace cli {
namespace {
// qsample1's 1800 has no code of its own: the driver runs 2400 for it.
constexpr int16_t kCodeOf2400 = 5;
}  // namespace

bool is_line_setting(const Given& given) {
  return given.option->id >= kMachineId && given.option->id <= kFlowId;
}

bool apply_tool_rate(std::string_view rate, AppSettings* settings) {
  if (rate == "1800") {
    settings->baud = kCodeOf2400;
    return true;
  }
  const std::string text(rate);
  return cli_rate_code(text.c_str(), &settings->baud) != 0;
}

bool apply_line_setting(const Given& given, AppSettings* settings) {
  if (given.option->id == kFlowId) {
    settings->flow = 1;
    return true;
  }
  std::string program = "walk";
  std::string arg = given.typed;
  char* argv[] = {program.data(), arg.data()};
  AppSettings next = *settings;
  if (options_walk(2, argv, &next, nullptr, nullptr) != OPT_OK) return false;
  *settings = next;
  return true;
}

}  // namespace cli
