// How modem lines are wired where no device reports them: a plug or cable that ties outputs
// to inputs, and a line that has no wire for an input.
#pragma once

#include "platform/line/line.h"

namespace line {

// RTS to CTS, DTR to DSR and CD: the wiring of a loopback plug and of a null-modem cable.
inline ModemInputs wired_inputs(ModemOutputs outputs) {
  return {outputs.rts, outputs.dtr, outputs.dtr, false};
}

// What a line reports for inputs it has no wire for: the handshake inputs on, no ring.
inline constexpr ModemInputs kInputsOn{true, true, true, false};

}  // namespace line
