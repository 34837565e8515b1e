// rslink's options: the station, each command's options, qsample1's line letters and --line.
#include "tools/rslink_options.h"

#include "cli/setting_options.h"

namespace rslink {
namespace {

// clang-format off
constexpr cli::Option kRows[] = {
    {kStation, "station", 0, "N", "this station's number (0 to 65535, or -32768 to -1)",
     "0 to 65535, or -32768 to -1"},
    {kTo, "to", 0, "N", "send: the station to send to", "0 to 65535, or -32768 to -1"},
    {kHeader, "header", 0, "FILE", "send: the header, padded with 0x00 to 128 bytes", nullptr,
     "<file>"},
    {kData, "data", 0, "FILE", "send: the data, at most 2048 bytes", nullptr, "<file>"},
    {kText, "text", 0, "TEXT", "send: TEXT as the data"},
    {kCount, "count", 0, "N", "recv: wait for N messages (default 1)", "1 to 1000000"},
    {kTimeout, "timeout", 0, "S", "recv: wait at most S seconds in all", "0 to 86400"},
    {kOut, "out", 0, "DIR", "recv: each header and data to files in DIR", nullptr,
     "<directory>"},
    cli::kLineOption,
    cli::kMachineOption, cli::kToolBaudOption, cli::kDataBitsOption, cli::kParityOption,
    cli::kStopBitsOption,
    {cli::kHelp, "help", '?', nullptr, "this text"},
};
// clang-format on

constexpr cli::Program kProgram{
    "rslink",
    "Usage: rslink [option...] --station N COMMAND [command option...]\n"
    "\n"
    "One station of the message link.\n"
    "\n"
    "commands\n"
    "  send --to N [--header FILE] (--data FILE | --text TEXT)\n"
    "        send one message; a header shorter than 128 bytes is padded with 0x00,\n"
    "        data of at most 2048 bytes\n"
    "  recv [--count N] [--timeout S] [--out DIR]\n"
    "        wait for N messages (default 1), for at most S seconds in all when given;\n"
    "        one line per message; with --out each header and data go to files in DIR\n"
    "  state  show the send and receive states\n"
    "\n",
    kRows,
    "",
    "one station of the message link",
    "send recv state",
    "options\n"};

}  // namespace

const cli::Program& program() { return kProgram; }

}  // namespace rslink
