// The unit's RFC 2217 service: the session's server role fed what the socket reads.
#include "unitsim/rfc2217_service.h"

#include <chrono>

#include "platform/line/pacing.h"

namespace unitsim {
namespace {

// A server awaits no acknowledgements; the bound is the session's for clients only.
constexpr std::chrono::milliseconds kNoWait{0};

uint8_t modem_bits(const UnitLines& lines) {
  return static_cast<uint8_t>((lines.cts ? rfc2217::kModemCts : 0) |
                              (lines.dsr ? rfc2217::kModemDsr : 0) |
                              (lines.cd ? rfc2217::kModemCd : 0) |
                              (lines.ri ? rfc2217::kModemRi : 0));
}

}  // namespace

Rfc2217Service::Rfc2217Service() : session_(rfc2217::Role::kServer, kNoWait, "unitsim") {}

std::string Rfc2217Service::opening(const UnitLines& lines) {
  rfc2217::Output out;
  session_.start(&out);
  session_.set_modem_lines(modem_bits(lines), &out);
  return out.wire;
}

void Rfc2217Service::set_lines(const UnitLines& lines, std::string* wire) {
  rfc2217::Output out;
  session_.set_modem_lines(modem_bits(lines), &out);
  *wire += out.wire;
}

// Both strings are appended to, so wire bytes still unsent from an earlier call keep their place
// in front.
void Rfc2217Service::from_client(const char* bytes, std::size_t count, std::string* data,
                                 std::string* wire) {
  rfc2217::Output out;
  session_.receive(reinterpret_cast<const uint8_t*>(bytes), count, rfc2217::Clock::now(), &out);
  *data += out.data;
  *wire += out.wire;
}

// Telnet reserves the byte 255 as its command marker, so a data byte of that value has to be
// doubled. This needs no session state, hence static.
void Rfc2217Service::to_client(std::string_view answer, std::string* wire) {
  rfc2217::Session::escape(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), wire);
}

line::Format Rfc2217Service::format() const {
  const rfc2217::PortSettings& port = session_.settings();
  line::Format format;
  if (port.baud != 0) format.baud = port.baud;
  if (port.data_size >= 5 && port.data_size <= 8) format.data_bits = port.data_size;
  format.parity = port.parity == rfc2217::kAsk || port.parity == rfc2217::kParityNone
                      ? line::Parity::kNone
                  : port.parity == rfc2217::kParityOdd ? line::Parity::kOdd
                                                       : line::Parity::kEven;
  format.stop_halves = port.stop_size == rfc2217::kStop2       ? 4
                       : port.stop_size == rfc2217::kStop1Half ? 3
                                                               : 2;
  return format;
}

line::ModemOutputs Rfc2217Service::outputs() const {
  return {session_.settings().rts, session_.settings().dtr};
}

std::chrono::microseconds Rfc2217Service::character_time() const {
  const uint64_t ns = line::byte_time_ns(format());
  return std::chrono::microseconds((ns + 999) / 1000);
}

}  // namespace unitsim
