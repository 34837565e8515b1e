// The protocols' names.
#include "tools/rsterm_protocol.h"

#include <initializer_list>

namespace rsterm {

bool parse_protocol(const std::string& name, Protocol* protocol) {
  for (Protocol p : {Protocol::kBlock, Protocol::kXmodem, Protocol::kXmodem1k, Protocol::kYmodem}) {
    if (name == protocol_name(p)) {
      *protocol = p;
      return true;
    }
  }
  return false;
}

const char* protocol_name(Protocol protocol) {
  switch (protocol) {
    case Protocol::kXmodem: return "xmodem";
    case Protocol::kXmodem1k: return "xmodem-1k";
    case Protocol::kYmodem: return "ymodem";
    default: return "block";
  }
}

}  // namespace rsterm
