// The default machine behind platform.h: the emulated PC wired as its settings say (line,
// trace, clock scale, console: what the program set, else RS232C_LINE, RS232C_TRACE,
// RS232C_CLOCK_SCALE, RS232C_CONSOLE), made on first use. At
// program start it also sets up the screen (its display, what it shows on a UTF-8 terminal),
// since the banner is printed before the machine is used, and the ends on signals, so that
// even the banner is not lost to a SIGTERM.
// Its own library, so that only programs link it, never the door.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host/exit_signals.h"
#include "platform/line/lines.h"
#include "platform/line/trace_line.h"
#include "platform/machine.h"
#include "platform/pc/default_machine.h"
#include "platform/pc/host_screen.h"
#include "platform/pc/host_clock.h"
#include "platform/pc/pc.h"
#include "platform/pc/render.h"
#include "platform/settings.h"

namespace pc {
namespace {

constexpr uint64_t kUsPerSecond = 1000000;
constexpr uint32_t kMostScale = 1000;
// The longest host wait with no event ahead, as the machine bounds its sleeps on host time.
constexpr uint64_t kLongestHostSleepUs = 1000000;

// Host time run `factor` times faster as a whole: the machine's microseconds, its timers and
// its calendar seconds alike, for process tests that need a bound of the link to run out.
class ScaledHostTime final : public TimeSource {
 public:
  explicit ScaledHostTime(uint32_t factor)
      : factor_(factor), origin_us_(host_.now_us()), calendar_origin_(host_.calendar_seconds()) {}
  uint64_t now_us() override { return origin_us_ + (host_.now_us() - origin_us_) * factor_; }
  // A test setting: every reading exact.
  uint64_t rough_now_us() override { return now_us(); }
  uint64_t rough_lag_us() const override { return 0; }
  uint32_t calendar_seconds() override {
    return calendar_origin_ + static_cast<uint32_t>((now_us() - origin_us_) / kUsPerSecond);
  }
  uint64_t us_to_next_second() override {
    return kUsPerSecond - (now_us() - origin_us_) % kUsPerSecond;
  }
  void sleep_until(uint64_t deadline_us, const WakeSources& wake) override {
    const uint64_t host_deadline =
        deadline_us == kNever
            ? host_.now_us() + kLongestHostSleepUs
            : origin_us_ + (deadline_us - origin_us_ + factor_ - 1) / factor_;
    wait_for_wake(wake, host_deadline);
  }

 private:
  HostTime host_;
  uint64_t factor_;
  uint64_t origin_us_;
  uint32_t calendar_origin_;
};

// RS232C_CLOCK_SCALE: a whole number from 1 to kMostScale; 0 on anything else.
uint32_t clock_scale(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > kMostScale) return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= kMostScale ? value : 0;
}

// The console setting, asked at the first output; a value that is not a setting shows as
// the default until the machine refuses it.
Charset console_charset() {
  Charset charset = Charset::kSjis;
  parse_charset(platform_settings_resolved().console, &charset);
  return charset;
}

}  // namespace

std::unique_ptr<Pc> make_pc(const PlatformSettings& settings, std::string* error) {
  const char* console = settings.console;
  Charset charset = Charset::kSjis;
  if (!parse_charset(console, &charset)) {
    if (error != nullptr) {
      *error = std::string("RS232C_CONSOLE '") + console + "': expected sjis or bytes";
    }
    return nullptr;
  }
  const char* scale = settings.clock_scale;
  uint32_t factor = 1;
  if (scale != nullptr && *scale != '\0') {
    factor = clock_scale(scale);
    if (factor == 0) {
      if (error != nullptr) {
        *error = std::string("RS232C_CLOCK_SCALE '") + scale +
                 "': expected a whole number from 1 to " + std::to_string(kMostScale);
      }
      return nullptr;
    }
  }
  // The trace file first: one that cannot be created ends the program before the line opens.
  const char* trace = settings.trace;
  line::TraceFile trace_file;
  if (trace && *trace) {
    trace_file = line::open_trace_file(trace, error);
    if (trace_file.fd.get() < 0) return nullptr;
  }
  const char* setting = settings.line;
  Config config;
  config.line_name = setting ? setting : "sim";
  std::unique_ptr<line::Line> wire = line::open_line(config.line_name, error, &config.conditions);
  if (!wire) return nullptr;
  wire = line::make_reopenable_line(config.line_name, std::move(wire));
  if (trace_file.fd.get() >= 0) {
    wire = line::make_trace_line(std::move(wire), std::move(trace_file));
    config.faults = dynamic_cast<line::FaultObserver*>(wire.get());
  }
  config.line = std::move(wire);
  if (factor > 1) {
    // Made while the default machine is, so destroyed after it.
    static ScaledHostTime scaled_time(factor);
    config.time = &scaled_time;
  }
  return std::make_unique<Pc>(std::move(config));
}

}  // namespace pc

namespace platform {

Machine& default_machine() {
  static const std::unique_ptr<pc::Pc> machine = [] {
    std::string error;
    std::unique_ptr<pc::Pc> made = pc::make_pc(platform_settings_resolved(), &error);
    if (!made) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, error.c_str());
      std::exit(1);
    }
    return made;
  }();
  return *machine;
}

}  // namespace platform

namespace {
[[maybe_unused]] const bool screen = [] {
  pc::install_host_screen(pc::console_charset);
  return true;
}();
[[maybe_unused]] const bool signals_end_in_order = [] {
  host::end_signals_in_order();
  return true;
}();
}  // namespace
