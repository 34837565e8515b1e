// The timeline and the summary. A burst is the bytes of one direction without a silence
// longer than the gap between them; it is shown 16 bytes a row, its decoded notes after it.
#include "tools/rstrace_show.h"

#include <cstdio>
#include <string>

namespace rstrace {
namespace {

constexpr int64_t kDayUs = 86'400'000'000;
constexpr std::size_t kRowBytes = 16;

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
      if (options_.decode) decoder_.begin(direction_);
    }
    bytes_ += static_cast<char>(event.byte);
    if (options_.decode) decoder_.add(event.byte);
    last_us_ = event.time_us;
    if (bytes_.size() > kRowBytes) show_rows(false);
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
// the last cut short), and lets them go.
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
  bytes_.erase(0, std::min(row, bytes_.size()));
}

void Timeline::close() {
  if (!open_) return;
  open_ = false;
  show_rows(true);
  if (options_.decode) decoder_.end(out_);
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
