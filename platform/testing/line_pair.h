// The in-process wire that tests play the far end of a controller with.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/line/line.h"

namespace line {

// One end of an in-process wire. Everything is synchronous: a byte sent on one end reaches
// the other end's sink before send() returns, on the caller's thread. Besides the Line it
// offers what a test needs to play the far end of a controller.
class PairEnd : public Line {
 public:
  // Puts `byte` on the wire as a faulty wire delivers it: the other end's sink receives it
  // with `errors` (RxError bits).
  virtual void inject(uint8_t byte, uint8_t errors) = 0;
  // Sends every byte of `bytes` in order, as send() does.
  virtual void put(std::string_view bytes) = 0;
  // The bytes that arrived at this end since the last call, oldest first, kept whether or
  // not a sink is attached; clears them.
  virtual std::string take_received() = 0;
  // The frame format the other end last set (the default Format before any).
  virtual Format peer_format() const = 0;
  // Whether the other end holds a break.
  virtual bool peer_break() const = 0;
  // Sets the other end's modem inputs directly, as a modem raising RI or CD would; they hold
  // until this end next sets its modem outputs.
  virtual void drive_peer_inputs(ModemInputs inputs) = 0;
};

// Two ends of an in-process wire for tests: bytes sent on one end arrive at the other,
// RTS to the other's CTS, DTR to the other's DSR and CD. Either end may be destroyed first;
// what is sent towards a destroyed end is dropped.
struct LinePair {
  std::unique_ptr<PairEnd> a;
  std::unique_ptr<PairEnd> b;
};
LinePair make_line_pair();

}  // namespace line
