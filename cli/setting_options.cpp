// The shared letters' values go through qsample1's walk, so each accepts exactly what
// qsample1 does.
#include "cli/setting_options.h"

#include <string>

namespace cli {

bool is_line_setting(const Given& given) {
  return given.option->id >= kMachineId && given.option->id <= kFlowId;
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
