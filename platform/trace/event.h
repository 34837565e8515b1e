// One event of the line trace as the encoders take it: what the text trace writes on one line,
// with its time since the epoch and its parts as values.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/line/line.h"

namespace trace {

// TX: the program's side sent it or set it; RX: it came from the far end; kLine: a note of
// the line itself ("--").
enum class Direction : uint8_t { kTx, kRx, kLine };

enum class Kind : uint8_t {
  kByte,     // `byte` with its receive `errors` (line::RxError bits)
  kFormat,   // `format` programmed
  kOutputs,  // `outputs` set (RTS, DTR)
  kInputs,   // `inputs` as they stand (CTS, DSR, CD, RI)
  kBreak,    // break `on` or off
  kFault,    // a fault of the line's conditions applied to the byte before it
  kNote,     // a note or a lost line
};

struct Event {
  int64_t time_us = 0;  // microseconds since the epoch, UTC
  Direction direction = Direction::kLine;
  Kind kind = Kind::kNote;
  uint8_t byte = 0;
  uint8_t errors = 0;
  bool on = false;
  line::Format format{};
  line::ModemOutputs outputs{};
  line::ModemInputs inputs{};
  // The text trace's words after the direction ("format 9600 8N1 (unsupported)",
  // "fault: drop 0x06", "lost: …"); empty for a byte.
  std::string_view text;
};

}  // namespace trace
