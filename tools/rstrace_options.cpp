// rstrace's options: the timeline's shape and bounds, the decoder, the output file, the
// summary.
#include "tools/rstrace_options.h"

namespace rstrace {
namespace {

// clang-format off
constexpr cli::Option kRows[] = {
    {kGap, "gap", 0, "MS",
     "a silence longer than MS milliseconds starts a new row (default 10)",
     "milliseconds, a whole number from 0"},
    {kHex, "hex", 0, nullptr, "show the hex column only"},
    {kText, "text", 0, nullptr, "show the text column only"},
    {kFrom, "from", 0, "TIME", "only events from TIME of day on (HH:MM:SS or HH:MM:SS.ffffff)",
     "a time of day, HH:MM:SS or HH:MM:SS.ffffff"},
    {kTo, "to", 0, "TIME", "only events up to TIME of day",
     "a time of day, HH:MM:SS or HH:MM:SS.ffffff"},
    {kDecode, "decode", 0, nullptr,
     "name what is recognised: command lines with their echo, answer and\n"
     "prompt; file-transfer frames with block number, count and checksum;\n"
     "ENQ, ACK, NAK, EOT, CAN; a request and its answer"},
    {kOut, nullptr, 'o', "OUT",
     "write OUT in the form of its extension: .pcapng (Wireshark), .vcd\n"
     "(waveform viewers), .script (umockdev-run --script); OUT is written\n"
     "whole or not at all; a prefix pcapng:, vcd: or script: chooses the\n"
     "form for a path without the extension (a FIFO, /dev/stdout)",
     nullptr, "<file>", cli::kNonEmpty},
    {kSummary, "summary", 0, nullptr, "bytes each way, time span, modem-line changes, errors, faults"},
    {cli::kHelp, "help", 'h', nullptr, "this text"},
};
// clang-format on

constexpr cli::Program kProgram{
    "rstrace",
    "usage: rstrace [options] TRACE       a timeline of the trace on standard output\n"
    "       rstrace -o OUT TRACE          TRACE written again as OUT\n"
    "       rstrace --summary TRACE       what the trace holds, in numbers\n"
    "TRACE is a text trace or a pcapng capture as RS232C_TRACE writes it ('-': standard\n"
    "input).\n",
    kRows,
    "",
    "the line trace as a timeline, a summary, or pcapng, VCD and umockdev files",
    "<file>",
    ""};

}  // namespace

// Hands out the one table that both the tool and the man page and completion generator work from.
// kProgram and kRows have internal linkage, so other sources reach them only through this
// function; both are constexpr objects of static storage, so the reference stays good for the
// whole run. Rows are filled by position, and each carries its id from OptionId, except help,
// which uses the id of cli. The help texts repeat facts kept elsewhere and must change with them:
// the default of 10 ms is gap_us = 10'000 microseconds in TimelineOptions, and the extensions and
// prefixes under -o are those form_of() accepts in rstrace_output.cpp.
const cli::Program& program() { return kProgram; }

}  // namespace rstrace
