// The emulated PC made from the settings record: the machine programs run on by default.
#pragma once

#include <memory>
#include <string>

#include "platform/pc/pc.h"
#include "platform/settings.h"

namespace pc {

// The PC wired to the line `settings` names (the built-in unit when NULL), traced to its
// trace file when set, with host time (run clock_scale times faster) and the host console.
// Each setting is as its environment variable takes it (platform/settings.h). On a setting,
// line or trace that cannot be used: nullptr and one line naming the setting and the reason.
std::unique_ptr<Pc> make_pc(const PlatformSettings& settings, std::string* error);

}  // namespace pc
