// A line under conditions: any line wrapped so that its bytes pass through the fault model
// and, when paced, no faster than the programmed frame allows. open_line builds it for a
// setting "[CONDITIONS]LINE".
#pragma once

#include <memory>
#include <string>

#include "platform/line/conditions.h"
#include "platform/line/line.h"

namespace line {

// Wraps `inner`. Bytes both ways go through a delivery thread of the wrapper, which applies
// each fault decision (reported through set_fault_report), holds stalls and, when paced,
// spaces each direction's bytes by the byte time of the format last set. After a cut nothing
// passes either way, the modem inputs read off (reported once to the sink) and the inner
// line's modem outputs are dropped. `name` is what name() reports. On failure (no eventfd):
// nullptr and `error` set; `inner` is closed.
std::unique_ptr<Line> make_conditioned_line(std::unique_ptr<Line> inner,
                                            const Conditions& conditions, std::string name,
                                            std::string* error);

}  // namespace line
