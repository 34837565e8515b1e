// Rows of the option table for what the tools share with qsample1: the letters -M -B -L -P -S
// (values glued, either case, checked by qsample1's own walk), the tools' -X and --line.
#pragma once

#include <string_view>

#include "cli/option_table.h"
#include "cli/options.h"

namespace cli {

// Ids of the shared rows, above any program's own.
enum SettingId {
  kMachineId = 1000, kBaudId, kDataBitsId, kParityId, kStopBitsId, kFlowId, kLineId
};

// clang-format off
inline constexpr Option kMachineOption{
    kMachineId, nullptr, 'M', "n",
    "Machine   n : 0(PC9801), 1(IBMPC), 2(J3100), 3(AX) (default : 0)",
    "0(PC9801), 1(IBMPC), 2(J3100), 3(AX)", "0 1 2 3", kAnyCase | kGlued};
inline constexpr Option kBaudOption{
    kBaudId, nullptr, 'B', "n",
    "Baudrate  n : 1200, 1800, 2400, 4800, 9600, 19200 (default : 9600)",
    "1200, 1800, 2400, 4800, 9600, 19200", "1200 1800 2400 4800 9600 19200", kAnyCase | kGlued};
// The tools' -B (same id): every rate of the driver's table, the IBM type's 57600 and 115200
// included, and qsample1's 1800; taken by apply_tool_rate, not by qsample1's walk.
inline constexpr Option kToolBaudOption{
    kBaudId, nullptr, 'B', "n",
    "Baudrate  n : 75, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400,\n"
    "            57600, 115200 (IBM type only) (default : 9600)",
    "75, 150, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200",
    "75 150 300 600 1200 1800 2400 4800 9600 19200 38400 57600 115200", kAnyCase | kGlued};
inline constexpr Option kDataBitsOption{
    kDataBitsId, nullptr, 'L', "n", "Data bit  n : 5, 6, 7, 8 (default : 8)",
    "5, 6, 7, 8", "5 6 7 8", kAnyCase | kGlued};
inline constexpr Option kParityOption{
    kParityId, nullptr, 'P', "n", "Parity    n : 0(NONE), 1(ODD), 3(EVEN) (default : 0)",
    "0(NONE), 1(ODD), 3(EVEN)", "0 1 3", kAnyCase | kGlued};
inline constexpr Option kStopBitsOption{
    kStopBitsId, nullptr, 'S', "n", "Stop bit  n : 0(1bit), 1(1.5bit), 3(2bit) (default : 0)",
    "0(1bit), 1(1.5bit), 3(2bit)", "0 1 3", kAnyCase | kGlued};
inline constexpr Option kFlowOption{
    kFlowId, nullptr, 'X', nullptr, "XON/XOFF flow control on (default : off)", nullptr, nullptr,
    kAnyCase};
inline constexpr Option kLineOption{
    kLineId, "line", 0, "LINE", "the line to use, overriding RS232C_LINE", nullptr, nullptr,
    kNonEmpty};
// clang-format on

// True for -M -B -L -P -S and -X.
bool is_line_setting(const Given& given);

// Stores a rate of kToolBaudOption's list as its baud code (1800 as 2400's, as qsample1's walk
// does); false, with `settings` unchanged, for any other text. Whether the machine runs it is
// cli_rate_fits_machine's question, once all options are read.
bool apply_tool_rate(std::string_view rate, AppSettings* settings);

// Stores one of -M -B -L -P -S in `settings` as qsample1's walk does, or -X as flow control
// on; false, with `settings` unchanged, for a value the walk does not accept.
bool apply_line_setting(const Given& given, AppSettings* settings);

}  // namespace cli
