// The unit served over RFC 2217 (`unitsim listen:PORT --rfc2217`): the Telnet COM-PORT
// session in the server role between a client's socket and the engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/line/line.h"
#include "platform/rfc2217/rfc2217.h"
#include "unitsim/far_end.h"

namespace unitsim {

// One client's connection. Every request is acknowledged with the value the port takes; the
// modem lines are the unit's (the simulated one's: CTS, DSR and CD on, RI off).
class Rfc2217Service {
 public:
  Rfc2217Service();
  // The option requests to send the client first, and the unit's modem lines.
  std::string opening(const UnitLines& lines);
  // The unit's modem lines changed: reported to the client onto `wire`.
  void set_lines(const UnitLines& lines, std::string* wire);
  // The frame and the outputs as the client set them (a mark or space parity as a parity bit
  // of its own: kEven).
  line::Format format() const;
  line::ModemOutputs outputs() const;
  // Bytes read from the client: the data bytes for the unit are appended to `data`, the
  // answers to its negotiation and requests to `wire`.
  void from_client(const char* bytes, std::size_t count, std::string* data, std::string* wire);
  // What the unit sends, escaped onto `wire`.
  static void to_client(std::string_view answer, std::string* wire);
  // How long one character takes on the port as the client set it: start bit, data bits,
  // parity bit and stop bits at its speed.
  std::chrono::microseconds character_time() const;

 private:
  rfc2217::Session session_;
};

}  // namespace unitsim
