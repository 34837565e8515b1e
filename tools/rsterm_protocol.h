// The protocols of rsterm's file transfers, by name, for the command line and the transfer.
#pragma once

#include <string>

namespace rsterm {

// The library's block transfer, as rsxfer's, or XMODEM (128-byte blocks), XMODEM-1K or
// YMODEM, as lrzsz's sx/rx, sb/rb speak them.
enum class Protocol { kBlock, kXmodem, kXmodem1k, kYmodem };

// "block", "xmodem", "xmodem-1k", "ymodem"; false for any other name.
bool parse_protocol(const std::string& name, Protocol* protocol);
const char* protocol_name(Protocol protocol);

}  // namespace rsterm
