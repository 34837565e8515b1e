// Reading a recorded unit: the two file forms into one list of steps.
#include "unitsim/recording.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace unitsim {
namespace {

// Received bytes closer together than this in a trace are one answer, sent together; a longer
// pause starts an answer of its own after its own gap.
constexpr std::chrono::microseconds kAnswerGap{1000};
// Larger than 32 bits can hold, hence the LL.
constexpr int64_t kDayMicroseconds = 86400LL * 1000000;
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

// Gives -1 for anything but a hex digit, which callers test before using the value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Splits the text into lines without their ends, numbered from 1.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. Blank lines are kept so that index plus
  // one is the line number, and a newline at the very end adds no extra line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_comment_or_blank(std::string_view line) {
  // The blank test comes first and also catches an empty line, on which front() would be
  // undefined.
  return line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#';
}

// "13:52:24.123456" as microseconds of the day.
bool parse_time(std::string_view text, int64_t* micros) {
  // Ten characters are the least that can match: eight for the time, the point and one digit.
  if (text.size() < 10 || text[2] != ':' || text[5] != ':' || text[8] != '.') return false;
  int hours = 0, minutes = 0, seconds = 0;
  if (!parse_number(text.substr(0, 2), &hours) || !parse_number(text.substr(3, 2), &minutes) ||
      !parse_number(text.substr(6, 2), &seconds)) {
    return false;
  }
  std::string_view fraction = text.substr(9);
  if (fraction.empty() || fraction.size() > 9) return false;
  int64_t part = 0;
  if (!parse_number(fraction, &part)) return false;
  // Brings the fraction to six digits: "5" becomes 500000, and "123456789" is cut to 123456.
  for (std::size_t digits = fraction.size(); digits < 6; ++digits) part *= 10;
  for (std::size_t digits = fraction.size(); digits > 6; --digits) part /= 10;
  *micros = ((hours * 60LL + minutes) * 60 + seconds) * 1000000 + part;
  return true;
}

// "NAME=0" or "NAME=1" at `text`, the rest behind it.
bool parse_flag(std::string_view* text, std::string_view name, bool* on) {
  // Needs room for the name, '=' and one digit. A failure further down may leave `text` already
  // shortened, so callers pass a copy.
  if (!text->starts_with(name) || text->size() < name.size() + 2 || (*text)[name.size()] != '=') {
    return false;
  }
  const char value = (*text)[name.size() + 1];
  if (value != '0' && value != '1') return false;
  *on = value == '1';
  text->remove_prefix(name.size() + 2);
  // Eats the single space between flags, so the next call starts right at the next name.
  if (!text->empty()) {
    if (text->front() != ' ') return false;
    text->remove_prefix(1);
  }
  return true;
}

// "9600 8N1", "4800 7E1.5".
bool parse_frame(std::string_view text, Frame* frame) {
  const std::size_t space = text.find(' ');
  // At least three characters must follow the space, as in "8N1", which makes the indexing below
  // valid.
  if (space == std::string_view::npos || text.size() < space + 4) return false;
  if (!parse_number(text.substr(0, space), &frame->baud)) return false;
  const std::string_view shape = text.substr(space + 1);
  if (shape[0] < '5' || shape[0] > '8') return false;
  frame->data_bits = static_cast<uint8_t>(shape[0] - '0');
  frame->parity = shape[1];
  if (std::string_view("NOEMS").find(frame->parity) == std::string_view::npos) return false;
  const std::string_view stop = shape.substr(2);
  // Stop bits are counted in halves to keep 1.5 a whole number: "4800 7E1.5" gives 7 data bits,
  // parity 'E' and stop_halves 3.
  if (stop == "1") {
    frame->stop_halves = 2;
  } else if (stop == "1.5") {
    frame->stop_halves = 3;
  } else if (stop == "2") {
    frame->stop_halves = 4;
  } else {
    return false;
  }
  return true;
}

// Turns trace lines into steps. line() checks the time and direction, event() tells the kinds of
// event apart, and byte() and add() extend the list. Gaps and joining depend on what came before,
// so one reader must be given all lines in file order.
class TraceReader {
 public:
  TraceReader(Recording* recording, Failure fail) : recording_(*recording), fail_(fail) {}

  // The layout is fixed: time, space, two letters of direction, space, event. The event may be
  // missing, which only a "--" line gets away with.
  bool line(std::size_t number, std::string_view text) {
    const std::size_t space = text.find(' ');
    int64_t time = 0;
    if (space == std::string_view::npos || !parse_time(text.substr(0, space), &time) ||
        text.size() < space + 3) {
      return fail_(number, "not an event of a trace: '" + std::string(text) + "'");
    }
    const std::string_view direction = text.substr(space + 1, 2);
    std::string_view rest = text.size() > space + 4 ? text.substr(space + 4) : std::string_view();
    const bool separated = text.size() == space + 3 || text[space + 3] == ' ';
    if (!separated || (direction != "TX" && direction != "RX" && direction != "--")) {
      return fail_(number, "not an event of a trace: '" + std::string(text) + "'");
    }
    // Leaves before gap() is called, so a note does not move the clock and the next event's gap
    // still counts from the event before the note.
    if (direction == "--") return true;  // a note of the line itself
    // With the mark removed, a setting that did not take effect is read like any other.
    for (std::string_view mark : {" (unsupported)", " (failed)"}) {
      if (rest.ends_with(mark)) rest.remove_suffix(mark.size());
    }
    if (!event(number, direction == "TX", rest, time)) {
      return fail_(number, "not an event of a trace: '" + std::string(text) + "'");
    }
    return true;
  }

 private:
  // The time since the latest event before, across midnight. The two directions are stamped
  // on two threads, each just before its line is written, so an event may stand behind one
  // stamped a little later: a step back of less than half a day is no gap, not the next day.
  std::chrono::microseconds gap(int64_t time) {
    if (!last_time_) {
      last_time_ = time;
      return std::chrono::microseconds(0);
    }
    int64_t since = time - *last_time_;
    // From 23:59:59.9 to 00:00:00.1 the difference is -86399800000, below minus half a day, so
    // adding a day gives the true 200000 microseconds.
    if (since < -kDayMicroseconds / 2) since += kDayMicroseconds;
    // last_time_ stays at the later stamp so that no time is counted twice: stamps of 10, 9 and 12
    // ms give 0 and then 2 ms, not 3.
    if (since < 0) return std::chrono::microseconds(0);
    last_time_ = time;
    return std::chrono::microseconds(since);
  }

  // Tries the known shapes in turn; false means none fitted, and line() reports it. Apart from
  // faults, an accepted event calls gap() even when it adds no step, so the next gap is counted
  // from it.
  bool event(std::size_t number, bool tx, std::string_view rest, int64_t time) {
    if (rest.starts_with("fault: ")) return true;  // what line conditions did to a byte
    // The end or a space must follow the two digits, so a word that merely begins with hex letters
    // is not taken for a byte. Text behind the space is ignored.
    if (rest.size() >= 2 && hex_digit(rest[0]) >= 0 && hex_digit(rest[1]) >= 0 &&
        (rest.size() == 2 || rest[2] == ' ')) {
      const char byte = static_cast<char>(hex_digit(rest[0]) * 16 + hex_digit(rest[1]));
      return this->byte(number, tx, byte, gap(time));
    }
    Frame frame;
    if (rest.starts_with("format ") && parse_frame(rest.substr(7), &frame)) {
      // Until the first step the latest format wins; later ones only move the clock.
      if (tx && !started_) recording_.frame = frame;
      gap(time);
      return tx;
    }
    if (rest == "break on" || rest == "break off") {
      const std::chrono::microseconds since = gap(time);
      // Only a break from the unit becomes a step. The values are positional and must follow the
      // order of Step's members.
      if (!tx) add({Step::Kind::kBreak, {}, since, 0, {}, rest == "break on", number});
      return true;
    }
    std::string_view flags = rest;
    bool a = false, b = false, c = false, d = false;
    // The program sets RTS and DTR, the unit the other four, so the direction decides which names
    // are tried. Only the state before the first step is kept.
    if (tx && parse_flag(&flags, "RTS", &a) && parse_flag(&flags, "DTR", &b) && flags.empty()) {
      if (!started_) {
        recording_.rts = a;
        recording_.dtr = b;
      }
      gap(time);
      return true;
    }
    if (!tx && parse_flag(&flags, "CTS", &a) && parse_flag(&flags, "DSR", &b) &&
        parse_flag(&flags, "CD", &c) && parse_flag(&flags, "RI", &d) && flags.empty()) {
      const UnitLines lines{a, b, c, d};
      const std::chrono::microseconds since = gap(time);
      // Before the first step the lines describe how the recording begins, the latest report
      // winning; after it each report is a step to replay.
      if (!started_) {
        recording_.lines_at_start = lines;
      } else {
        add({Step::Kind::kLines, {}, since, 0, lines, false, number});
      }
      return true;
    }
    return false;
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
  // For example "OK^M^J" gives O, K, CR and LF: 'M' is 77 and 'J' is 74, and 64 less is 13 and 10.
  // On failure `bytes` keeps what was decoded so far.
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
      *why = std::string("bad escape '^") + next + "'";
      return false;
    }
  }
  return true;
}

// One line of a umockdev script; `stop` set at Q.
bool script_line(std::size_t number, std::string_view text, uint32_t* fuzz, bool* stop,
                 Recording* recording, const Failure& fail) {
  // The caller has skipped blank lines, so there is a first character.
  const char op = text[0];
  if (text.size() > 1 && text[1] != ' ') {
    return fail(number, "unknown operation '" + std::string(text.substr(0, text.find(' '))) +
                            "' (expected r, w, f, d, Q or #)");
  }
  if (op == 'Q') {
    *stop = true;
    return true;
  }
  if (op != 'r' && op != 'w' && op != 'f' && op != 'd') {
    return fail(number, "unknown operation '" + std::string(1, op) +
                            "' (expected r, w, f, d, Q or #)");
  }
  // Must come before the number is parsed, since what follows 'd' is not a number.
  if (op == 'd') return true;  // the device the script was recorded on
  const std::string_view after = text.size() > 2 ? text.substr(2) : std::string_view();
  // Splits at the first space only, so the data keeps its own spaces: "r 10 A B" has the value 10
  // and the data "A B".
  const std::size_t space = after.find(' ');
  const std::string_view value = after.substr(0, space);
  const std::string_view data =
      space == std::string_view::npos ? std::string_view() : after.substr(space + 1);
  uint32_t number_value = 0;
  if (!parse_number(value, &number_value)) {
    return fail(number, "expected a number after '" + std::string(1, op) + "', got '" +
                            std::string(value) + "'");
  }
  // Holds for the 'w' lines after it until the next 'f'; each takes its own copy of the percentage
  // below.
  if (op == 'f') {
    if (number_value > 100) return fail(number, "fuzz must be a percentage from 0 to 100");
    *fuzz = number_value;
    return true;
  }
  std::string bytes;
  std::string why;
  if (!unescape(data, &bytes, &why)) return fail(number, why);
  // A line without data adds no step, and its number is dropped with it.
  if (bytes.empty()) return true;
  Step step;
  step.kind = op == 'w' ? Step::Kind::kExpect : Step::Kind::kAnswer;
  step.bytes = std::move(bytes);
  step.line = number;
  if (op == 'w') {
    step.fuzz_percent = *fuzz;
  } else {
    // The number of an 'r' line is its pause in milliseconds. That of a 'w' line must parse but is
    // not used.
    step.gap = std::chrono::milliseconds(number_value);
  }
  recording->steps.push_back(std::move(step));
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
  const Failure fail{path, error};
  // Everything is collected here and moved out at the end, so a failure leaves the caller's
  // recording untouched.
  Recording read;
  read.path = path;
  const std::vector<std::string_view> lines = split_lines(text);
  std::size_t first = 0;
  while (first < lines.size() && is_comment_or_blank(lines[first])) ++first;
  if (first == lines.size()) {
    // The line named is the last one, or 1 when the file has none, as lines count from 1.
    return fail(lines.empty() ? 1 : lines.size(), "nothing recorded (an empty file)");
  }
  // A trace's every event begins with the time of day; a script's every line with an operation.
  const bool trace = lines[first][0] >= '0' && lines[first][0] <= '9';
  // The form is chosen once, from the first line that counts, so a file can't mix the two.
  TraceReader reader(&read, fail);
  // script_line keeps no state of its own, so the fuzz in force and the end mark live here between
  // its calls.
  uint32_t fuzz = 0;
  bool stop = false;
  for (std::size_t i = first; i < lines.size() && !stop; ++i) {
    if (is_comment_or_blank(lines[i])) continue;
    const bool ok = trace ? reader.line(i + 1, lines[i])
                          : script_line(i + 1, lines[i], &fuzz, &stop, &read, fail);
    if (!ok) return false;
  }
  // Reached by a trace that holds only settings and by a script that stops at Q before any data.
  if (read.steps.empty()) return fail(first + 1, "nothing recorded: no bytes either way");
  *recording = std::move(read);
  return true;
}

bool load_recording(const std::string& path, Recording* recording, std::string* error) {
  // The stream itself reports no reason, so errno is cleared first; if it is still 0 after a
  // failure, EIO stands in.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  // Only the file's state is tested: copying an empty file sets the fail bit on `text`, not on
  // `file`, and parse_recording then reports it as empty.
  if (!file || file.bad()) {
    *error = path + ": cannot read: " + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return parse_recording(text.str(), path, recording, error);
}

}  // namespace unitsim
