// Reading a recorded unit: the two file forms into one list of steps, a line at a time (the
// text trace through the trace's own reader), holding the steps alone.
#include "unitsim/recording.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/host/files.h"
#include "platform/trace/text.h"

namespace unitsim {
namespace {

// Received bytes closer together than this in a trace are one answer, sent together; a longer
// pause starts an answer of its own after its own gap.
constexpr std::chrono::microseconds kAnswerGap{1000};
// The most of a recording a replay holds: its steps' bytes and the room of each step.
constexpr std::size_t kMostHeld = std::size_t{64} << 20;
// A umockdev script holds a block a line: a line may be as long as all a replay holds.
constexpr std::size_t kLongestLine = kMostHeld;
// umockdev escapes the bytes below 32 as '^' followed by the byte plus 64, and '^' as "^`".
constexpr char kEscape = '^';
constexpr char kEscapedCaret = '`';
constexpr int kEscapeOffset = 64;

struct Failure {
  const std::string& path;
  std::string* error;
  bool operator()(std::size_t line, const std::string& why) const {
    *error = path + ":" + std::to_string(line) + ": " + why;
    return false;
  }
};

template <typename Number>
bool parse_number(std::string_view text, Number* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool is_comment_or_blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#';
}

// The steps of a text trace, from its events as the trace's reader gives them.
class TraceSteps {
 public:
  TraceSteps(Recording* recording, Failure fail) : recording_(*recording), fail_(fail) {}

  bool line(trace::TextReader& reader, std::string_view text) {
    trace::TextEvent read;
    bool is_event = false;
    std::string why;
    const std::size_t number = static_cast<std::size_t>(reader.line_number());
    if (!reader.take_line(text, &read, &is_event, &why) || (is_event && !event(number, read.event))) {
      return fail_(number, "not an event of a trace: '" + trace::printable(text) + "'");
    }
    return true;
  }

 private:
  // The time since the latest event before. The two directions are stamped on two threads,
  // each just before its line is written, so an event may stand behind one stamped a little
  // later: a step back is no gap.
  std::chrono::microseconds gap(int64_t time) {
    if (!last_time_) {
      last_time_ = time;
      return std::chrono::microseconds(0);
    }
    const int64_t since = time - *last_time_;
    if (since < 0) return std::chrono::microseconds(0);
    last_time_ = time;
    return std::chrono::microseconds(since);
  }

  // false for an event the program's side cannot have made that way (a format received).
  bool event(std::size_t number, const trace::Event& event) {
    using trace::Kind;
    const bool tx = event.direction == trace::Direction::kTx;
    switch (event.kind) {
      case Kind::kNote:
      case Kind::kFault:  // what line conditions did to a byte
        return true;
      case Kind::kByte:
        return byte(number, tx, static_cast<char>(event.byte), gap(event.time_us));
      case Kind::kFormat:
        if (tx && !started_) recording_.frame = frame_of(event.format);
        gap(event.time_us);
        return tx;
      case Kind::kBreak: {
        const std::chrono::microseconds since = gap(event.time_us);
        if (!tx) add({Step::Kind::kBreak, {}, since, 0, {}, event.on, number});
        return true;
      }
      case Kind::kOutputs:
        if (!tx) return false;
        if (!started_) {
          recording_.rts = event.outputs.rts;
          recording_.dtr = event.outputs.dtr;
        }
        gap(event.time_us);
        return true;
      case Kind::kInputs: {
        if (tx) return false;
        const UnitLines lines{event.inputs.cts, event.inputs.dsr, event.inputs.cd,
                              event.inputs.ri};
        const std::chrono::microseconds since = gap(event.time_us);
        if (!started_) {
          recording_.lines_at_start = lines;
        } else {
          add({Step::Kind::kLines, {}, since, 0, lines, false, number});
        }
        return true;
      }
    }
    return false;
  }

  static Frame frame_of(const line::Format& format) {
    Frame frame;
    frame.baud = format.baud;
    frame.data_bits = format.data_bits;
    frame.parity = format.parity == line::Parity::kOdd    ? 'O'
                   : format.parity == line::Parity::kEven ? 'E'
                                                          : 'N';
    frame.stop_halves = format.stop_halves;
    return frame;
  }

  bool byte(std::size_t number, bool tx, char byte, std::chrono::microseconds since) {
    started_ = true;
    std::vector<Step>& steps = recording_.steps;
    const Step::Kind kind = tx ? Step::Kind::kExpect : Step::Kind::kAnswer;
    const bool joins = !steps.empty() && steps.back().kind == kind &&
                       (tx || since < kAnswerGap);
    if (joins) {
      steps.back().bytes += byte;
    } else {
      add({kind, std::string(1, byte), tx ? std::chrono::microseconds(0) : since, 0, {}, false,
           number});
    }
    return true;
  }

  void add(Step step) {
    started_ = true;
    recording_.steps.push_back(std::move(step));
  }

  Recording& recording_;
  Failure fail_;
  std::optional<int64_t> last_time_;
  bool started_ = false;  // a byte or a change of the unit's lines came: the open is over
};

// umockdev's data field, unescaped.
bool unescape(std::string_view data, std::string* bytes, std::string* why) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != kEscape) {
      *bytes += data[i];
      continue;
    }
    if (i + 1 == data.size()) {
      *why = "escape '^' cut short at the end of the line";
      return false;
    }
    const char next = data[++i];
    if (next == kEscapedCaret) {
      *bytes += kEscape;
    } else if (next >= '@' && next <= '_') {
      *bytes += static_cast<char>(next - kEscapeOffset);
    } else {
      *why = "bad escape '^" + trace::printable(std::string_view(&next, 1)) + "'";
      return false;
    }
  }
  return true;
}

// One line of a umockdev script; `stop` set at Q.
bool script_line(std::size_t number, std::string_view text, uint32_t* fuzz, bool* stop,
                 Recording* recording, const Failure& fail) {
  const char op = text[0];
  if (text.size() > 1 && text[1] != ' ') {
    return fail(number, "unknown operation '" + trace::printable(text.substr(0, text.find(' '))) +
                            "' (expected r, w, f, d, Q or #)");
  }
  if (op == 'Q') {
    *stop = true;
    return true;
  }
  if (op != 'r' && op != 'w' && op != 'f' && op != 'd') {
    return fail(number, "unknown operation '" + trace::printable(std::string_view(&op, 1)) +
                            "' (expected r, w, f, d, Q or #)");
  }
  if (op == 'd') return true;  // the device the script was recorded on
  const std::string_view after = text.size() > 2 ? text.substr(2) : std::string_view();
  const std::size_t space = after.find(' ');
  const std::string_view value = after.substr(0, space);
  const std::string_view data =
      space == std::string_view::npos ? std::string_view() : after.substr(space + 1);
  uint32_t number_value = 0;
  if (!parse_number(value, &number_value)) {
    return fail(number, "expected a number after '" + std::string(1, op) + "', got '" +
                            trace::printable(value) + "'");
  }
  if (op == 'f') {
    if (number_value > 100) return fail(number, "fuzz must be a percentage from 0 to 100");
    *fuzz = number_value;
    return true;
  }
  std::string bytes;
  std::string why;
  if (!unescape(data, &bytes, &why)) return fail(number, why);
  if (bytes.empty()) return true;
  Step step;
  step.kind = op == 'w' ? Step::Kind::kExpect : Step::Kind::kAnswer;
  step.bytes = std::move(bytes);
  step.line = number;
  if (op == 'w') {
    step.fuzz_percent = *fuzz;
  } else {
    step.gap = std::chrono::milliseconds(number_value);
  }
  recording->steps.push_back(std::move(step));
  return true;
}

// The recording `reader` reads, `path` naming it; `file_size` for the message of one too
// large to hold (-1 when it is not a regular file).
bool read_recording(trace::TextReader& reader, const std::string& path, int64_t file_size,
                    Recording* recording, std::string* error) {
  const Failure fail{path, error};
  Recording read;
  read.path = path;
  std::optional<bool> trace;
  TraceSteps steps(&read, fail);
  uint32_t fuzz = 0;
  bool stop = false;
  std::size_t first = 0;
  std::size_t held = 0;
  std::size_t steps_seen = 0;
  std::size_t last_size = 0;
  std::string_view text;
  const auto too_large = [&] {
    *error = path + ": too large to replay (" +
             (file_size >= 0 ? "a file of " + std::to_string(file_size) + " bytes"
                             : std::string("more than a replay holds")) +
             "; a replay holds at most " + std::to_string(kMostHeld >> 20) +
             " MiB of its recording)";
    return false;
  };
  while (!stop && reader.next_line(&text)) {
    // A line longer than all a replay holds (a script's block is one line).
    if (reader.line_cut()) return too_large();
    const std::size_t number = static_cast<std::size_t>(reader.line_number());
    if (is_comment_or_blank(text)) continue;
    if (!trace) {
      // A trace's every event begins with the time of day; a script's every line with an
      // operation.
      trace = text[0] >= '0' && text[0] <= '9';
      first = number;
    }
    const bool ok = *trace ? steps.line(reader, text)
                           : script_line(number, text, &fuzz, &stop, &read, fail);
    if (!ok) return false;
    // The steps are all a replay keeps (every client of a served replay plays them from the
    // start): bounded, counted as their bytes and the room each takes. A line adds a step or
    // adds to the last one.
    if (read.steps.size() > steps_seen) {
      for (std::size_t i = steps_seen; i < read.steps.size(); ++i) {
        held += sizeof(Step) + read.steps[i].bytes.size();
      }
    } else if (!read.steps.empty()) {
      held += read.steps.back().bytes.size() - last_size;
    }
    steps_seen = read.steps.size();
    last_size = read.steps.empty() ? 0 : read.steps.back().bytes.size();
    if (held > kMostHeld) return too_large();
  }
  if (!reader.error().empty()) {
    *error = reader.error();
    return false;
  }
  if (!trace) {
    const std::size_t lines = static_cast<std::size_t>(reader.line_number());
    return fail(lines == 0 ? 1 : lines, "nothing recorded (an empty file)");
  }
  if (read.steps.empty()) return fail(first, "nothing recorded: no bytes either way");
  *recording = std::move(read);
  return true;
}

}  // namespace

std::string hex_bytes(std::string_view bytes) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (char c : bytes) {
    if (!text.empty()) text += ' ';
    const auto byte = static_cast<uint8_t>(c);
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

bool parse_recording(std::string_view text, const std::string& path, Recording* recording,
                     std::string* error) {
  trace::TextReader reader(-1, path, std::string(text), kLongestLine);
  return read_recording(reader, path, static_cast<int64_t>(text.size()), recording, error);
}

bool load_recording(const std::string& path, Recording* recording, std::string* error) {
  host::InputFile file = host::open_input_file(path);
  if (file.error_number == EISDIR) {
    *error = file.message;
    return false;
  }
  if (!file.fd.valid()) {
    *error = path + ": cannot read: " + std::strerror(file.error_number);
    return false;
  }
  struct stat found {};
  const int64_t size = ::fstat(file.fd.get(), &found) == 0 && S_ISREG(found.st_mode)
                           ? static_cast<int64_t>(found.st_size)
                           : -1;
  trace::TextReader reader(file.fd.get(), path, {}, kLongestLine);
  return read_recording(reader, path, size, recording, error);
}

}  // namespace unitsim
