// The unit simulator's option text, as RS232C_LINE=sim:OPTIONS hands it over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "unitsim/unit_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unitsim::Scenario scenario;
  std::string error;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!unitsim::parse_options(text, &scenario, &error) && error.empty()) __builtin_trap();
  return 0;
}
