// rsterm's file transfer from inside a session: one file sent or received with the library's
// file transfer over the open port, a progress line on standard error, one result line.
#pragma once

#include <string>

#include "cli/options.h"

namespace rsterm {

// Why a file cannot go over the port with these settings (XON/XOFF would take the file's
// 0x11 and 0x13 bytes, fewer than 8 data bits lose the top bits); empty when it can.
std::string transfer_refusal(const AppSettings& settings);

// Sends the file of `path` (the port open). The result, as one line for the session to show.
std::string send_file(const std::string& path);

// Receives into `path` (the port open): the bytes go to a temporary file beside it, renamed
// to `path` once the transfer has ended well and removed otherwise.
std::string receive_file(const std::string& path);

}  // namespace rsterm
