// Choosing the trace's form from its setting, and the frame time the encoders share.
#include "platform/trace/encoder.h"

namespace trace {

// Splits a trace setting into form and path, a known prefix winning over the extension, and works
// out how long one character occupies the line.
FormAndPath form_of(std::string_view setting) {
  struct Named {
    std::string_view prefix;
    std::string_view extension;
    Form form;
  };
  constexpr Named kForms[] = {{"pcapng:", ".pcapng", Form::kPcapng},
                              {"vcd:", ".vcd", Form::kVcd},
                              {"text:", "", Form::kText}};
  for (const Named& named : kForms) {
    if (setting.starts_with(named.prefix)) {
      return {named.form, std::string(setting.substr(named.prefix.size()))};
    }
  }
  for (const Named& named : kForms) {
    // The strict size test leaves a bare ".vcd" as the path of a text trace.
    if (!named.extension.empty() && setting.size() > named.extension.size() &&
        setting.ends_with(named.extension)) {
      return {named.form, std::string(setting)};
    }
  }
  return {Form::kText, std::string(setting)};
}

int64_t frame_us(const line::Format& format) {
  const int64_t baud = format.baud == 0 ? 1 : format.baud;
  // Half bits keep one and a half stop bits whole: 8N1 gives 2 * 9 + 2 = 20, at 9600 baud 1041 us.
  const int64_t half_bits =
      2 * (1 + format.data_bits + (format.parity == line::Parity::kNone ? 0 : 1)) +
      format.stop_halves;
  const int64_t us = half_bits * 1'000'000 / (2 * baud);
  return us > 0 ? us : 1;
}

}  // namespace trace
