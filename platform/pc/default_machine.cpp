// The default machine behind platform.h: the emulated PC wired as the environment says
// (RS232C_LINE, RS232C_TRACE), made on first use. At program start it also sets up how the
// screen shows on a UTF-8 terminal, since the banner is printed before the machine is used,
// and the ends on signals, so that even the banner is not lost to a SIGTERM.
// Its own library, so that only programs link it, never the door.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/exit_signals.h"
#include "platform/line/lines.h"
#include "platform/machine.h"
#include "platform/pc/default_machine.h"
#include "platform/pc/pc.h"
#include "platform/pc/render.h"

namespace pc {

std::unique_ptr<Pc> make_pc_from_environment(std::string* error) {
  const char* setting = std::getenv("RS232C_LINE");
  std::unique_ptr<line::Line> wire = line::open_line(setting ? setting : "sim", error);
  if (!wire) return nullptr;
  const char* trace = std::getenv("RS232C_TRACE");
  if (trace && *trace) {
    wire = line::make_trace_line(std::move(wire), trace, error);
    if (!wire) return nullptr;
  }
  Config config;
  config.line = std::move(wire);
  return std::make_unique<Pc>(std::move(config));
}

}  // namespace pc

namespace platform {

Machine& default_machine() {
  static const std::unique_ptr<pc::Pc> machine = [] {
    std::string error;
    std::unique_ptr<pc::Pc> made = pc::make_pc_from_environment(&error);
    if (!made) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, error.c_str());
      std::exit(1);
    }
    return made;
  }();
  return *machine;
}

}  // namespace platform

namespace {
[[maybe_unused]] const bool terminal_rendering = pc::install_terminal_rendering();
[[maybe_unused]] const bool signals_end_in_order = [] {
  host::end_signals_in_order();
  return true;
}();
}  // namespace
