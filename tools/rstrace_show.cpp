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

constexpr int64_t kDayUs = 86'400'000'000;
constexpr std::size_t kRowBytes = 16;
constexpr std::size_t kFrameSize = 134;
constexpr std::size_t kFrameData = 128;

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

using DecodeState = Timeline::DecodeState;

bool is_text(uint8_t byte) { return (byte >= 0x20 && byte < 0x7F) || byte == '\r' || byte == '\n'; }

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

std::vector<std::string> decode(const std::string& b, trace::Direction direction,
                                DecodeState& state) {
  std::vector<std::string> notes;
  const int way = direction == trace::Direction::kRx ? 1 : 0;
  const bool answering = state.enq_pending[1 - way];
  state.enq_pending[1 - way] = false;
  std::size_t i = 0;
  while (i < b.size()) {
    const auto byte = static_cast<uint8_t>(b[i]);
    if (byte == ASCII_SOH) {
      if (b.size() - i < kFrameSize) {
        notes.push_back("file frame cut short: " + std::to_string(b.size() - i) + " of " +
                        std::to_string(kFrameSize) + " bytes");
        break;
      }
      const auto at = [&](std::size_t k) { return static_cast<uint8_t>(b[i + k]); };
      unsigned sum = 0;
      for (std::size_t k = 5; k < 5 + kFrameData + 1; ++k) sum += at(k);
      std::string note = "file block " + std::to_string(at(1));
      if (static_cast<uint8_t>(at(1) + at(2)) != 0xFF) note += " (number's complement bad)";
      note += ", count " + std::to_string(at(3));
      if (static_cast<uint8_t>(at(3) + at(4)) != 0xFF) note += " (count's complement bad)";
      note += (sum & 0xFF) == 0 ? ", checksum ok" : ", checksum BAD";
      notes.push_back(note);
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
      if (byte == ASCII_ENQ && i + 1 == b.size()) state.enq_pending[way] = true;
      ++i;
      continue;
    }
    if (is_text(byte)) decode_text(byte, way, state, notes);
    ++i;
  }
  return notes;
}

}  // namespace

void Timeline::add(const trace::Event& event, int64_t midnight_us) {
  midnight_us_ = midnight_us;
  const int64_t of_day = event.time_us - midnight_us;
  if (of_day < options_.from_us || of_day > options_.to_us) return;
  if (event.kind == trace::Kind::kByte && event.errors == 0) {
    if (open_ && (event.direction != direction_ || event.time_us - last_us_ > options_.gap_us)) {
      close();
    }
    if (!open_) {
      open_ = true;
      direction_ = event.direction;
      start_us_ = event.time_us;
      bytes_.clear();
      first_row_shown_ = false;
    }
    bytes_ += static_cast<char>(event.byte);
    last_us_ = event.time_us;
    if (!options_.decode && bytes_.size() > kRowBytes) show_rows(false);
    return;
  }
  close();
  std::string words(event.text);
  if (event.kind == trace::Kind::kByte) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", event.byte);
    words = std::string(hex) + " with" +
            ((event.errors & line::kRxParity) != 0 ? " parity" : "") +
            ((event.errors & line::kRxFraming) != 0 ? " framing" : "") +
            ((event.errors & line::kRxOverrun) != 0 ? " overrun" : "") + " error";
  }
  out_ << time_of_day(of_day) << ' ' << direction_name(event.direction) << "  " << words
       << '\n';
}

// Shows the open burst's rows: the whole ones that have a byte behind them (all: every one,
// the last cut short). Without the decoder, what is shown is let go.
void Timeline::show_rows(bool all) {
  const std::string& b = bytes_;
  std::size_t row = 0;
  for (; row < b.size() && (all || b.size() - row > kRowBytes); row += kRowBytes) {
    std::string line = !first_row_shown_ ? time_of_day(start_us_ - midnight_us_)
                                         : std::string(15, ' ');
    line += ' ';
    line += !first_row_shown_ ? direction_name(direction_) : "  ";
    first_row_shown_ = true;
    line += "  ";
    const std::size_t end = std::min(b.size(), row + kRowBytes);
    if (options_.hex) {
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
  if (!options_.decode) bytes_.erase(0, std::min(row, bytes_.size()));
}

void Timeline::close() {
  if (!open_) return;
  open_ = false;
  show_rows(true);
  if (options_.decode) {
    for (const std::string& note : decode(bytes_, direction_, state_)) {
      out_ << std::string(15, ' ') << "     = " << note << '\n';
    }
  }
  bytes_.clear();
}

void Summary::add(const trace::Event& event) {
  if (!any_) first_us_ = event.time_us;
  any_ = true;
  last_us_ = event.time_us;
  switch (event.kind) {
    case trace::Kind::kByte:
      (event.direction == trace::Direction::kTx ? tx_ : rx_) += 1;
      if (event.errors != 0) ++errors_;
      break;
    case trace::Kind::kInputs:
      // The first is the state found on attaching, not a change.
      if (inputs_seen_) ++changes_;
      inputs_seen_ = true;
      break;
    case trace::Kind::kOutputs:
      ++changes_;
      break;
    case trace::Kind::kFault:
      ++faults_;
      break;
    case trace::Kind::kBreak:
      if (event.on) ++breaks_;
      break;
    case trace::Kind::kNote:
      ++notes_;
      break;
    case trace::Kind::kFormat:
      break;
  }
}

void Summary::print(const std::string& line_name, int64_t midnight_us, std::ostream& out) const {
  const int64_t span = any_ ? last_us_ - first_us_ : 0;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.6f", static_cast<double>(span) / 1e6);
  out << "line: " << (line_name.empty() ? "(not named)" : line_name) << '\n'
      << "span: " << seconds << " s";
  if (any_) {
    out << " (" << time_of_day(first_us_ - midnight_us) << " to "
        << time_of_day(last_us_ - midnight_us) << ")";
  }
  out << '\n'
      << "TX: " << tx_ << " bytes\n"
      << "RX: " << rx_ << " bytes\n"
      << "modem-line changes: " << changes_ << '\n'
      << "receive errors: " << errors_ << '\n'
      << "breaks: " << breaks_ << '\n'
      << "faults: " << faults_ << '\n'
      << "notes: " << notes_ << '\n';
}

}  // namespace rstrace
