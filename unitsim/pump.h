// The far end of a line driven by the unit: what arrives on the line goes to the unit, what
// the unit sends goes onto the line as it falls due, and the unit's modem lines and break are
// driven onto the line's outputs as a null-modem cable carries them (its CTS on RTS, its DSR
// on DTR). One pump per line, on the thread that runs it; it sleeps while nothing is due.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/line/inbox.h"
#include "platform/line/line.h"
#include "unitsim/far_end.h"
#include "unitsim/rfc2217_service.h"

namespace unitsim {

struct PumpSettings {
  std::optional<line::Format> format;  // programmed on the line at the start (--baud)
  Rfc2217Service* telnet = nullptr;    // the bytes both ways go through this RFC 2217 server
  bool pace = false;                   // with telnet: each byte a character time of the client's
  FarEnd::Clock::duration idle{};      // a peer silent this long ends the pump; zero never
};

enum class PumpEnd { kLost, kStrict, kIdle, kStopped };

class Pump {
 public:
  using Clock = FarEnd::Clock;
  Pump(line::Line& line, FarEnd& unit, PumpSettings settings);
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Serves until the line is lost (`reason` says why), a strict replay meets a byte it did not
  // expect, the peer stays silent past the idle bound or stop() is called. An ending signal
  // (SIGINT, SIGTERM, SIGHUP) ends the process from here, in order (host::end_in_order).
  PumpEnd run(std::string* reason);
  // Any thread: run() returns soon.
  void stop();

  // Any thread: when the peer last sent a byte, and whether the unit has answered a command.
  Clock::time_point last_heard() const { return Clock::time_point(Clock::duration(heard_.load())); }
  bool answered() const { return answered_.load(); }

 private:
  void take_input(Clock::time_point now);
  bool put_output(Clock::time_point now);
  void follow_unit();
  void sleep(bool blocked, Clock::time_point now);

  line::Line& line_;
  FarEnd& unit_;
  PumpSettings settings_;
  std::unique_ptr<line::LineInbox> inbox_;
  std::string wire_;  // with telnet: the bytes for the peer, escaped, behind its answers
  UnitLines lines_;
  bool break_on_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<Clock::rep> heard_;
  std::atomic<bool> answered_{false};
};

}  // namespace unitsim
