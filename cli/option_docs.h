// What a program's option table writes at build time: its man page from a hand-written
// source whose OPTIONS paragraphs come from the table, and its bash completion. Each
// program's small generator (made by man/CMakeLists.txt) calls this with the program's table.
#pragma once

#include <string>
#include <string_view>

#include "cli/option_table.h"

namespace cli {

// The man page source with its marks filled: a line "@OPTIONS@" becomes the table's option
// paragraphs, "@VERSION@" the package's version and "@SUMMARY@" the program's summary.
std::string man_page(const Program& program, std::string_view source);

// The generator's command line: "man SOURCE OUT" or "bash OUT". 0, or 1 after a message.
int write_docs(const Program& program, int argc, const char* const* argv);

}  // namespace cli
