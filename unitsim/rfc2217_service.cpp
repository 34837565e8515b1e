// The unit's RFC 2217 service: the session's server role fed what the socket reads.
#include "unitsim/rfc2217_service.h"

#include <chrono>

namespace unitsim {
namespace {

// A server awaits no acknowledgements; the bound is the session's for clients only.
constexpr std::chrono::milliseconds kNoWait{0};

}  // namespace

Rfc2217Service::Rfc2217Service() : session_(rfc2217::Role::kServer, kNoWait, "unitsim") {}

std::string Rfc2217Service::opening() {
  rfc2217::Output out;
  session_.start(&out);
  session_.set_modem_lines(rfc2217::kModemCts | rfc2217::kModemDsr | rfc2217::kModemCd, &out);
  return out.wire;
}

void Rfc2217Service::from_client(const char* bytes, std::size_t count, std::string* data,
                                 std::string* wire) {
  rfc2217::Output out;
  session_.receive(reinterpret_cast<const uint8_t*>(bytes), count, rfc2217::Clock::now(), &out);
  *data += out.data;
  *wire += out.wire;
}

void Rfc2217Service::to_client(std::string_view answer, std::string* wire) {
  rfc2217::Session::escape(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), wire);
}

}  // namespace unitsim
