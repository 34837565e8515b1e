// The text trace's words and stamps, its encoder, and its reader. Times of day run on past
// midnight: a time well before the one before it is the next day's.
#include "platform/trace/text.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace trace {
namespace {

// Indexed by the byte's value, so the order is fixed. DEL, at 0x7F, lies outside the table and is
// handled by itself in byte_words.
constexpr const char* kControlNames[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",       "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "XON(DC1)", "DC2", "XOFF(DC3)", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
constexpr uint8_t kDel = 0x7F;
constexpr int64_t kDayUs = 86'400'000'000;
constexpr std::size_t kReadPart = 1 << 16;

// Reads exactly `count` decimal digits, with no sign or space allowed. On false `*value` is left
// as it was.
bool digits(std::string_view text, std::size_t at, std::size_t count, int64_t* value) {
  if (at + count > text.size()) return false;
  int64_t v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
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
  int64_t year = 0, month = 0, day = 0, hours = 0, minutes = 0;
  // The length is tested first because the fixed columns are then read without a check: the last
  // digit of the offset is at index 22.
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
  // timegm takes the date as UTC, so the offset is subtracted: midnight at +0100 is 23:00 UTC of
  // the day before, 3600 s earlier.
  const int64_t offset = (text[18] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  *midnight_us = (static_cast<int64_t>(timegm(&date)) - offset) * 1'000'000;
  return true;
}

// "NAME=0" or "NAME=1" at the front of `*words`, and the space behind it, taken off.
bool take_flag(std::string_view* words, std::string_view name, bool* on) {
  if (!words->starts_with(name) || words->size() < name.size() + 2 ||
      (*words)[name.size()] != '=') {
    return false;
  }
  const char value = (*words)[name.size() + 1];
  if (value != '0' && value != '1') return false;
  *on = value == '1';
  // Taking off the space as well puts the next flag's name at the front, and leaves nothing after
  // the last flag, which is what parse_words tests for.
  words->remove_prefix(name.size() + 2);
  if (words->starts_with(' ')) words->remove_prefix(1);
  return true;
}

// What the line adds behind the words when it did not apply a setting.
std::string_view without_marks(std::string_view words) {
  for (std::string_view mark : {" (unsupported)", " (failed)"}) {
    if (words.ends_with(mark)) return words.substr(0, words.size() - mark.size());
  }
  return words;
}

// "9600 8N1", "2400 7E1.5", "19200 8O2": the parities the line writes, N, O and E.
bool parse_format(std::string_view words, line::Format* format) {
  const std::size_t space = words.find(' ');
  if (space == std::string_view::npos) return false;
  uint32_t baud = 0;
  const auto [end, fault] = std::from_chars(words.data(), words.data() + space, baud);
  // The number must reach right up to the space: "96x0 8N1" stops early and fails, as does a rate
  // too large for 32 bits.
  if (fault != std::errc() || end != words.data() + space || baud == 0) return false;
  const std::string_view frame = words.substr(space + 1);
  if (frame.size() < 3 || frame[0] < '5' || frame[0] > '8') return false;
  // `*format` is filled in as the parts are read, so a false return may leave it partly changed;
  // callers use it on true.
  format->baud = baud;
  format->data_bits = static_cast<uint8_t>(frame[0] - '0');
  switch (frame[1]) {
    case 'N': format->parity = line::Parity::kNone; break;
    case 'O': format->parity = line::Parity::kOdd; break;
    case 'E': format->parity = line::Parity::kEven; break;
    default: return false;
  }
  const std::string_view stop = frame.substr(2);
  if (stop == "1") {
    // Stop bits are counted in halves, so that 1.5 is the whole number 3.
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

// begin() has to come before add(): it writes the head and keeps the UTC offset that the stamps
// then use. The offset stays the same for the whole trace, so the stamps agree with the head's
// date line even if local time shifts meanwhile. Each event is written out at once and nothing is
// held back, which is why due() and end() have no work.
class TextEncoder final : public Encoder {
 public:
  void begin(std::string_view line_name, int64_t start_us, std::string& out) override {
    out += text_head(line_name, start_us, &utc_offset_s_);
  }
  void add(const Event& event, std::string& out) override {
    TextLine line;
    line.stamp(event.time_us, utc_offset_s_, event.direction);
    if (event.kind == Kind::kByte) {
      line.byte_words(event.byte, event.errors);
    } else {
      line.put(event.text);
    }
    line.put('\n');
    out.append(line.data(), line.size());
  }
  void due(int64_t, std::string&) override {}
  int64_t due_us() const override { return kNothingHeld; }
  bool end(std::string&) override { return true; }

 private:
  long utc_offset_s_ = 0;
};

}  // namespace

// Digits come out lowest first, so they are gathered in reverse and put back to front. The do loop
// makes 0 print as "0". `width` is a minimum: 7 at width 2 gives "07", while a longer value is
// written in full. `value` must not be negative.
void TextLine::digits(long value, int width) {
  char reversed[20];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < 20);
  for (int i = count; i < width; ++i) put('0');
  while (count > 0) put(reversed[--count]);
}

void TextLine::hex(uint8_t byte) {
  constexpr char kHex[] = "0123456789ABCDEF";
  put(kHex[byte >> 4]);
  put(kHex[byte & 0x0F]);
}

void TextLine::flag(const char* name, bool on) {
  put(name);
  put(on ? "=1" : "=0");
}

void TextLine::stamp(int64_t time_us, long utc_offset_s, Direction direction) {
  constexpr long kDay = 86400;
  const long seconds = static_cast<long>(time_us / 1'000'000);
  // The second modulo brings a negative remainder back into the day: 3600 s at an offset of -18000
  // gives -14400, then 72000, which is 20:00.
  const long day_seconds = ((seconds + utc_offset_s) % kDay + kDay) % kDay;
  digits(day_seconds / 3600, 2);
  put(':');
  digits(day_seconds / 60 % 60, 2);
  put(':');
  digits(day_seconds % 60, 2);
  put('.');
  digits(static_cast<long>(time_us % 1'000'000), 6);
  put(' ');
  put(direction_name(direction));
  put(' ');
}

void TextLine::byte_words(uint8_t byte, uint8_t errors) {
  hex(byte);
  put("  ");  // two spaces set the form off from the hex ("0C  FF" is not two bytes)
  if (byte < 0x20) {
    put(kControlNames[byte]);
  } else if (byte == kDel) {
    put("DEL");
  } else if (byte < 0x80) {
    put('\'');
    put(static_cast<char>(byte));
    put('\'');
  } else {
    put('.');
  }
  // The space in front belongs to the form: parse_words searches for " parity", " framing" and "
  // overrun" with it, and a byte may carry several.
  if ((errors & line::kRxParity) != 0) put(" parity");
  if ((errors & line::kRxFraming) != 0) put(" framing");
  if ((errors & line::kRxOverrun) != 0) put(" overrun");
}

void TextLine::format_words(const line::Format& format) {
  put("format ");
  digits(format.baud, 1);
  put(' ');
  digits(format.data_bits, 1);
  put(format.parity == line::Parity::kNone  ? 'N'
      : format.parity == line::Parity::kOdd ? 'O'
                                            : 'E');
  // The counterpart of parse_format's 2, 3 and 4 halves. Values outside these fall to the nearer
  // form: below 3 is written "1", above 4 "2".
  put(format.stop_halves == 3 ? "1.5" : format.stop_halves >= 4 ? "2" : "1");
}

// parse_words takes the flags in exactly this order, RTS then DTR with one space between, so the
// two must change together. The same holds for inputs_words.
void TextLine::outputs_words(line::ModemOutputs outputs) {
  flag("RTS", outputs.rts);
  put(' ');
  flag("DTR", outputs.dtr);
}

void TextLine::inputs_words(line::ModemInputs inputs) {
  flag("CTS", inputs.cts);
  put(' ');
  flag("DSR", inputs.dsr);
  put(' ');
  flag("CD", inputs.cd);
  put(' ');
  flag("RI", inputs.ri);
}

void TextLine::break_words(bool on) { put(on ? "break on" : "break off"); }

const char* direction_name(Direction direction) {
  return direction == Direction::kTx   ? "TX"
         : direction == Direction::kRx ? "RX"
                                       : "--";
}

std::string text_head(std::string_view line_name, int64_t start_us, long* utc_offset_s) {
  const time_t start = static_cast<time_t>(start_us / 1'000'000);
  tm local{};
  char date[40] = "";
  *utc_offset_s = 0;
  // "%F %z" gives the date in the columns parse_date reads. If the local time can't be had, the
  // offset stays 0 and the date empty.
  if (localtime_r(&start, &local) != nullptr) {
    *utc_offset_s = local.tm_gmtoff;
    strftime(date, sizeof date, "%F %z", &local);
  }
  return "# line " + std::string(line_name) + "\n# date " + date + "\n";
}

bool parse_words(std::string_view words, Event* event) {
  // A line event is a note whatever its words say, so this test comes before those for bytes and
  // settings. The caller must have set the direction.
  if (event->direction == Direction::kLine) {
    event->kind = Kind::kNote;
    return true;
  }
  const int high = words.size() >= 2 ? hex_digit(words[0]) : -1;
  const int low = words.size() >= 2 ? hex_digit(words[1]) : -1;
  // The two spaces tell a byte from words that merely begin with hex digits: "fault: " starts with
  // "fa", which would otherwise read as the byte 0xFA.
  if (high >= 0 && low >= 0 && (words.size() == 2 || words.substr(2, 2) == "  ")) {
    event->kind = Kind::kByte;
    event->byte = static_cast<uint8_t>(high * 16 + low);
    const std::string_view rest = words.size() > 4 ? words.substr(4) : std::string_view();
    if (rest.find(" parity") != std::string_view::npos) event->errors |= line::kRxParity;
    if (rest.find(" framing") != std::string_view::npos) event->errors |= line::kRxFraming;
    if (rest.find(" overrun") != std::string_view::npos) event->errors |= line::kRxOverrun;
    return true;
  }
  // The mark goes before the tests, so "break on (unsupported)" reads as a break. The event keeps
  // its full words, since the caller stores those and not `setting`.
  const std::string_view setting = without_marks(words);
  if (setting.starts_with("format ")) {
    event->kind = Kind::kFormat;
    return parse_format(setting.substr(7), &event->format);
  }
  std::string_view flags = setting;
  if (setting.starts_with("RTS=")) {
    event->kind = Kind::kOutputs;
    // Each flag must be there, in this order, with nothing behind the last; anything else is
    // false, with the kind and maybe some flags already set.
    return take_flag(&flags, "RTS", &event->outputs.rts) &&
           take_flag(&flags, "DTR", &event->outputs.dtr) && flags.empty();
  }
  if (setting.starts_with("CTS=")) {
    event->kind = Kind::kInputs;
    return take_flag(&flags, "CTS", &event->inputs.cts) &&
           take_flag(&flags, "DSR", &event->inputs.dsr) &&
           take_flag(&flags, "CD", &event->inputs.cd) &&
           take_flag(&flags, "RI", &event->inputs.ri) && flags.empty();
  }
  if (setting == "break on" || setting == "break off") {
    event->kind = Kind::kBreak;
    event->on = setting == "break on";
    return true;
  }
  if (words.starts_with("fault: ")) {
    event->kind = Kind::kFault;
    return true;
  }
  // The two callers treat this differently: take_line reports an error, while the pcapng reader
  // keeps the words as a note.
  return false;
}

std::unique_ptr<Encoder> make_text_encoder() { return std::make_unique<TextEncoder>(); }

TextReader::TextReader(int fd, std::string name, std::string already_read,
                       std::size_t longest_line)
    : fd_(fd),
      name_(std::move(name)),
      longest_line_(longest_line),
      buffer_(std::move(already_read)) {}

// True when bytes were added. False means either the end, with at_end_ set, or a read error, with
// error_ set; next_line tells them apart by error_.
bool TextReader::fill() {
  if (fd_ < 0) {
    at_end_ = true;
    return false;
  }
  // Drops the lines already given, so the buffer doesn't grow with the file. start_ must go back
  // to 0 along with it.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t had = buffer_.size();
  buffer_.resize(had + kReadPart);
  ssize_t n;
  while ((n = ::read(fd_, buffer_.data() + had, kReadPart)) < 0 && errno == EINTR) {
  }
  // Cuts the buffer back to what was really read; on an error or at the end that is its old size,
  // so no filler bytes are taken for input.
  buffer_.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n < 0) {
    error_ = name_ + ": cannot read: " + std::strerror(errno);
    return false;
  }
  if (n == 0) at_end_ = true;
  return n > 0;
}

bool TextReader::next_line(std::string_view* line) {
  for (;;) {
    const std::size_t end = buffer_.find('\n', start_);
    // More is read while no line end is in sight, but not once the pending bytes pass
    // longest_line_, which bounds the memory a line can take. At the end of the input the
    // remaining bytes are given as a last line without its newline.
    if (end == std::string::npos && !at_end_ && buffer_.size() - start_ <= longest_line_) {
      if (!fill() && !error_.empty()) return false;
      continue;
    }
    if (end == std::string::npos && buffer_.size() == start_) return false;
    const bool whole = end != std::string::npos;
    const std::size_t length = (whole ? end : buffer_.size()) - start_;
    const bool was_skipping = skipping_;
    // A line too long to be one is taken as its first longest_line_ bytes, the rest skipped.
    skipping_ = !whole && !at_end_;
    // The start of this line was already given, so the rest is dropped up to its newline and not
    // counted. With a limit of 4096, a 70,000-byte line gives its first 4096 bytes once, and the
    // next call passes over what is left.
    if (was_skipping) {
      start_ = whole ? end + 1 : buffer_.size();
      continue;
    }
    cut_ = length > longest_line_;
    // A copy, since fill() moves and may reallocate the buffer. The view handed out points into
    // line_ and holds until the next call.
    line_.assign(buffer_, start_, std::min(length, longest_line_));
    start_ = whole ? end + 1 : buffer_.size();
    ++line_number_;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    *line = line_;
    return true;
  }
}

bool TextReader::take_line(std::string_view view, TextEvent* out, bool* is_event,
                           std::string* why) {
  *is_event = false;
  if (view.starts_with("# line ")) {
    line_name_ = std::string(view.substr(7));
    return true;
  }
  if (view.starts_with("# date ")) {
    if (parse_date(view, &midnight_us_)) return true;
    *why = "not a date";
    return false;
  }
  if (view.starts_with("#") || view.empty()) return true;
  int64_t hours = 0, minutes = 0, seconds = 0, micros = 0;
  // The stamp has fixed columns: the time in 0 to 14, the direction in 16 and 17, the words from
  // 19. The length test comes first, as it covers the indexing and the substr(19) below.
  const bool stamped = view.size() >= 19 && digits(view, 0, 2, &hours) && view[2] == ':' &&
                       digits(view, 3, 2, &minutes) && view[5] == ':' &&
                       digits(view, 6, 2, &seconds) && view[8] == '.' &&
                       digits(view, 9, 6, &micros) && view[15] == ' ' && view[18] == ' ' &&
                       hours < 24 && minutes < 60 && seconds < 60;
  const std::string_view direction = stamped ? view.substr(16, 2) : std::string_view();
  Event event;
  if (direction == "TX") {
    event.direction = Direction::kTx;
  } else if (direction == "RX") {
    event.direction = Direction::kRx;
  } else if (direction != "--") {
    *why = "not a trace event";
    return false;
  }
  const std::string_view words = view.substr(19);
  if (!parse_words(words, &event)) {
    *why = "not a trace event";
    return false;
  }
  const int64_t of_day = ((hours * 60 + minutes) * 60 + seconds) * 1'000'000 + micros;
  // Stamps carry no date, so a step back of more than half a day counts as midnight passed:
  // 23:59:59 then 00:00:01 adds a day. A smaller step back, as from 10:00:00.5 to 10:00:00.2,
  // stays on the same day. last_us_ is -1 until the first event.
  if (last_us_ >= 0 && midnight_us_ + day_us_ + of_day < last_us_ - kDayUs / 2) {
    day_us_ += kDayUs;
  }
  event.time_us = midnight_us_ + day_us_ + of_day;
  last_us_ = event.time_us;
  out->words = event.kind == Kind::kByte ? std::string_view() : words;
  out->event = event;
  // Comes after the copy of the event, which would overwrite it. It points into out->words because
  // `words` views the reader's line, which the next read replaces.
  out->event.text = out->words;
  out->line = line_number_;
  *is_event = true;
  return true;
}

TextReader::Result TextReader::next(TextEvent* out) {
  std::string_view line;
  while (next_line(&line)) {
    bool is_event = false;
    std::string why;
    if (!take_line(line, out, &is_event, &why)) {
      error_ = name_ + ":" + std::to_string(line_number_) + ": " + why + ": '" +
               printable(line) + "'";
      return Result::kError;
    }
    if (is_event) return Result::kEvent;
  }
  // next_line gives false for the end and for a read error alike; error_ decides which it was.
  return error_.empty() ? Result::kEnd : Result::kError;
}

std::string printable(std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    // Bytes from 0x80 up are escaped one at a time, so a UTF-8 letter comes out as several
    // escapes: C3 A9 gives "\xc3\xa9". A backslash in the input passes unchanged, so the result is
    // for reading and can't be reliably turned back.
    if (byte < 0x20 || byte >= 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace trace
