// A command on the line, as picocom runs sz and rz: its standard input and output are the
// line while rsterm stands aside (the screen shows nothing, the keys go to nothing but the
// prefix key then q, which ends the command).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rsterm {

struct CommandEnd {
  int status;        // as a shell gives it: the exit status, or 128 + the ending signal
  std::string text;  // "exited with status 0", "ended by signal 15 (Ctrl-T q)"
};

// Runs `command` with /bin/sh -c on the open port until it ends; its standard error stays
// rsterm's. What it writes goes out at most `step` bytes at a time, so the line and the keys
// are looked at between. Keys are read only when `keys_typed`: `prefix` then q (or Q) ends
// the command's process group with SIGTERM. Bytes received before the call belong to the
// caller.
CommandEnd run_on_line(const std::string& command, uint8_t prefix, bool keys_typed,
                       size_t step);

}  // namespace rsterm
