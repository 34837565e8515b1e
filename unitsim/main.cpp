// The `unitsim` program: a remote unit on a terminal device, a pty or a TCP socket.
// Parses the command line and hands over to the host side.
#include <cstdio>
#include <string>

#include "unitsim/serve.h"
#include "unitsim/program.h"

int main(int argc, char** argv) {
  unitsim::ProgramOptions options;
  std::string error;
  if (!unitsim::parse_program_args(argc, argv, &options, &error)) {
    std::fprintf(stderr, "unitsim: %s (see unitsim --help)\n", error.c_str());
    return 1;
  }
  if (options.help) {
    std::fwrite(unitsim::usage_text().data(), 1, unitsim::usage_text().size(), stdout);
    return 0;
  }
  return unitsim::run_program(options);
}
