// What a serving loop plays as the unit (the `unitsim` program's loop and the `sim` line's
// thread): the engine's replies or a recorded unit. It owns no descriptor and no thread: its
// caller feeds it, asks what is due, and sleeps until next_due().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/line/line.h"

namespace unitsim {

// The unit's modem outputs as the program's port sees them.
struct UnitLines {
  bool cts = true;
  bool dsr = true;
  bool cd = true;
  bool ri = false;
  friend bool operator==(const UnitLines&, const UnitLines&) = default;
};

// A frame as a recording states it: speed, 5..8 data bits, parity 'N' 'O' 'E' (or 'M' 'S'),
// stop bits in halves (2 = 1, 3 = 1.5, 4 = 2). What a client sets is a line::Format.
struct Frame {
  uint32_t baud = 9600;
  uint8_t data_bits = 8;
  char parity = 'N';
  uint8_t stop_halves = 2;
  friend bool operator==(const Frame&, const Frame&) = default;
};

class FarEnd {
 public:
  using Clock = std::chrono::steady_clock;
  // Output waiting beyond this stops the taking of input until the peer takes some, so a
  // peer that writes without reading cannot grow the queue without bound.
  static constexpr std::size_t kMaxPending = 64 * 1024;

  virtual ~FarEnd() = default;
  // Whether it takes input now (see kMaxPending).
  virtual bool accepting() const = 0;
  // One byte from the line, at `now`.
  virtual void receive(uint8_t byte, Clock::time_point now) = 0;
  // Lets what falls due by `now` happen (a change of the modem lines, a break); the loop
  // calls it before it asks what is due.
  virtual void advance(Clock::time_point now) { (void)now; }
  // The bytes that may go out at `now`; empty when nothing is due.
  virtual std::string_view due(Clock::time_point now) const = 0;
  // `count` bytes of due() went out at `now`.
  virtual void sent(std::size_t count, Clock::time_point now) = 0;
  // When something next falls due; nullopt when nothing is pending.
  virtual std::optional<Clock::time_point> next_due() const = 0;
  // Paces from now on with `delay` before each byte (the line's speed changed).
  virtual void set_byte_delay(std::chrono::microseconds delay) { (void)delay; }

  // The unit's modem outputs and break as they stand.
  virtual UnitLines lines() const { return {}; }
  virtual bool break_on() const { return false; }
  // What the client programmed, where the transport shows it (RFC 2217, the `sim` line).
  virtual void client_frame(const line::Format& format) { (void)format; }
  virtual void client_outputs(bool rts, bool dtr) {
    (void)rts;
    (void)dtr;
  }
  // Whether the unit has answered a command of its peer's.
  virtual bool answered() const { return false; }
  // A recorded unit that met a byte it did not expect under --strict: the program ends, 1.
  virtual bool failed_strictly() const { return false; }
};

}  // namespace unitsim
