// The `unitsim` program: a remote unit on a terminal device, a pty or a TCP socket.
// Parses the command line and hands over to the host side.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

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
    const std::string_view usage = unitsim::usage_text();
    if (std::fwrite(usage.data(), 1, usage.size(), stdout) != usage.size() ||
        std::fflush(stdout) != 0) {
      std::fprintf(stderr, "unitsim: standard output: %s\n", std::strerror(errno));
      return 1;
    }
    return 0;
  }
  return unitsim::run_program(options);
}
