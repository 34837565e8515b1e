// rsterm: a serial terminal over the driver. Typed keys go to the line, what the line sends
// is shown; a prefix key (Ctrl-T) opens a menu, whose q ends the session. A script, read whole
// before the line is opened, may run before the keyboard.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/line_option.h"
#include "tools/rsterm_device_wait.h"
#include "tools/rsterm_options.h"
#include "tools/rsterm_script.h"
#include "tools/rsterm_session.h"

int main(int argc, char** argv) {
  rsterm::Options options;
  std::string message;
  switch (rsterm::parse_options(argc, argv, &options, &message)) {
    case rsterm::Parsed::kUsage:
      return cli::print_help(rsterm::program());
    case rsterm::Parsed::kVersion:
      return cli::print_version(rsterm::program());
    case rsterm::Parsed::kRefused:
      std::fprintf(stderr, "%s\n", message.c_str());
      return 1;
    case rsterm::Parsed::kRun:
      break;
  }
  rsterm::Script script;
  if (!options.script_path.empty() &&
      !rsterm::load_script(options.script_path, &script, &message)) {
    std::fprintf(stderr, "rsterm: %s\n", message.c_str());
    return 1;
  }
  options.keys_typed = isatty(STDIN_FILENO) == 1;
  // Only a person at a terminal, or a capture, is waited for, as a lost line is.
  if (options.reconnect && (options.keys_typed || options.read_only) && script.path.empty()) {
    rsterm::await_device(cli_line_name());
  }
  return rsterm::run_session(options, script);
}
