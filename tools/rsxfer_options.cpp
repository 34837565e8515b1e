// rsxfer's options: qsample1's line letters with every rate of the driver, -X, the time-out,
// the protocol and its choices, and --line.
#include "tools/rsxfer_options.h"

#include "cli/setting_options.h"

namespace rsxfer {
namespace {

// clang-format off
constexpr cli::Option kRows[] = {
    cli::kMachineOption,
    cli::kToolBaudOption,
    cli::kDataBitsOption, cli::kParityOption, cli::kStopBitsOption,
    cli::kFlowOption,
    {kTimeout, nullptr, 'T', "n", "time-out in seconds, 0 to 32767 (default : 10)",
     "0 to 32767", nullptr, cli::kAnyCase | cli::kGlued},
    {kHeader12, "header12", 0, nullptr,
     "send the 12-byte header form (default : the 16-byte form)"},
    {kProtocol, "protocol", 0, "P", "block, xmodem, xmodem-1k or ymodem (default : block)",
     "block, xmodem, xmodem-1k, ymodem", "block xmodem xmodem-1k ymodem"},
    {kTrim, "trim", 0, nullptr,
     "XMODEM receive: drop the SUB bytes that end the file (the fill\n"
     "of its last block; YMODEM needs none)"},
    cli::kLineOption,
    {cli::kHelp, "help", '?', nullptr, "this text"},
};
// clang-format on

constexpr cli::Program kProgram{
    "rsxfer",
    "Usage: rsxfer send [option...] FILE\n"
    "       rsxfer recv [option...] FILE\n"
    "\n"
    "Sends or receives FILE over the serial port of RS232C_LINE in checksummed\n"
    "128-byte blocks, or in XMODEM or YMODEM (as lrzsz's sx/rx and sb/rb speak\n"
    "them). Start the receiving end first. A received file appears under its name\n"
    "only once it is complete.\n"
    "\n",
    kRows,
    "\n"
    "Only 8 data bits with flow control off carry every byte value; any other setting\n"
    "suits text files alone.\n",
    "send or receive a file over the serial port",
    "send recv <file>",
    "options\n"};

}  // namespace

// Hands out the one constexpr table, which lives as long as the process, so callers may keep the
// reference; rsxfer's main uses it for parsing, help, version and refusals. The rows only describe
// the values: main itself checks the time-out against 0 to 32767 and starts from 10, and
// take_protocol matches names against its own list. A changed range, default or protocol name
// therefore has to be changed in both places, or the help text and the refusal message will say
// something other than what main accepts.
const cli::Program& program() { return kProgram; }

}  // namespace rsxfer
