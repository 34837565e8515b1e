// The emulated PC made from the environment: the machine programs run on by default.
#pragma once

#include <memory>
#include <string>

#include "platform/pc/pc.h"

namespace pc {

// The PC wired to the line that RS232C_LINE names (the built-in unit when unset), traced to
// the file RS232C_TRACE names when set, with host time and the host console. On a line or
// trace that cannot be opened: nullptr and one line naming the setting and the reason.
std::unique_ptr<Pc> make_pc_from_environment(std::string* error);

}  // namespace pc
