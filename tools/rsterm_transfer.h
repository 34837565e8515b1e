// rsterm's file transfer from inside a session: one file sent or received with the library's
// file transfer over the open port, a progress line on standard error, one result line.
#pragma once

#include <string>

#include "cli/options.h"
#include "tools/rsterm_protocol.h"

namespace rsterm {


// Why a file cannot go over the port with these settings (XON/XOFF would take the file's
// 0x11 and 0x13 bytes, fewer than 8 data bits lose the top bits); empty when it can.
std::string transfer_refusal(const AppSettings& settings);

// Sends the file of `path` (the port open) by `protocol`. The result, as one line for the
// session to show.
std::string send_file(const std::string& path, Protocol protocol);

// Receives into `path` (the port open) by `protocol`: the bytes go to a temporary file beside
// it, renamed to `path` once the transfer has ended well and removed otherwise. XMODEM keeps
// the SUB fill of its last block unless `trim`; YMODEM writes the size its block 0 gives (the
// name it gives is not used).
std::string receive_file(const std::string& path, Protocol protocol, bool trim);

}  // namespace rsterm
