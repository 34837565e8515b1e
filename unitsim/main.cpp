// The `unitsim` program: a remote unit on a terminal device, a pty or a TCP socket.
// Parses the command line and hands over to the host side.
#include <cstdio>
#include <string>

#include "cli/option_table.h"
#include "unitsim/program.h"
#include "unitsim/serve.h"

int main(int argc, char** argv) {
  unitsim::ProgramOptions options;
  std::string error;
  if (!unitsim::parse_program_args(argc, argv, &options, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (options.help) return cli::print_help(unitsim::program_table());
  if (options.version) return cli::print_version(unitsim::program_table());
  return unitsim::run_program(options);
}
