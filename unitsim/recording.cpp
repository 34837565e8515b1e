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

// Writes "path:line: why" and returns false, so a reader can report and leave in one statement. It
// keeps a reference to the path, which must outlive it and its copies.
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
  // The blank test comes first and also catches an empty line, on which front() would be
  // undefined.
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
    // Sent bytes join whatever the pause between them, received ones only within kAnswerGap of the
    // event before. Received bytes at 0, 500 and 1800 microseconds make an answer of two bytes,
    // then one of a single byte with a gap of 1300.
    const bool joins = !steps.empty() && steps.back().kind == kind &&
                       (tx || since < kAnswerGap);
    if (joins) {
      steps.back().bytes += byte;
    } else {
      // An expected block has no gap of its own; only what the unit sends carries a pause.
      add({kind, std::string(1, byte), tx ? std::chrono::microseconds(0) : since, 0, {}, false,
           number});
    }
    return true;
  }

  void add(Step step) {
    // A break or a line change also ends the opening, so settings that follow no longer alter the
    // recording's start state.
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

}  // namespace

// The steps of a recording as its lines come, whichever its form (told by its first line
// that is not a comment: a trace's every event begins with the time of day, a script's every
// line with an operation). The last step may still grow: a step is final once another is
// behind it or the file has ended.
class StepParser {
 public:
  StepParser(const std::string& path, std::string* error)
      : path_(path), fail_{path_, error}, steps_(&read_, fail_) {
    read_.path = path;
  }

  // Reads lines until more than one step waits, or to the end (or Q); false on a refused
  // line or a read error.
  bool fill(trace::TextReader& reader) {
    std::string_view text;
    while (!stop_ && read_.steps.size() < 2) {
      if (!reader.next_line(&text)) {
        ended_ = true;
        if (reader.error().empty()) return true;
        *fail_.error = reader.error();
        return false;
      }
      // A line longer than all a replay holds (a script's block is one line).
      if (reader.line_cut()) return too_large_ = false;
      const std::size_t number = static_cast<std::size_t>(reader.line_number());
      lines_ = number;
      if (is_comment_or_blank(text)) continue;
      if (!trace_) {
        trace_ = text[0] >= '0' && text[0] <= '9';
        first_ = number;
      }
      const bool ok = *trace_ ? steps_.line(reader, text)
                              : script_line(number, text, &fuzz_, &stop_, &read_, fail_);
      if (!ok) return false;
    }
    ended_ = ended_ || stop_;
    return true;
  }

  // What the file holds besides its steps, and the steps read so far (read_.steps).
  Recording& read() { return read_; }
  bool ended() const { return ended_; }
  // After a false fill: whether it was a line longer than a replay holds.
  bool too_long_line() const { return !too_large_; }

  // At the end of the file: false with the reason when it recorded nothing.
  bool recorded_something(bool any_step) const {
    if (!trace_) return fail_(lines_ == 0 ? 1 : lines_, "nothing recorded (an empty file)");
    if (!any_step) return fail_(first_, "nothing recorded: no bytes either way");
    return true;
  }

 private:
  std::string path_;
  Failure fail_;
  Recording read_;
  TraceSteps steps_;
  std::optional<bool> trace_;
  uint32_t fuzz_ = 0;
  bool stop_ = false;
  bool ended_ = false;
  bool too_large_ = true;
  std::size_t first_ = 0;
  std::size_t lines_ = 0;
};

namespace {

// Reads the whole recording `reader` reads, `path` naming it. Held: its steps kept, up to
// kMostHeld (`file_size` for the message of one too large; -1 when it is not a regular
// file); else only checked, the steps let go as they are read.
bool read_recording(trace::TextReader& reader, const std::string& path, int64_t file_size,
                    bool held, Recording* recording, std::string* error) {
  const auto too_large = [&] {
    *error = path + ": too large to replay (" +
             (file_size >= 0 ? "a file of " + std::to_string(file_size) + " bytes"
                             : std::string("more than a replay holds")) +
             "; a replay holds at most " + std::to_string(kMostHeld >> 20) +
             " MiB of its recording)";
    return false;
  };
  StepParser parser(path, error);
  std::vector<Step> kept;
  std::size_t held_bytes = 0;
  bool any_step = false;
  bool any_expected = false;
  Recording& read = parser.read();
  for (;;) {
    if (!parser.fill(reader)) return parser.too_long_line() ? too_large() : false;
    // Every step but the last is final.
    const std::size_t final_steps = parser.ended() ? read.steps.size() : read.steps.size() - 1;
    for (std::size_t i = 0; i < final_steps; ++i) {
      Step& step = read.steps[i];
      any_step = true;
      any_expected = any_expected || step.kind == Step::Kind::kExpect;
      if (!held) continue;
      // The steps are all a held replay keeps: bounded, counted as their bytes and the room
      // each takes.
      held_bytes += sizeof(Step) + step.bytes.size();
      if (held_bytes > kMostHeld) return too_large();
      kept.push_back(std::move(step));
    }
    read.steps.erase(read.steps.begin(), read.steps.begin() + static_cast<std::ptrdiff_t>(final_steps));
    // The step still growing: one step is held whole also by a streamed replay.
    if (!read.steps.empty() &&
        (held ? held_bytes : 0) + read.steps.back().bytes.size() > kMostHeld) {
      return too_large();
    }
    if (parser.ended()) break;
  }
  if (!parser.recorded_something(any_step)) return false;
  read.steps = std::move(kept);
  read.streamed = !held;
  read.has_expected = any_expected;
  *recording = std::move(read);
  return true;
}

}  // namespace

std::string hex_bytes(std::string_view bytes) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (char c : bytes) {
    if (!text.empty()) text += ' ';
    // char may be signed, and a byte such as 0xFF would then give a negative index into the table.
    const auto byte = static_cast<uint8_t>(c);
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

bool parse_recording(std::string_view text, const std::string& path, Recording* recording,
                     std::string* error) {
  trace::TextReader reader(-1, path, std::string(text), kLongestLine);
  return read_recording(reader, path, static_cast<int64_t>(text.size()), true, recording,
                        error);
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
  // A regular file is read again by each replay as it plays; what can be read only once (a
  // FIFO) is held.
  struct stat found {};
  const bool regular = ::fstat(file.fd.get(), &found) == 0 && S_ISREG(found.st_mode);
  trace::TextReader reader(file.fd.get(), path, {}, kLongestLine);
  return read_recording(reader, path, regular ? static_cast<int64_t>(found.st_size) : -1,
                        !regular, recording, error);
}

StepReader::StepReader(const std::string& path)
    : file_(host::open_input_file(path)),
      reader_(std::make_unique<trace::TextReader>(file_.fd.get(), path, std::string(),
                                                  kLongestLine)),
      parser_(std::make_unique<StepParser>(path, &error_)) {
  if (!file_.fd.valid()) {
    error_ = file_.message;
    return;
  }
  fill();
}

StepReader::~StepReader() = default;

const Step* StepReader::current() const {
  const std::vector<Step>& steps = parser_->read().steps;
  const bool final = steps.size() > 1 || parser_->ended();
  return error_.empty() && final && !steps.empty() ? &steps.front() : nullptr;
}

void StepReader::next() {
  std::vector<Step>& steps = parser_->read().steps;
  if (!steps.empty()) steps.erase(steps.begin());
  fill();
}

void StepReader::fill() {
  if (error_.empty() && !parser_->fill(*reader_) && parser_->too_long_line()) {
    error_ = reader_->name() + ":" + std::to_string(reader_->line_number()) +
             ": a line longer than a replay holds";
  }
}

}  // namespace unitsim
