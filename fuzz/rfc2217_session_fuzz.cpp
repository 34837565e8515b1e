// The RFC 2217 session fed arbitrary bytes from its peer, in both roles: it must keep its
// state bounded, answer each byte with a bounded amount, and pass data bytes through.
#include <cstddef>
#include <cstdint>

#include "platform/rfc2217/rfc2217.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const rfc2217::Role role = (data[0] & 1) ? rfc2217::Role::kServer : rfc2217::Role::kClient;
  rfc2217::Session session(role, std::chrono::milliseconds(300), "fuzz");
  rfc2217::Output out;
  session.start(&out);
  rfc2217::Clock::time_point now{};
  for (size_t i = 1; i < size; ++i) {
    out = {};
    session.receive(&data[i], 1, now, &out);
    if (out.data.size() > 1 || out.wire.size() > 256 || out.notes.size() > 1) __builtin_trap();
    if (role == rfc2217::Role::kClient && (data[i] & 0x0F) == 0) {
      session.set_control(data[i] >> 4, now, &out);
    }
    now += std::chrono::milliseconds(data[i] & 0x3F);
    session.expire(now, &out);
  }
  return 0;
}
