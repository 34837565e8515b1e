// The decoder, byte by byte, in the order the bytes of a burst come.
#include "tools/rstrace_decode.h"

#include "serial/ascii.h"

namespace rstrace {
namespace {

// Turns the bytes of a burst into explaining notes. Each burst is begin(), add() for every byte in
// order, then end(), which writes the notes out. A byte goes to an open file frame first, then to
// the control codes, and last to the command and answer text. The pending requests, the typed
// command and the unfinished answer outlive a burst, so one decoder must see both directions in
// the order they happened.
constexpr std::size_t kFrameSize = 134;
constexpr std::size_t kFrameData = 128;

bool is_text(uint8_t byte) { return (byte >= 0x20 && byte < 0x7F) || byte == '\r' || byte == '\n'; }

std::string quoted(const std::string& bytes) {
  std::string out = "'";
  for (char c : bytes) {
    // Without the unsigned type a byte of 0x80 or more could be negative and be taken for a
    // control character, or print with extra digits.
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

}  // namespace

void Decoder::Gathered::add(uint8_t byte) {
  // Bytes past the limit are only counted, so a line without an end cannot grow in memory.
  if (bytes.size() < kLongestLine) {
    bytes += static_cast<char>(byte);
  } else {
    ++beyond;
  }
}

std::string Decoder::Gathered::quoted() const {
  std::string text = rstrace::quoted(bytes);
  if (beyond > 0) text += " and " + std::to_string(beyond) + " bytes more";
  return text;
}

void Decoder::begin(trace::Direction direction) {
  way_ = direction == trace::Direction::kRx ? 1 : 0;
  // A request counts only for the next burst of the opposite direction: it is read and cleared
  // here, whatever that burst holds.
  answering_ = enq_pending_[1 - way_];
  enq_pending_[1 - way_] = false;
  first_byte_ = true;
  ended_in_enq_ = false;
  frame_.clear();
}

void Decoder::add(uint8_t byte) {
  const bool first = first_byte_;
  first_byte_ = false;
  ended_in_enq_ = false;
  // Inside a frame every byte is data, so a 0x06 there is not reported as an ACK.
  if (!frame_.empty()) {
    frame_ += static_cast<char>(byte);
    if (frame_.size() == kFrameSize) frame_done();
    return;
  }
  if (byte == ASCII_SOH) {
    frame_ += static_cast<char>(byte);
    return;
  }
  if (byte == ASCII_ENQ || byte == ASCII_ACK || byte == ASCII_NAK || byte == ASCII_EOT ||
      byte == ASCII_CAN) {
    std::string text = byte == ASCII_ENQ   ? "ENQ: a request (file transfer or message link)"
                       : byte == ASCII_ACK ? "ACK"
                       : byte == ASCII_NAK ? "NAK"
                       : byte == ASCII_EOT ? "EOT: end of the file"
                                           : "CAN: cancelled";
    if (answering_ && first && byte == ASCII_ACK) text = "ACK: the request is accepted";
    if (answering_ && first && byte == ASCII_NAK) text = "NAK: the request is refused";
    note(text);
    // True only while ENQ is the last byte, since add() clears it each time.
    ended_in_enq_ = byte == ASCII_ENQ;
    return;
  }
  if (is_text(byte)) text(byte);
}

void Decoder::frame_done() {
  const auto at = [&](std::size_t k) { return static_cast<uint8_t>(frame_[k]); };
  unsigned sum = 0;
  // Offsets 5 to 132 are data and 133 is the check byte, which brings the sum to 0 modulo 256:
  // data adding up to 0x1234 needs 0xCC, as 0x34 + 0xCC = 0x100.
  for (std::size_t k = 5; k < 5 + kFrameData + 1; ++k) sum += at(k);
  std::string text = "file block " + std::to_string(at(1));
  // A number and its complement add up to 0xFF: 0x05 goes with 0xFA.
  if (static_cast<uint8_t>(at(1) + at(2)) != 0xFF) text += " (number's complement bad)";
  text += ", count " + std::to_string(at(3));
  if (static_cast<uint8_t>(at(3) + at(4)) != 0xFF) text += " (count's complement bad)";
  text += (sum & 0xFF) == 0 ? ", checksum ok" : ", checksum BAD";
  note(text);
  frame_.clear();
}

void Decoder::text(uint8_t byte) {
  const bool end_of_line = byte == '\r' || byte == '\n';
  if (way_ == 0) {
    if (!end_of_line) {
      // The command is gathered across bursts until a line end; the LF of a CR LF pair then finds
      // it empty and adds no note.
      typing_.add(byte);
    } else if (!typing_.empty()) {
      note("command " + typing_.quoted());
      echo_ = typing_;
      typing_.clear();
    }
    return;
  }
  // The echo is matched once, at the line end: after "ver" is sent, a received "ver" and CR
  // becomes one note instead of part of the answer.
  if (end_of_line && !echo_.empty() && answer_ == echo_) {
    note("echo of the command");
    echo_.clear();
    answer_.clear();
  } else if (byte == '>') {
    if (!answer_.empty()) note("answer " + answer_.quoted());
    note("prompt '>'");
    answer_.clear();
  } else if (!(end_of_line && answer_.empty())) {
    // Line ends before an answer are dropped, but those within it are kept.
    answer_.add(byte);
  }
}

void Decoder::note(const std::string& text) {
  notes_ += std::string(15, ' ') + "     = " + text + '\n';
  if (notes_.size() < kNotesInMemory) return;
  // If no temporary file can be made, the notes simply stay in memory.
  if (!spilled_) spilled_.reset(std::tmpfile());
  if (spilled_ && std::fwrite(notes_.data(), 1, notes_.size(), spilled_.get()) == notes_.size()) {
    notes_.clear();
  }
}

void Decoder::end(std::ostream& out) {
  // A frame does not continue into the next burst. The note must be made before the notes are
  // written below.
  if (!frame_.empty()) {
    note("file frame cut short: " + std::to_string(frame_.size()) + " of " +
         std::to_string(kFrameSize) + " bytes");
    frame_.clear();
  }
  if (ended_in_enq_) enq_pending_[way_] = true;
  // The spilled notes are older than those in memory, so they go out first.
  if (spilled_) {
    std::rewind(spilled_.get());
    char part[1 << 16];
    for (std::size_t n; (n = std::fread(part, 1, sizeof part, spilled_.get())) > 0;) {
      out.write(part, static_cast<std::streamsize>(n));
    }
    spilled_.reset();
  }
  out << notes_;
  notes_.clear();
}

}  // namespace rstrace
