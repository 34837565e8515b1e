// Reading the text trace back: the header lines, then one event per line as the trace line
// writes it ("HH:MM:SS.uuuuuu DIR WORDS"). Times of day run on past midnight.
#include "tools/rstrace_reader.h"

#include <time.h>

#include <cctype>
#include <charconv>
#include <string_view>

namespace rstrace {
namespace {

// Turns the lines of a text trace into events with absolute times, stopping at the first line it
// cannot read. read_trace checks the fixed columns of a line (time, direction) and hands the rest
// to parse_words, which picks the event's kind from how the words begin and calls parse_format or
// flag for the details. The date header sets the origin that later events' times are added to, so
// it has to come before them. A failure names the input and mostly the line number, and leaves the
// events read so far in the caller's Trace.
constexpr int64_t kDayUs = 86'400'000'000;

// Reads exactly `count` decimal digits at `at`. `*value` is written only when all of them are
// there, and the bounds check lets callers pass positions beyond the end of the text.
bool digits(std::string_view text, std::size_t at, std::size_t count, int64_t* value) {
  if (at + count > text.size()) return false;
  int64_t v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    // isdigit is undefined for negative values, which a plain char above 127 can be; hence the
    // cast.
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "# date YYYY-MM-DD +HHMM": local midnight of that day as microseconds since the epoch.
bool parse_date(std::string_view text, int64_t* midnight_us) {
  // The columns are fixed: the year at 7, the month at 12, the day at 15, the sign at 18 and the
  // offset's four digits from 19, which makes the minimum length 23.
  int64_t year = 0, month = 0, day = 0, hours = 0, minutes = 0;
  if (text.size() < 23 || !digits(text, 7, 4, &year) || text[11] != '-' ||
      !digits(text, 12, 2, &month) || text[14] != '-' || !digits(text, 15, 2, &day) ||
      text[17] != ' ' || (text[18] != '+' && text[18] != '-') || !digits(text, 19, 2, &hours) ||
      !digits(text, 21, 2, &minutes)) {
    return false;
  }
  tm date{};
  date.tm_year = static_cast<int>(year - 1900);
  date.tm_mon = static_cast<int>(month - 1);
  date.tm_mday = static_cast<int>(day);
  // timegm takes the date as UTC, so the zone's offset is subtracted from its result: with "+0200"
  // the offset is 7,200 s, and local midnight is 22:00 UTC of the day before.
  const int64_t offset = (text[18] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  *midnight_us = (static_cast<int64_t>(timegm(&date)) - offset) * 1'000'000;
  return true;
}

// Finds `name` in `words` and reads the 0 or 1 after its "=". False when the name, the "=" or a
// valid digit is missing, and `*on` then keeps its value.
bool flag(std::string_view words, std::string_view name, bool* on) {
  const std::size_t at = words.find(name);
  if (at == std::string_view::npos || at + name.size() + 1 >= words.size() + 1 ||
      words.substr(at + name.size(), 1) != "=") {
    return false;
  }
  // The '?' stands in for a value when the words end at the "=", and fails the test below.
  const char value = at + name.size() + 1 < words.size() ? words[at + name.size() + 1] : '?';
  if (value != '0' && value != '1') return false;
  *on = value == '1';
  return true;
}

// "9600 8N1", "2400 7E1.5", "19200 8O2".
bool parse_format(std::string_view words, line::Format* format) {
  const std::size_t space = words.find(' ');
  if (space == std::string_view::npos || space + 3 > words.size()) return false;
  uint32_t baud = 0;
  const auto [end, fault] = std::from_chars(words.data(), words.data() + space, baud);
  // The number must fill everything before the space, so "9600x 8N1" is refused, as is a speed of
  // 0.
  if (fault != std::errc() || end != words.data() + space || baud == 0) return false;
  std::string_view frame = words.substr(space + 1);
  // Only the word after the speed is the frame; anything behind a further space is ignored.
  frame = frame.substr(0, frame.find(' '));
  if (frame.size() < 3 || frame[0] < '5' || frame[0] > '8') return false;
  format->baud = baud;
  format->data_bits = static_cast<uint8_t>(frame[0] - '0');
  switch (frame[1]) {
    case 'N': format->parity = line::Parity::kNone; break;
    case 'O': format->parity = line::Parity::kOdd; break;
    case 'E': format->parity = line::Parity::kEven; break;
    default: return false;
  }
  // Stop bits are counted in halves, so that 1.5 can be held as the whole number 3.
  const std::string_view stop = frame.substr(2);
  if (stop == "1") {
    format->stop_halves = 2;
  } else if (stop == "1.5") {
    format->stop_halves = 3;
  } else if (stop == "2") {
    format->stop_halves = 4;
  } else {
    return false;
  }
  return true;
}

// The event of the words after the direction; false when they say none.
bool parse_words(std::string_view words, trace::Event* event) {
  using trace::Kind;
  // Events of the line itself are notes whatever their words say, so this comes before the tests
  // below: "41" after "--" is text, not a byte.
  if (event->direction == trace::Direction::kLine) {
    event->kind = Kind::kNote;
    return true;
  }
  const int high = words.size() >= 2 ? hex_digit(words[0]) : -1;
  const int low = words.size() >= 2 ? hex_digit(words[1]) : -1;
  // A byte is two hex digits, alone or followed by two spaces. The spaces matter: "fault: " also
  // begins with two hex digits, and only the "ul" after them keeps it from being read as the byte
  // FA.
  if (high >= 0 && low >= 0 && (words.size() == 2 || words.substr(2, 2) == "  ")) {
    event->kind = Kind::kByte;
    event->byte = static_cast<uint8_t>(high * 16 + low);
    // Error words are looked for from the fifth character on, each with a space before it: "41  A
    // parity" gives the byte 0x41 with the parity error set. Several can be set together.
    const std::string_view rest = words.size() > 4 ? words.substr(4) : std::string_view();
    if (rest.find(" parity") != std::string_view::npos) event->errors |= line::kRxParity;
    if (rest.find(" framing") != std::string_view::npos) event->errors |= line::kRxFraming;
    if (rest.find(" overrun") != std::string_view::npos) event->errors |= line::kRxOverrun;
    return true;
  }
  if (words.starts_with("format ")) {
    event->kind = Kind::kFormat;
    return parse_format(words.substr(7), &event->format);
  }
  if (words.starts_with("RTS=")) {
    event->kind = Kind::kOutputs;
    return flag(words, "RTS", &event->outputs.rts) && flag(words, "DTR", &event->outputs.dtr);
  }
  if (words.starts_with("CTS=")) {
    event->kind = Kind::kInputs;
    // The space in " CD" ties the match to the start of a word.
    return flag(words, "CTS", &event->inputs.cts) && flag(words, "DSR", &event->inputs.dsr) &&
           flag(words, " CD", &event->inputs.cd) && flag(words, "RI", &event->inputs.ri);
  }
  if (words.starts_with("break o")) {
    event->kind = Kind::kBreak;
    event->on = words.starts_with("break on");
    // The shared prefix "break o" leads here for other words too; those that are neither on nor
    // off make the line invalid.
    return event->on || words.starts_with("break off");
  }
  if (words.starts_with("fault: ")) {
    event->kind = Kind::kFault;
    return true;
  }
  return false;
}

}  // namespace

bool read_trace(std::istream& in, const std::string& name, Trace* trace, std::string* error) {
  // Without a date header this stays 0, and event times count from the midnight of the first day.
  int64_t midnight_us = 0;
  int64_t day_us = 0;
  int64_t last_us = -1;
  int number = 0;
  for (std::string text; std::getline(in, text);) {
    ++number;
    // Accepts files with CR LF line ends; getline takes off only the LF.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const std::string_view view(text);
    if (view.starts_with("# line ")) {
      trace->line_name = text.substr(7);
      continue;
    }
    if (view.starts_with("# date ")) {
      if (!parse_date(view, &midnight_us)) {
        *error = name + ":" + std::to_string(number) + ": not a date: '" + text + "'";
        return false;
      }
      continue;
    }
    if (view.starts_with("#") || view.empty()) continue;
    int64_t hours = 0, minutes = 0, seconds = 0, micros = 0;
    TracedEvent traced;
    // The parameter `trace` does not get in the way of the namespace here: before "::" the
    // language looks up only namespaces and types.
    trace::Event& event = traced.event;
    // The time fills columns 0 to 14, the direction 16 and 17, and the words start at 19. The
    // length test guards the direct indexing after it.
    const bool stamped = view.size() >= 19 && digits(view, 0, 2, &hours) && view[2] == ':' &&
                         digits(view, 3, 2, &minutes) && view[5] == ':' &&
                         digits(view, 6, 2, &seconds) && view[8] == '.' &&
                         digits(view, 9, 6, &micros) && view[15] == ' ' &&
                         view[18] == ' ' && hours < 24 && minutes < 60 && seconds < 60;
    // A line without a valid stamp gets an empty direction, and so ends in the same error as an
    // unknown one.
    const std::string_view direction = stamped ? view.substr(16, 2) : std::string_view();
    if (direction == "TX") {
      event.direction = trace::Direction::kTx;
    } else if (direction == "RX") {
      event.direction = trace::Direction::kRx;
    } else if (direction == "--") {
      event.direction = trace::Direction::kLine;
    }
    traced.text = stamped ? text.substr(19) : std::string();
    if (direction.empty() || (direction != "TX" && direction != "RX" && direction != "--") ||
        !parse_words(traced.text, &event)) {
      *error = name + ":" + std::to_string(number) + ": not a trace event: '" + text + "'";
      return false;
    }
    // Half a day is the threshold for a new day: 00:00:01 after 23:59:59 lies almost 24 hours back
    // and adds a day, while a clock set back by a few seconds stays on the same day and gives an
    // earlier time.
    const int64_t of_day = ((hours * 60 + minutes) * 60 + seconds) * 1'000'000 + micros;
    // A time of day well before the one before it is the next day's.
    if (last_us >= 0 && midnight_us + day_us + of_day < last_us - kDayUs / 2) day_us += kDayUs;
    event.time_us = midnight_us + day_us + of_day;
    last_us = event.time_us;
    // A byte's value and errors are already in the event, so its words are dropped; other kinds
    // keep theirs. This must follow parse_words, which reads the same string.
    if (event.kind == trace::Kind::kByte) traced.text.clear();
    traced.line = number;
    trace->events.push_back(std::move(traced));
  }
  // Reaching the end of the input also makes getline fail; only bad() tells a real read error from
  // it.
  if (in.bad()) {
    *error = name + ": cannot read";
    return false;
  }
  trace->midnight_us = midnight_us;
  // The events get their text in a pass of its own, after the vector has taken its last element
  // and will not move them again.
  for (TracedEvent& traced : trace->events) traced.event.text = traced.text;
  return true;
}

}  // namespace rstrace
