// The built-in remote unit as a line ("sim[:OPTIONS]", "sim:replay=FILE[,...]"), for the
// default machine to offer among its lines: the unit engine or a recorded unit at the far end
// of the emulated PC's serial port, on a thread of its own unless it answers at once.
#pragma once

#include "platform/line/lines.h"

namespace unitsim {

// The row of the line table that opens it; OPTIONS as the `unitsim` program's scenario keys.
line::LineKind sim_line_kind();

}  // namespace unitsim
