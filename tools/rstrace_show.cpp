// The timeline and the summary. A burst is the bytes of one direction without a silence
// longer than the gap between them; it is shown 16 bytes a row. The decoder knows the
// library's command lines (echo, answer, prompt), the file transfer's frames (SOH, number,
// its complement, count, its complement, 128 data bytes, checksum) and the single control
// characters of the transfer and the message link.
#include "tools/rstrace_show.h"

#include <cstdio>
#include <string>
#include <vector>

#include "serial/ascii.h"

namespace rstrace {
namespace {

// Prints a loaded trace either as rows of bursts and single events or as a block of totals. For
// the timeline, run() walks the events in order and gathers error-free bytes into one open burst,
// which close() prints when the direction changes, the gap is exceeded, another event is shown or
// the trace ends. With decoding on, close() then passes the burst to decode(), which hands text
// bytes to decode_text(). Their shared state outlives the burst, so bursts must be decoded once
// each, in trace order. The summary is a separate single pass that shares only the time
// formatting.
constexpr int64_t kDayUs = 86'400'000'000;
constexpr std::size_t kRowBytes = 16;
// By offset: SOH 0, number 1 and 2, count 3 and 4, data 5 to 132, checksum 133, which makes 134
// bytes.
constexpr std::size_t kFrameSize = 134;
constexpr std::size_t kFrameData = 128;

// Wraps at midnight, so 25 hours (90,000,000,000 us) prints as 01:00:00.000000. From midnight on
// the result is 15 characters wide, the width close() pads with on rows that carry no time.
std::string time_of_day(int64_t of_day_us) {
  of_day_us %= kDayUs;
  const int64_t seconds = of_day_us / 1'000'000;
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06d", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                static_cast<int>(of_day_us % 1'000'000));
  return text;
}

const char* direction_name(trace::Direction direction) {
  return direction == trace::Direction::kTx   ? "TX"
         : direction == trace::Direction::kRx ? "RX"
                                              : "--";
}

std::string quoted(const std::string& bytes) {
  std::string out = "'";
  for (char c : bytes) {
    // char may be signed; without the cast a byte such as 0xE9 would be negative, pass the range
    // test wrongly and print sign-extended instead of as \xE9.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct Burst {
  trace::Direction direction = trace::Direction::kTx;
  int64_t start_us = 0;
  // The gap is measured from here, the latest byte, not from the start, so a burst may last any
  // length of time.
  int64_t last_us = 0;
  std::string bytes;
};

// What the decoder remembers across bursts: the command line being typed, the command whose
// echo is awaited, the unit's answer so far, and whether the last burst of a direction ended
// in ENQ (so the answer to it is named). A paced line echoes byte by byte, so lines are
// gathered over bursts and named in the burst that completes them.
struct DecodeState {
  std::string typing;
  std::string echo;
  std::string answer;
  // Indexed like `way` in decode(): 0 for TX, 1 for RX.
  bool enq_pending[2] = {false, false};
};

bool is_text(uint8_t byte) { return (byte >= 0x20 && byte < 0x7F) || byte == '\r' || byte == '\n'; }

// Sent bytes gather until a line end; an empty line is ignored, so CR LF completes a command once.
// Received bytes gather until they equal the awaited command or a prompt comes. After "AB\r" is
// sent, "AB\r" received is the echo, the "\n" behind it is dropped, and "1\r\n>" gives answer
// '1\r\n' and the prompt.
void decode_text(uint8_t byte, int way, DecodeState& state, std::vector<std::string>& notes) {
  const bool end_of_line = byte == '\r' || byte == '\n';
  if (way == 0) {
    if (!end_of_line) {
      state.typing += static_cast<char>(byte);
    } else if (!state.typing.empty()) {
      notes.push_back("command " + quoted(state.typing));
      state.echo = state.typing;
      state.typing.clear();
    }
    return;
  }
  // Must be tested before the append below: once the line end joined the answer, it could no
  // longer equal the echo, which is stored without one.
  if (end_of_line && !state.echo.empty() && state.answer == state.echo) {
    notes.push_back("echo of the command");
    state.echo.clear();
    state.answer.clear();
  } else if (byte == '>') {
    if (!state.answer.empty()) notes.push_back("answer " + quoted(state.answer));
    notes.push_back("prompt '>'");
    state.answer.clear();
  } else if (!(end_of_line && state.answer.empty())) {
    state.answer += static_cast<char>(byte);
  }
}

std::vector<std::string> decode(const Burst& burst, DecodeState& state) {
  std::vector<std::string> notes;
  const std::string& b = burst.bytes;
  const int way = burst.direction == trace::Direction::kRx ? 1 : 0;
  // Taken and cleared before any byte is looked at, so only the next burst the other way can count
  // as the answer, whatever it holds.
  const bool answering = state.enq_pending[1 - way];
  state.enq_pending[1 - way] = false;
  std::size_t i = 0;
  while (i < b.size()) {
    const auto byte = static_cast<uint8_t>(b[i]);
    if (byte == ASCII_SOH) {
      // A frame is not carried into the next burst. With SOH at offset 10 of a 100-byte burst, the
      // note says 90 of 134 bytes and the rest of the burst is skipped.
      if (b.size() - i < kFrameSize) {
        notes.push_back("file frame cut short: " + std::to_string(b.size() - i) + " of " +
                        std::to_string(kFrameSize) + " bytes");
        break;
      }
      const auto at = [&](std::size_t k) { return static_cast<uint8_t>(b[i + k]); };
      unsigned sum = 0;
      // Covers the data and the checksum byte, which together must sum to 0 modulo 256: data
      // adding up to 0x1234 needs checksum 0xCC, as 0x34 + 0xCC = 0x100.
      for (std::size_t k = 5; k < 5 + kFrameData + 1; ++k) sum += at(k);
      std::string note = "file block " + std::to_string(at(1));
      // A byte and its complement add up to 0xFF, for example 5 + 250 = 255. The cast brings the
      // int sum back to eight bits.
      if (static_cast<uint8_t>(at(1) + at(2)) != 0xFF) note += " (number's complement bad)";
      note += ", count " + std::to_string(at(3));
      if (static_cast<uint8_t>(at(3) + at(4)) != 0xFF) note += " (count's complement bad)";
      note += (sum & 0xFF) == 0 ? ", checksum ok" : ", checksum BAD";
      notes.push_back(note);
      // Steps over the whole frame, so data bytes that look like control characters or text are
      // not decoded.
      i += kFrameSize;
      continue;
    }
    if (byte == ASCII_ENQ || byte == ASCII_ACK || byte == ASCII_NAK || byte == ASCII_EOT ||
        byte == ASCII_CAN) {
      std::string note = byte == ASCII_ENQ   ? "ENQ: a request (file transfer or message link)"
                         : byte == ASCII_ACK ? "ACK"
                         : byte == ASCII_NAK ? "NAK"
                         : byte == ASCII_EOT ? "EOT: end of the file"
                                        : "CAN: cancelled";
      if (answering && i == 0 && byte == ASCII_ACK) note = "ACK: the request is accepted";
      if (answering && i == 0 && byte == ASCII_NAK) note = "NAK: the request is refused";
      notes.push_back(note);
      // Only an ENQ that ends its burst waits for an answer; one followed by more bytes does not.
      if (byte == ASCII_ENQ && i + 1 == b.size()) state.enq_pending[way] = true;
      ++i;
      continue;
    }
    // Other bytes leave no note and stay out of the gathered lines, so they cannot spoil the echo
    // comparison.
    if (is_text(byte)) decode_text(byte, way, state, notes);
    ++i;
  }
  return notes;
}

class Timeline {
 public:
  // Keeps references only: the trace, the options and the stream must outlive the object.
  Timeline(const Trace& trace, const TimelineOptions& options, std::ostream& out)
      : trace_(trace), options_(options), out_(out) {}

  void run() {
    for (const TracedEvent& traced : trace_.events) {
      const trace::Event& event = traced.event;
      const int64_t of_day = event.time_us - trace_.midnight_us;
      // Both bounds are inclusive. A skipped event neither closes the open burst nor adds to it.
      if (of_day < options_.from_us || of_day > options_.to_us) continue;
      if (event.kind == trace::Kind::kByte && event.errors == 0) {
        // With a gap of 10,000 us, a byte exactly 10,000 us after the last one still joins the
        // burst; at 10,001 it starts a new one.
        if (open_ && (event.direction != burst_.direction ||
                      event.time_us - burst_.last_us > options_.gap_us)) {
          close();
        }
        if (!open_) {
          open_ = true;
          burst_.direction = event.direction;
          burst_.start_us = event.time_us;
          burst_.bytes.clear();
        }
        burst_.bytes += static_cast<char>(event.byte);
        burst_.last_us = event.time_us;
        continue;
      }
      // The open burst is printed first, so rows stay in trace order. A byte with receive errors
      // also comes here: it gets its own row and is not decoded.
      close();
      std::string words = traced.text;
      if (event.kind == trace::Kind::kByte) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", event.byte);
        // Several error bits may be set at once, giving for instance "41 with parity framing
        // error".
        words = std::string(hex) + " with" +
                ((event.errors & line::kRxParity) != 0 ? " parity" : "") +
                ((event.errors & line::kRxFraming) != 0 ? " framing" : "") +
                ((event.errors & line::kRxOverrun) != 0 ? " overrun" : "") + " error";
      }
      out_ << time_of_day(of_day) << ' ' << direction_name(event.direction) << "  " << words
           << '\n';
    }
    close();
  }

 private:
  void close() {
    if (!open_) return;
    open_ = false;
    const std::string& b = burst_.bytes;
    for (std::size_t row = 0; row < b.size(); row += kRowBytes) {
      std::string line = row == 0 ? time_of_day(burst_.start_us - trace_.midnight_us)
                                  : std::string(15, ' ');
      line += ' ';
      line += row == 0 ? direction_name(burst_.direction) : "  ";
      line += "  ";
      const std::size_t end = std::min(b.size(), row + kRowBytes);
      if (options_.hex) {
        // Runs over all 16 places, not just the bytes present, to keep the text column aligned: a
        // last row of 4 bytes gets 12 blanks of three characters.
        for (std::size_t i = row; i < row + kRowBytes; ++i) {
          char hex[4] = "   ";
          if (i < end) std::snprintf(hex, sizeof hex, "%02X ", static_cast<uint8_t>(b[i]));
          line += hex;
        }
        if (options_.text) line += ' ';
      }
      if (options_.text) {
        for (std::size_t i = row; i < end; ++i) {
          const auto byte = static_cast<uint8_t>(b[i]);
          line += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
        }
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out_ << line << '\n';
    }
    if (options_.decode) {
      // Decoding waits for the whole burst, so its notes follow all of its rows.
      for (const std::string& note : decode(burst_, state_)) {
        out_ << std::string(15, ' ') << "     = " << note << '\n';
      }
    }
  }

  const Trace& trace_;
  const TimelineOptions& options_;
  std::ostream& out_;
  bool open_ = false;
  Burst burst_;
  DecodeState state_;
};

}  // namespace

void print_timeline(const Trace& trace, const TimelineOptions& options, std::ostream& out) {
  Timeline(trace, options, out).run();
}

void print_summary(const Trace& trace, std::ostream& out) {
  uint64_t tx = 0, rx = 0, changes = 0, errors = 0, faults = 0, breaks = 0, notes = 0;
  bool inputs_seen = false;
  for (const TracedEvent& traced : trace.events) {
    const trace::Event& event = traced.event;
    switch (event.kind) {
      case trace::Kind::kByte:
        (event.direction == trace::Direction::kTx ? tx : rx) += 1;
        // Counts bytes, not error bits: a byte with both parity and framing errors adds one here,
        // and is still in its direction's total.
        if (event.errors != 0) ++errors;
        break;
      case trace::Kind::kInputs:
        // The first is the state found on attaching, not a change.
        if (inputs_seen) ++changes;
        inputs_seen = true;
        break;
      case trace::Kind::kOutputs:
        ++changes;
        break;
      case trace::Kind::kFault:
        ++faults;
        break;
      case trace::Kind::kBreak:
        // Only the start of a break counts, so an on and off pair is one break.
        if (event.on) ++breaks;
        break;
      case trace::Kind::kNote:
        ++notes;
        break;
      case trace::Kind::kFormat:
        break;
    }
  }
  // Relies on the events being in time order. The empty case is split off because front() and
  // back() need at least one event.
  const int64_t span = trace.events.empty()
                           ? 0
                           : trace.events.back().event.time_us - trace.events.front().event.time_us;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.6f", static_cast<double>(span) / 1e6);
  out << "line: " << (trace.line_name.empty() ? "(not named)" : trace.line_name) << '\n'
      << "span: " << seconds << " s";
  if (!trace.events.empty()) {
    out << " (" << time_of_day(trace.events.front().event.time_us - trace.midnight_us) << " to "
        << time_of_day(trace.events.back().event.time_us - trace.midnight_us) << ")";
  }
  out << '\n'
      << "TX: " << tx << " bytes\n"
      << "RX: " << rx << " bytes\n"
      << "modem-line changes: " << changes << '\n'
      << "receive errors: " << errors << '\n'
      << "breaks: " << breaks << '\n'
      << "faults: " << faults << '\n'
      << "notes: " << notes << '\n';
}

}  // namespace rstrace
