// A line under conditions: any line wrapped so that it carries the conditions of a real wire
// for the machine to apply. open_line builds it for a setting "[CONDITIONS]LINE".
#pragma once

#include <memory>
#include <string>

#include "platform/line/conditions.h"
#include "platform/line/line.h"

namespace line {

// Wraps `inner`: every call passes through unchanged, and conditions() gives `conditions`,
// which the machine's serial wiring applies to the traffic on the CPU thread and in machine
// time (pacing, each fault decision, stalls, the cut). `name` is what name() reports.
std::unique_ptr<Line> make_conditioned_line(std::unique_ptr<Line> inner,
                                            const Conditions& conditions, std::string name);

}  // namespace line
