// The unit simulator's engine fed arbitrary line bytes: it must echo, answer and never grow
// without bound. The first byte picks a scenario variant.
#include <cstddef>
#include <cstdint>
#include <string>

#include "unitsim/unit_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unitsim::Scenario scenario;
  scenario.crlf_after_data = data[0] & 0x01;
  scenario.echo = !(data[0] & 0x02);
  scenario.gs_status = (data[0] & 0x04) ? '%' : '!';
  scenario.n_end_status = (data[0] & 0x08) ? '?' : '%';
  scenario.cr_ends_command = data[0] & 0x10;
  unitsim::UnitSim unit(scenario);
  std::string out;
  for (size_t i = 1; i < size; ++i) {
    out.clear();
    unit.receive(data[i], out);
    if (out.size() > 4096) __builtin_trap();
  }
  return 0;
}
