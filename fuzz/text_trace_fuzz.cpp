// The text trace's reader fed arbitrary bytes: it must take each line or refuse it with the
// input's name and line, never fault; and every event it gives, written again in the text
// form, must read back as the same event.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/trace/text.h"

namespace {

bool same(const trace::Event& a, const trace::Event& b) {
  return a.direction == b.direction && a.kind == b.kind && a.byte == b.byte &&
         a.errors == b.errors && a.on == b.on && a.format == b.format &&
         a.outputs == b.outputs && a.inputs == b.inputs && a.text == b.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trace::TextReader reader(-1, "fuzz", std::string(reinterpret_cast<const char*>(data), size));
  trace::TextEvent read;
  trace::TextReader::Result result;
  while ((result = reader.next(&read)) == trace::TextReader::Result::kEvent) {
    if (read.words.size() > trace::TextReader::kLongestLine) __builtin_trap();
    trace::TextLine line;
    line.stamp(read.event.time_us - reader.midnight_us(), 0, read.event.direction);
    if (read.event.kind == trace::Kind::kByte) {
      line.byte_words(read.event.byte, read.event.errors);
    } else {
      line.put(read.event.text);
    }
    // Words longer than a line of the live trace are cut there, and a line's end takes one
    // carriage return off: only whole words come back.
    if (line.size() == trace::TextLine::kCapacity || line.view().ends_with('\r')) continue;
    trace::TextReader again(-1, "again", std::string(line.view()));
    trace::TextEvent back;
    if (again.next(&back) != trace::TextReader::Result::kEvent) __builtin_trap();
    if (!same(back.event, read.event)) __builtin_trap();
  }
  if (result == trace::TextReader::Result::kError && reader.error().rfind("fuzz:", 0) != 0) {
    __builtin_trap();
  }
  return 0;
}
