// The connection of the lines that reach their far end over TCP (tcp:, rfc2217:): one
// connect, bounded in time, shared by both openers.
#pragma once

#include <string>
#include <string_view>

#include "platform/host/fd.h"

namespace line {

// The connection of a line over TCP: `address` is HOST:PORT, `form` the setting's shape for
// messages ("tcp:HOST:PORT"). Connects within a bound; on failure an invalid descriptor and
// `error` as "line 'SETTING': REASON".
host::UniqueFd connect_line_address(std::string_view setting, std::string_view address,
                                    std::string_view form, std::string* error);

}  // namespace line
