// The default machine's settings record, and the environment as the way to fill what a
// program leaves unset.
#include "platform/settings.h"

#include <cstdlib>

namespace {

PlatformSettings settings;

const char* or_environment(const char* given, const char* variable) {
  return given != nullptr ? given : std::getenv(variable);
}

}  // namespace

extern "C" {

PlatformSettings* platform_settings(void) { return &settings; }

PlatformSettings platform_settings_resolved(void) {
  return PlatformSettings{or_environment(settings.line, "RS232C_LINE"),
                          or_environment(settings.trace, "RS232C_TRACE"),
                          or_environment(settings.clock_scale, "RS232C_CLOCK_SCALE"),
                          or_environment(settings.console, "RS232C_CONSOLE")};
}

}  // extern "C"
