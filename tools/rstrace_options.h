// rstrace's command line as a table: its options, usage text and the man page's summary, in a
// source of their own so that the man page and completion generator links them too.
#pragma once

#include "cli/option_table.h"

namespace rstrace {

enum OptionId { kGap, kHex, kText, kFrom, kTo, kDecode, kOut, kSummary };

const cli::Program& program();

}  // namespace rstrace
