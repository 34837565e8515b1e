// rslink's command line as a table: its options, usage text and the man page's summary, in a
// source of their own so that the man page and completion generator links them too.
#pragma once

#include "cli/option_table.h"

namespace rslink {

enum OptionId { kStation, kTo, kHeader, kData, kText, kCount, kTimeout, kOut };

const cli::Program& program();

}  // namespace rslink
