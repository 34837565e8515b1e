// The clock machine of the fuzz targets that run library code, standing as the default machine
// behind platform.h.
#include "fuzz/fuzz_machine.h"

platform::Machine& platform::default_machine() { return fuzz::machine(); }

fuzz::ClockMachine& fuzz::machine() {
  static ClockMachine clock;
  return clock;
}
