// rsterm's file transfer from inside a session: one file sent or received with the library's
// file transfer over the open port, a progress line on standard error, one result line.
#pragma once

#include <string>

#include "cli/options.h"

namespace rsterm {

// The file transfer's protocol: the library's block transfer, as rsxfer's, or XMODEM
// (128-byte blocks), XMODEM-1K or YMODEM, as lrzsz's sx/rx, sb/rb speak them.
enum class Protocol { kBlock, kXmodem, kXmodem1k, kYmodem };

// "block", "xmodem", "xmodem-1k", "ymodem"; false for any other name.
bool parse_protocol(const std::string& name, Protocol* protocol);
const char* protocol_name(Protocol protocol);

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
