// A recorded unit's file fed arbitrary bytes: the reader must refuse or accept it without
// fault, and an accepted recording, played against the same bytes as a client's on a clock
// that only moves forward, must never answer more than it holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "unitsim/recording.h"
#include "unitsim/replay_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  unitsim::Recording recording;
  std::string error;
  if (!unitsim::parse_recording(text, "fuzz", &recording, &error)) {
    if (error.rfind("fuzz:", 0) != 0) __builtin_trap();
    return 0;
  }
  std::size_t answerable = 0;
  for (const unitsim::Step& step : recording.steps) answerable += step.bytes.size();
  unitsim::ReplayOptions options;
  options.speed = 0;
  options.fuzz = size > 0 ? data[0] % 101 : 0;
  unitsim::ReplayRunner runner(recording, options, [](const std::string&) {},
                               unitsim::FarEnd::Clock::time_point{});
  unitsim::FarEnd::Clock::time_point now{};
  std::size_t answered = 0;
  for (const char c : text) {
    runner.receive(static_cast<uint8_t>(c), now);
    runner.advance(now);
    for (std::string_view due; !(due = runner.due(now)).empty();) {
      answered += due.size();
      runner.sent(due.size(), now);
    }
    now += std::chrono::milliseconds(1);
  }
  if (answered > answerable) __builtin_trap();
  return 0;
}
