// rsxfer's command line as a table: its options, usage text and the man page's summary, in a
// source of their own so that the man page and completion generator links them too.
#pragma once

#include "cli/option_table.h"

namespace rsxfer {

enum OptionId { kTimeout, kHeader12, kProtocol, kTrim };

const cli::Program& program();

}  // namespace rsxfer
