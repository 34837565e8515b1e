// The RFC 2217 session: the command table, escaping, the Telnet reader, option negotiation,
// the client's requests with their acknowledgements, and the server's answers.
#include "platform/rfc2217/rfc2217.h"

#include <array>
#include <utility>

namespace rfc2217 {
namespace {

// Longest subnegotiation kept; a longer one (no COM-PORT command is near it) is dropped.
constexpr std::size_t kMaxSubnegotiation = 64;

// The COM-PORT-OPTION commands: name, the least size of their value (the notifications
// also come bare, as a client's poll) and whether the server answers them.
struct CommandRow {
  const char* name;
  uint8_t value_size;
  bool answered;
};
// Indexed directly by command code, so the rows must stay in the order of the Command enum: code 5
// has to find SET-CONTROL. A new command needs its row at the matching position.
constexpr CommandRow kCommands[] = {
    {"SIGNATURE", 0, false},          {"SET-BAUDRATE", 4, true},
    {"SET-DATASIZE", 1, true},        {"SET-PARITY", 1, true},
    {"SET-STOPSIZE", 1, true},        {"SET-CONTROL", 1, true},
    {"NOTIFY-LINESTATE", 0, false},   {"NOTIFY-MODEMSTATE", 0, false},
    {"FLOWCONTROL-SUSPEND", 0, false}, {"FLOWCONTROL-RESUME", 0, false},
    {"SET-LINESTATE-MASK", 1, true},  {"SET-MODEMSTATE-MASK", 1, true},
    {"PURGE-DATA", 1, true},
};
// Codes at or above this count have no row. subnegotiation() drops them before anything indexes
// the table.
constexpr std::size_t kCommandCount = std::size(kCommands);

// Indexed by the SET-CONTROL value, 0 to 19. An entry left out would shift the later names and
// leave a null pointer at the end.
constexpr const char* kControlNames[kLastControl + 1] = {
    "ASK-FLOW",   "FLOW-NONE",   "FLOW-XON-XOFF", "FLOW-HARDWARE", "ASK-BREAK",
    "BREAK-ON",   "BREAK-OFF",   "ASK-DTR",       "DTR-ON",        "DTR-OFF",
    "ASK-RTS",    "RTS-ON",      "RTS-OFF",       "ASK-INBOUND-FLOW", "INBOUND-NONE",
    "INBOUND-XON-XOFF", "INBOUND-HARDWARE", "FLOW-DCD", "FLOW-DTR", "FLOW-DSR"};

// Position is the wire value here and in kStopNames: parity 3 reads "EVEN" and stop size 3 reads
// "1.5".
constexpr const char* kParityNames[] = {"ASK", "NONE", "ODD", "EVEN", "MARK", "SPACE"};
constexpr const char* kStopNames[] = {"ASK", "1", "2", "1.5"};

// SET-CONTROL values fall in groups that each set one thing; an answer belongs to the
// request of its group.
int control_group(uint8_t value) {
  // The tests run upwards, so each one needs only the upper end of its range: 8 (DTR-ON) fails the
  // first two and stops at kDtrOff, giving group 2. The group numbers also index kKindOfGroup in
  // set_control().
  if (value <= kFlowHardware) return 0;
  if (value <= kBreakOff) return 1;
  if (value <= kDtrOff) return 2;
  if (value <= kRtsOff) return 3;
  if (value <= kInboundHardware) return 4;
  return 0;  // DCD, DTR and DSR flow control are outbound flow settings
}

// Most significant byte first: 9600 is 0x2580 and becomes 00 00 25 80. The braces build a string
// of exactly four chars, so zero bytes count towards its length.
std::string be32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

uint32_t read_be32(std::string_view value) {
  uint32_t result = 0;
  // Reads four bytes unchecked, so the caller must have made sure of the size. The cast to uint8_t
  // matters where char is signed: the 0x80 of 9600 would otherwise extend to 0xFFFFFF80 and
  // overwrite the bytes already gathered.
  for (int i = 0; i < 4; ++i) result = result << 8 | static_cast<uint8_t>(value[i]);
  return result;
}

// A command's value as the trace shows it: "9600", "EVEN", "1.5", "DTR-ON".
std::string value_text(uint8_t command, std::string_view value) {
  // The size and range tests let a peer's odd value through without reading past a table. Whatever
  // has no name is shown as the number of its first byte, so data size 8 gives "8".
  if (value.empty()) return "nothing";
  const uint8_t first = static_cast<uint8_t>(value[0]);
  if (command == kSetBaudrate && value.size() >= 4) return std::to_string(read_be32(value));
  if (command == kSetParity && first < std::size(kParityNames)) return kParityNames[first];
  if (command == kSetStopsize && first < std::size(kStopNames)) return kStopNames[first];
  if (command == kSetControl && first <= kLastControl) return kControlNames[first];
  return std::to_string(first);
}

// "SET-BAUDRATE 9600", "SET-CONTROL DTR-ON".
std::string describe(uint8_t command, std::string_view value) {
  return std::string(kCommands[command].name) + ' ' + value_text(command, value);
}

}  // namespace

Session::Session(Role role, std::chrono::milliseconds ack_bound, std::string signature)
    : role_(role), ack_bound_(ack_bound), signature_(std::move(signature)) {
  // The driver does its own XON/XOFF: the server's flow control is off from the start.
  if (role_ == Role::kClient) {
    // Stored as if set_control(kFlowNone) had been called before agreement. on_agreement() sends
    // it, unless another outbound flow value replaces it first.
    last_[kFlow] = std::string(1, static_cast<char>(kFlowNone));
    held_[kFlow] = true;
  }
}

const char* Session::control_name(uint8_t value) {
  return value <= kLastControl ? kControlNames[value] : nullptr;
}

// Appends to the wire and leaves what is already there. A lone 255 in the data would be read by
// the peer as the start of a command, so the bytes 41 FF 42 go out as 41 FF FF 42.
void Session::escape(const uint8_t* bytes, std::size_t count, std::string* wire) {
  for (std::size_t i = 0; i < count; ++i) {
    wire->push_back(static_cast<char>(bytes[i]));
    if (bytes[i] == kIac) wire->push_back(static_cast<char>(kIac));
  }
}

// The client requests only the local side and the server only the remote one, so the other side is
// still kOff and a single refusal is enough. The states also start as kOff, so this holds before
// start() too.
bool Session::com_port_refused() const {
  return com_port_.local == OptionState::kOff && com_port_.remote == OptionState::kOff &&
         !com_port_agreed_;
}

// ---- Negotiation ------------------------------------------------------------------------

void Session::start(Output* out) {
  const auto ask = [out](uint8_t verb, uint8_t option) {
    out->wire += {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
  };
  // Marking both sides as requested before asking tells negotiate() that the peer's DO or WILL is
  // an answer, which needs no reply of ours.
  for (OptionSide* side : {&binary_, &sga_}) {
    side->local = side->remote = OptionState::kRequested;
  }
  ask(kWill, kOptionBinary);
  ask(kDo, kOptionBinary);
  ask(kWill, kOptionSga);
  ask(kDo, kOptionSga);
  // The client offers the option, the server asks for it.
  if (role_ == Role::kClient) {
    com_port_.local = OptionState::kRequested;
    ask(kWill, kOptionComPort);
  } else {
    com_port_.remote = OptionState::kRequested;
    ask(kDo, kOptionComPort);
  }
}

// Handles one three-byte option command. DO and DONT speak of our side of the option, WILL and
// WONT of the peer's, and each side keeps its own state.
void Session::negotiate(uint8_t verb, uint8_t option, Clock::time_point now, Output* out) {
  OptionSide* side = option == kOptionBinary ? &binary_
                     : option == kOptionSga  ? &sga_
                     : option == kOptionComPort ? &com_port_
                                                : nullptr;
  const bool about_us = verb == kDo || verb == kDont;
  const bool yes = verb == kDo || verb == kWill;
  const auto reply = [out, option](uint8_t answer) {
    out->wire += {static_cast<char>(kIac), static_cast<char>(answer), static_cast<char>(option)};
  };
  if (side == nullptr) {  // echo and every other option: declined
    // Only an offer or a request is declined. A WONT or DONT for an unknown option already agrees
    // with us, and answering it could start an endless exchange.
    if (yes) reply(about_us ? kWont : kDont);
    return;
  }
  OptionState& state = about_us ? side->local : side->remote;
  if (yes) {
    // A reply goes out only when the state changes at the peer's wish. From kRequested the peer is
    // answering us, and from kOn it repeats itself, so silence in both cases keeps the two ends
    // from answering each other for ever.
    if (state == OptionState::kOff) reply(about_us ? kWill : kDo);
    state = OptionState::kOn;
    // Runs after the reply has been written, so the peer reads our WILL or DO before the first
    // COM-PORT subnegotiation. The flag keeps agreement on the second side from running it again.
    if (side == &com_port_ && !com_port_agreed_) on_agreement(now, out);
  } else {
    // From kRequested a refusal is the answer to our own request and gets no reply. Only an option
    // that was on is confirmed as switched off.
    if (state == OptionState::kOn) reply(about_us ? kWont : kDont);
    state = OptionState::kOff;
    if (side == &com_port_ && com_port_refused()) {
      out->notes.emplace_back("rfc2217: the peer refuses COM-PORT-OPTION: speed, frame and "
                              "modem lines are not carried");
    }
  }
}

// ---- Reading ----------------------------------------------------------------------------

void Session::receive(const uint8_t* bytes, std::size_t count, Clock::time_point now,
                      Output* out) {
  // The reader's state lives in members, so a command or subnegotiation may be split anywhere
  // between two calls.
  for (std::size_t i = 0; i < count; ++i) read(bytes[i], now, out);
}

// Takes one byte through the Telnet reader. reading_ says what the previous bytes were, and each
// case sets the state for the next byte.
void Session::read(uint8_t byte, Clock::time_point now, Output* out) {
  switch (reading_) {
    case Reading::kData:
      if (byte == kIac) {
        reading_ = Reading::kIac;
      } else {
        out->data.push_back(static_cast<char>(byte));
      }
      break;
    case Reading::kIac:
      reading_ = Reading::kData;
      if (byte == kIac) {
        out->data.push_back(static_cast<char>(kIac));
      } else if (byte == kSb) {
        sub_.clear();
        sub_overflow_ = false;
        reading_ = Reading::kSub;
      } else if (byte >= kWill) {
        verb_ = byte;
        reading_ = Reading::kVerb;
      }  // other commands (NOP, AYT, GA, ...) carry nothing for a serial port
      break;
    case Reading::kVerb:
      reading_ = Reading::kData;
      negotiate(verb_, byte, now, out);
      break;
    case Reading::kSub:
    case Reading::kSubIac:
      // Two states share this case. After an IAC inside the subnegotiation, a second IAC is a
      // literal 255, SE ends the block, and any other byte is a command that breaks it off.
      if (reading_ == Reading::kSub && byte == kIac) {
        reading_ = Reading::kSubIac;
      } else if (reading_ == Reading::kSub || byte == kIac) {
        reading_ = Reading::kSub;
        if (sub_.size() < kMaxSubnegotiation) {
          sub_.push_back(static_cast<char>(byte));
        } else {
          // The bytes kept so far are not acted on, but reading goes on to the closing IAC SE so
          // that the rest of the block does not leak into the data.
          sub_overflow_ = true;
        }
      } else if (byte == kSe) {
        reading_ = Reading::kData;
        if (!sub_overflow_) subnegotiation(now, out);
      } else {
        // A command inside a subnegotiation ends it unfinished; the command stands.
        reading_ = Reading::kIac;
        read(byte, now, out);
      }
      break;
  }
}

// The layout is option, code, value. For example 44, 101, 00 00 25 80 is a server's answer: 101 -
// 100 = 1, SET-BAUDRATE, with the value 9600.
void Session::subnegotiation(Clock::time_point now, Output* out) {
  if (sub_.size() < 2 || static_cast<uint8_t>(sub_[0]) != kOptionComPort) return;
  if (!com_port_agreed_) on_agreement(now, out);  // a peer that skipped the negotiation
  const uint8_t code = static_cast<uint8_t>(sub_[1]);
  const std::string_view value = std::string_view(sub_).substr(2);
  const bool from_server = code >= kServerOffset;
  const uint8_t command = from_server ? static_cast<uint8_t>(code - kServerOffset) : code;
  // The handlers rely on this check: past it, the command has a table row and the value holds at
  // least the bytes they read unconditionally, four for a baud rate and one for the other
  // settings.
  if (command >= kCommandCount || value.size() < kCommands[command].value_size) return;
  // A code running in the wrong direction for our role, such as a request reaching a client, is
  // dropped.
  if (role_ == Role::kClient && from_server) client_answer(command, value, out);
  if (role_ == Role::kServer && !from_server) server_request(command, value, out);
}

void Session::send_subnegotiation(uint8_t code, std::string_view value, Output* out) const {
  out->wire += {static_cast<char>(kIac), static_cast<char>(kSb),
                static_cast<char>(kOptionComPort), static_cast<char>(code)};
  // Only the value needs escaping, since the codes sent here stay far below 255. A baud rate or
  // mask byte may well be 255.
  escape(reinterpret_cast<const uint8_t*>(value.data()), value.size(), &out->wire);
  out->wire += {static_cast<char>(kIac), static_cast<char>(kSe)};
}

void Session::on_agreement(Clock::time_point now, Output* out) {
  // Set first, and both callers test it, so this runs once per session.
  com_port_agreed_ = true;
  if (role_ == Role::kServer) {
    send_modem_state(out);
    return;
  }
  // One command per Kind, in the order of that enum: four settings with a command of their own,
  // then five that share SET-CONTROL.
  static constexpr uint8_t kCommandOf[kKinds] = {kSetBaudrate, kSetDatasize, kSetParity,
                                                 kSetStopsize, kSetControl,  kSetControl,
                                                 kSetControl,  kSetControl,  kSetControl};
  for (int kind = 0; kind < kKinds; ++kind) {
    if (!held_[kind]) continue;
    held_[kind] = false;
    // Goes straight to send_request(), because request() would see the value as equal to last_ and
    // drop it. The wait for the acknowledgement starts now, not when the setting was first
    // requested.
    send_request(kCommandOf[kind], *last_[kind], now, out);
  }
  // Ask for the receive errors of the server's port, and for the modem lines as they stand;
  // servers report them again on every change.
  // Not awaited: many servers never answer it (pySerial's), and a server that does not take
  // it only reports no errors.
  send_subnegotiation(kSetLinestateMask, std::string(1, static_cast<char>(kLineErrors)), out);
  send_subnegotiation(kNotifyModemstate, {}, out);
}

// ---- Client -----------------------------------------------------------------------------

void Session::request(Kind kind, uint8_t command, std::string value, Clock::time_point now,
                      Output* out) {
  // An empty last_ equals no value, so the first request of a kind passes. The value is remembered
  // when requested, not when acknowledged: repeating one the server refused sends nothing, while
  // DTR-ON, DTR-OFF, DTR-ON sends three times.
  if (last_[kind] == value) return;
  last_[kind] = value;
  if (!com_port_agreed_) {
    held_[kind] = true;
    return;
  }
  send_request(command, value, now, out);
}

void Session::send_request(uint8_t command, const std::string& value, Clock::time_point now,
                           Output* out) {
  send_subnegotiation(command, value, out);
  // Appended in sending order with one fixed bound. expire() and next_deadline() depend on that
  // order when they look only at the front.
  pending_.push_back({command, value, now + ack_bound_});
}

void Session::set_baud(uint32_t baud, Clock::time_point now, Output* out) {
  request(kBaud, kSetBaudrate, be32(baud), now, out);
}
void Session::set_data_size(uint8_t bits, Clock::time_point now, Output* out) {
  request(kDataSize, kSetDatasize, std::string(1, static_cast<char>(bits)), now, out);
}
void Session::set_parity(uint8_t parity, Clock::time_point now, Output* out) {
  request(kParity, kSetParity, std::string(1, static_cast<char>(parity)), now, out);
}
void Session::set_stop_size(uint8_t stop_size, Clock::time_point now, Output* out) {
  request(kStopSize, kSetStopsize, std::string(1, static_cast<char>(stop_size)), now, out);
}
void Session::set_control(uint8_t value, Clock::time_point now, Output* out) {
  // Indexed by control_group(), so the order must match its results: BREAK-ON (5) is group 1 and
  // lands on kBreak. Separate kinds keep a DTR request from replacing a held RTS one.
  static constexpr Kind kKindOfGroup[] = {kFlow, kBreak, kDtr, kRts, kInbound};
  request(kKindOfGroup[control_group(value)], kSetControl,
          std::string(1, static_cast<char>(value)), now, out);
}

void Session::client_answer(uint8_t command, std::string_view value, Output* out) {
  if (command == kNotifyModemstate) {
    if (value.empty()) return;
    // The low nibble, which marks changes, is dropped: modem_state() gives levels only.
    modem_state_ = static_cast<uint8_t>(value[0]) & kModemLines;
    return;
  }
  if (command == kNotifyLinestate) {
    const uint8_t errors = value.empty() ? 0 : static_cast<uint8_t>(value[0]) & kLineErrors;
    if (errors == 0) return;
    // The offset counts the data already in this Output: with three bytes received so far, `at` is
    // 3, the byte that comes next. Clearing data between calls without taking line_errors would
    // break the match.
    out->line_errors.push_back({out->data.size(), errors});
    std::string text;
    for (const auto& [bit, name] : {std::pair{kLineBreak, "a break"},
                                    std::pair{kLineFraming, "a framing error"},
                                    std::pair{kLineParity, "a parity error"},
                                    std::pair{kLineOverrun, "an overrun"}}) {
      // The first error follows a space and later ones " and ", so 0x0C ends the note with "a
      // framing error and a parity error".
      if ((errors & bit) != 0) text += (text.empty() ? " " : " and ") + std::string(name);
    }
    out->notes.push_back("rfc2217: the server's port received" + text);
    return;
  }
  if (command == kFlowcontrolSuspend || command == kFlowcontrolResume) {
    const bool suspend = command == kFlowcontrolSuspend;
    // Only a change is noted; a repeated suspend or resume leaves no second line in the trace.
    if (suspend != output_suspended_) {
      out->notes.push_back(suspend ? "rfc2217: the server suspends our output"
                                   : "rfc2217: the server resumes our output");
    }
    output_suspended_ = suspend;
    return;
  }
  if (!kCommands[command].answered) return;
  // Searches from the oldest request, so with two baud rates under way the first answer settles
  // the first one. An answer that matches nothing, like the one to the unawaited
  // SET-LINESTATE-MASK, falls out of the loop unnoticed.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->command != command) continue;
    // All SET-CONTROL requests share one code, so the group decides: an answer of DTR-ON (8, group
    // 2) must not settle a waiting RTS-ON (11, group 3).
    if (command == kSetControl &&
        control_group(static_cast<uint8_t>(it->value[0])) !=
            control_group(static_cast<uint8_t>(value[0]))) {
      continue;
    }
    // Extra bytes after the expected value are ignored, so a longer answer is not taken for a
    // refusal.
    const std::string_view taken = value.substr(0, it->value.size());
    // A differing value still settles the request. Asking for 9600 and getting 19200 notes
    // "SET-BAUDRATE 9600 refused: the server took 19200".
    if (taken != it->value) {
      out->notes.push_back("rfc2217: " + describe(command, it->value) +
                           " refused: the server took " + value_text(command, taken));
    }
    pending_.erase(it);
    return;
  }
}

void Session::expire(Clock::time_point now, Output* out) {
  // A request due exactly at `now` counts as late. The loop can stop at the first one that is not
  // due, as those behind it are due no earlier.
  while (!pending_.empty() && pending_.front().deadline <= now) {
    const Pending& late = pending_.front();
    out->notes.push_back("rfc2217: " + describe(late.command, late.value) +
                         " not acknowledged within " + std::to_string(ack_bound_.count()) +
                         " ms");
    // `late` refers into the queue, so the note has to be built before the entry is removed.
    pending_.pop_front();
  }
}

std::optional<Clock::time_point> Session::next_deadline() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.front().deadline;  // sent in order with one bound: the front is due first
}

// ---- Server -----------------------------------------------------------------------------

void Session::send_modem_state(Output* out) const {
  // modem_lines_ holds high-nibble bits only, so the change bits of the report are zero. The
  // client's mask hides lines it did not ask for.
  send_subnegotiation(kNotifyModemstate + kServerOffset,
                      std::string(1, static_cast<char>(modem_lines_ & modemstate_mask_)), out);
}

void Session::set_modem_lines(uint8_t lines, Output* out) {
  lines &= kModemLines;
  if (lines == modem_lines_) return;
  // Stored even before agreement; on_agreement() then reports the lines as they stand.
  modem_lines_ = lines;
  if (com_port_agreed_) send_modem_state(out);
}

// Applies a valid value, then answers with the setting now in force. A value out of range, or the
// 0 that asks, changes nothing and so reports the current one: data size 9 on a port at 8 is
// answered with 8.
void Session::server_request(uint8_t command, std::string_view value, Output* out) {
  const uint8_t first = value.empty() ? 0 : static_cast<uint8_t>(value[0]);
  const auto answer = [&](std::string taken) {
    send_subnegotiation(command + kServerOffset, taken, out);
  };
  const auto one = [](uint8_t byte) { return std::string(1, static_cast<char>(byte)); };
  PortSettings& s = settings_;
  switch (command) {
    case kSignature:
      // Only a bare SIGNATURE is a query. One that carries text gets no answer.
      if (value.empty()) answer(signature_);
      break;
    case kSetBaudrate:
      if (read_be32(value) != 0) s.baud = read_be32(value);
      answer(be32(s.baud));
      break;
    case kSetDatasize:
      if (first >= 5 && first <= 8) s.data_size = first;
      answer(one(s.data_size));
      break;
    case kSetParity:
      if (first >= kParityNone && first <= kParitySpace) s.parity = first;
      answer(one(s.parity));
      break;
    case kSetStopsize:
      if (first >= kStop1 && first <= kStop1Half) s.stop_size = first;
      answer(one(s.stop_size));
      break;
    case kSetControl:
      switch (first) {
        // The ask values report the state kept in settings_ as the matching SET-CONTROL value:
        // with dtr false, ASK-DTR is answered with DTR-OFF (9).
        case kAskFlow: answer(one(s.flow)); break;
        case kAskBreak: answer(one(s.break_on ? kBreakOn : kBreakOff)); break;
        case kAskDtr: answer(one(s.dtr ? kDtrOn : kDtrOff)); break;
        case kAskRts: answer(one(s.rts ? kRtsOn : kRtsOff)); break;
        case kAskInboundFlow: answer(one(s.inbound_flow)); break;
        case kBreakOn: case kBreakOff: s.break_on = first == kBreakOn; answer(one(first)); break;
        case kDtrOn: case kDtrOff: s.dtr = first == kDtrOn; answer(one(first)); break;
        case kRtsOn: case kRtsOff: s.rts = first == kRtsOn; answer(one(first)); break;
        default:
          // What remains are the flow settings: 14 to 16 go to the inbound field, 1 to 3 and 17 to
          // 19 to the outbound one. Values above 19 are neither stored nor answered.
          if (first > kLastControl) break;
          (control_group(first) == 4 ? s.inbound_flow : s.flow) = first;
          answer(one(first));
          break;
      }
      break;
    case kNotifyLinestate:
      answer(one(0));  // no line errors to report
      break;
    case kNotifyModemstate:
      send_modem_state(out);
      break;
    case kSetLinestateMask:  // no line errors are reported, so any mask holds
      answer(one(first));
      break;
    case kSetModemstateMask:
      // Takes effect from the next modem state report; setting the mask does not send one.
      modemstate_mask_ = first;
      answer(one(first));
      break;
    case kPurgeData:
      // The session keeps no data queue, so acknowledging is all it does here. Values outside 1 to
      // 3 get no answer.
      if (first >= 1 && first <= 3) answer(one(first));
      break;
    default:  // flow control suspend and resume: this server never holds data back
      break;
  }
}

}  // namespace rfc2217
