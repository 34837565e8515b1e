// The trace as pcapng: one section, one interface of link type 250 (the RTAC serial-line
// encapsulation Wireshark reads) named by the line, and one enhanced packet block per record.
// Each record's data starts with the 12-byte RTAC header: seconds and microseconds (big
// endian), the event type, the control lines, two bytes of footer.
#include <algorithm>
#include <array>
#include <string>

#include "platform/trace/encoder.h"
#include "platform/trace/pcapng_format.h"

namespace trace {
namespace {

using namespace pcapng;

// Bytes of one direction gathered into one record at most: a record stays one write that a
// FIFO takes whole (PIPE_BUF), comment and all.
constexpr std::size_t kMostRecordBytes = 2048;
// Keeps a full record well under 4096 bytes. With the three-byte direction prefix a comment is at
// most 1027 bytes, 1028 padded, so the largest data record is 28 (fixed fields) + 2060 (RTAC
// header and data) + 4 + 1028 (comment option) + 4 (end of options) + 4 (trailing length) = 3128
// bytes.
constexpr std::size_t kMostCommentBytes = 1024;

// Low byte first, whatever the host's order; the byte-order magic goes through the same helpers,
// so a reader learns the order from it.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}
void put32_big(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
// Alignment counts from `from`, not from the start of `out`, which may already hold earlier output
// of any length.
void pad4(std::string& out, std::size_t from) {
  while ((out.size() - from) % 4 != 0) out.push_back('\0');
}
// Sets the block's total length, at its start and (already reserved) at its end.
void close_block(std::string& out, std::size_t start) {
  // The trailing copy of the length counts towards the total, so it is reserved before measuring.
  // The caller has already written the type and a zero placeholder at `start` + 4. The section
  // header, for example, comes to 28 bytes and gets 28 in both places.
  put32(out, 0);
  const uint32_t length = static_cast<uint32_t>(out.size() - start);
  for (int i = 0; i < 4; ++i) {
    out[start + 4 + i] = static_cast<char>(length >> (8 * i));
    out[out.size() - 4 + i] = static_cast<char>(length >> (8 * i));
  }
}
// The length field holds the unpadded size: a 5-byte value is written as 4 + 5 + 3 bytes with
// length 5. The size must fit 16 bits, which callers ensure by cutting their text.
void put_option(std::string& out, uint16_t code, std::string_view value) {
  put16(out, code);
  put16(out, static_cast<uint16_t>(value.size()));
  const std::size_t from = out.size();
  out.append(value);
  pad4(out, from);
}

// Gathers consecutive bytes of one direction into a pending run and writes it as one record when
// the direction turns, the line falls quiet, the run is full or another event comes. The line
// state from format, output and input events is kept here, because every record carries the
// control lines.
class PcapngEncoder final : public Encoder {
 public:
  void begin(std::string_view line_name, int64_t start_us, std::string& out) override {
    last_us_ = start_us;
    std::size_t start = out.size();
    put32(out, kSectionHeader);
    put32(out, 0);
    put32(out, kByteOrderMagic);
    put16(out, 1);  // version 1.0
    put16(out, 0);
    put32(out, 0xFFFFFFFF);  // section length unknown: written as the run goes
    put32(out, 0xFFFFFFFF);
    close_block(out, start);

    start = out.size();
    put32(out, kInterfaceDescription);
    put32(out, 0);
    put16(out, kLinkTypeRtacSerial);
    put16(out, 0);
    put32(out, 0);  // no snapshot limit
    put_option(out, kIfName, line_name.substr(0, kMostCommentBytes));
    put16(out, kOptEndOfOpt);
    put16(out, 0);
    close_block(out, start);
  }

  void add(const Event& event, std::string& out) override {
    // Clamped so that record times never run backwards; begin() sets the floor.
    const int64_t t = event.time_us > last_us_ ? event.time_us : last_us_;
    last_us_ = t;
    const int way = event.direction == Direction::kRx ? 1 : 0;
    switch (event.kind) {
      case Kind::kByte:
        // A byte with errors gets a record of its own, since the event type applies to the whole
        // record. Only one type fits, framing before parity before overrun, so the comment names
        // the errors only when there are several: parity with framing becomes a framing record
        // with the comment "parity framing".
        if (event.errors != 0) {
          flush_all(out);
          const std::string words = error_words(event.errors);
          const uint8_t type = (event.errors & line::kRxFraming) != 0  ? kFramingError
                               : (event.errors & line::kRxParity) != 0 ? kParityError
                                                                        : kSerialOverflow;
          record(out, t, type, std::string_view(reinterpret_cast<const char*>(&event.byte), 1),
                 words.find(' ') == std::string::npos ? std::string() : words);
          return;
        }
        // The other direction's run is closed first, so records follow the order in which the
        // directions took turns.
        if (pending_[1 - way].active) flush(out, 1 - way);
        // The gap is measured between the stamps of two bytes. With a frame of 1000 us, a byte
        // 1000 us after the last joins the run and one 1001 us after starts a new one.
        if (pending_[way].active && (t - pending_[way].last_us > frame_us(format_) ||
                                     pending_[way].bytes.size() >= kMostRecordBytes)) {
          flush(out, way);
        }
        if (!pending_[way].active) {
          pending_[way].active = true;
          pending_[way].start_us = t;
          // Control lines are taken at the first byte, so a later change of state does not alter a
          // run already begun.
          pending_[way].control = control();
        }
        pending_[way].bytes.push_back(static_cast<char>(event.byte));
        pending_[way].last_us = t;
        return;
      case Kind::kFault:
        // A byte corrupted on its way in, under parity: the controller sees it with a parity
        // error, so it is a record of that, with the byte as the controller got it.
        if (uint8_t delivered = 0; event.direction == Direction::kRx &&
                                   format_.parity != line::Parity::kNone &&
                                   corrupted_to(event.text, &delivered)) {
          flush_all(out);
          record(out, t, kParityError,
                 std::string_view(reinterpret_cast<const char*>(&delivered), 1), comment(event));
          return;
        }
        // The fault concerns the byte before it, so closing the run here leaves that byte last in
        // the record that carries the comment. A line note has no direction, though `way` is 0 for
        // it, and must not be attached to a TX run.
        if (event.direction != Direction::kLine && pending_[way].active) {
          pending_[way].comment = comment(event);
          flush(out, way);
          return;
        }
        break;
      case Kind::kFormat:
        format_ = event.format;
        break;
      case Kind::kOutputs:
        outputs_ = event.outputs;
        break;
      case Kind::kInputs:
        inputs_ = event.inputs;
        break;
      case Kind::kBreak:
      case Kind::kNote:
        break;
    }
    // Bytes gathered before the change are written ahead of it. They keep the control lines
    // captured at their start, while the status record shows the new ones.
    flush_all(out);
    // A break record for a break alone: its end, as every other change, is a status change.
    record(out, t, event.kind == Kind::kBreak && event.on ? kSerialBreak : kStatusChange, {},
           comment(event));
  }

  void due(int64_t now_us, std::string& out) override {
    for (int way = 0; way < 2; ++way) {
      if (pending_[way].active && now_us - pending_[way].last_us > frame_us(format_)) {
        flush(out, way);
      }
    }
  }

  // The extra microsecond matches the strict comparison in due(): at exactly one frame of quiet
  // the run is still held, one microsecond later it is written.
  int64_t due_us() const override {
    int64_t due = kNothingHeld;
    for (const Pending& p : pending_) {
      if (p.active) due = std::min(due, p.last_us + frame_us(format_) + 1);
    }
    return due;
  }

  // One call is enough, as a pending run never exceeds kMostRecordBytes.
  bool end(std::string& out) override {
    flush_all(out);
    return true;
  }

 private:
  struct Pending {
    bool active = false;
    int64_t start_us = 0;
    int64_t last_us = 0;
    uint8_t control = 0;
    std::string bytes;
    std::string comment;
  };

  // "fault: corrupt 0x41->0x43": the byte delivered.
  static bool corrupted_to(std::string_view text, uint8_t* delivered) {
    // In the example above the arrow is at offset 19 and the text is 25 long, so both digits are
    // present; '4' and '3' give 4 * 16 + 3 = 0x43.
    constexpr std::string_view kCorrupt = "fault: corrupt ";
    const std::size_t arrow = text.find("->0x");
    if (!text.starts_with(kCorrupt) || arrow == std::string_view::npos ||
        arrow + 6 > text.size()) {
      return false;
    }
    unsigned value = 0;
    for (char c : text.substr(arrow + 4, 2)) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    *delivered = static_cast<uint8_t>(value);
    return true;
  }

  static std::string error_words(uint8_t errors) {
    std::string words;
    if ((errors & line::kRxParity) != 0) words += "parity";
    if ((errors & line::kRxFraming) != 0) words += words.empty() ? "framing" : " framing";
    if ((errors & line::kRxOverrun) != 0) words += words.empty() ? "overrun" : " overrun";
    return words;
  }

  static std::string comment(const Event& event) {
    std::string text = event.direction == Direction::kTx   ? "TX "
                       : event.direction == Direction::kRx ? "RX "
                                                           : "-- ";
    text.append(event.text.substr(0, kMostCommentBytes));
    return text;
  }

  uint8_t control() const {
    return static_cast<uint8_t>((inputs_.cts ? kCtrlCts : 0) | (inputs_.cd ? kCtrlDcd : 0) |
                                (inputs_.dsr ? kCtrlDsr : 0) | (outputs_.rts ? kCtrlRts : 0) |
                                (outputs_.dtr ? kCtrlDtr : 0) | (inputs_.ri ? kCtrlRing : 0));
  }

  void flush(std::string& out, int way) {
    Pending& p = pending_[way];
    p.active = false;
    // The record is stamped with the run's first byte. It views `p.bytes`, so the clearing has to
    // come after it.
    record(out, p.start_us, way == 0 ? kDataTxStart : kDataRxStart, p.bytes, p.comment, p.control);
    p.bytes.clear();
    p.comment.clear();
  }

  void flush_all(std::string& out) {
    // The run that started earlier goes first, TX on a tie.
    const bool tx_first = !pending_[1].active ||
                          (pending_[0].active && pending_[0].start_us <= pending_[1].start_us);
    for (int way : {tx_first ? 0 : 1, tx_first ? 1 : 0}) {
      if (pending_[way].active) flush(out, way);
    }
  }

  void record(std::string& out, int64_t t, uint8_t type, std::string_view data,
              const std::string& note) {
    record(out, t, type, data, note, control());
  }

  void record(std::string& out, int64_t t, uint8_t type, std::string_view data,
              const std::string& note, uint8_t control_lines) {
    // A time before the epoch is written as 0, as the fields are unsigned.
    const uint64_t stamp = static_cast<uint64_t>(t < 0 ? 0 : t);
    // Padding is left out of the length: a single byte gives 13, followed by three zero bytes.
    const uint32_t length = static_cast<uint32_t>(kRtacHeaderSize + data.size());
    const std::size_t start = out.size();
    put32(out, kEnhancedPacket);
    put32(out, 0);
    put32(out, 0);  // the one interface
    // High half first, then low. Units are microseconds, pcapng's default, since the interface
    // block sets no other resolution.
    put32(out, static_cast<uint32_t>(stamp >> 32));
    put32(out, static_cast<uint32_t>(stamp));
    put32(out, length);
    put32(out, length);
    const std::size_t from = out.size();
    // The same time again, split for the RTAC header: 1,500,000 us becomes 1 and 500,000.
    put32_big(out, static_cast<uint32_t>(stamp / 1'000'000));
    put32_big(out, static_cast<uint32_t>(stamp % 1'000'000));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(control_lines));
    out.push_back('\0');
    out.push_back('\0');
    out.append(data);
    pad4(out, from);
    if (!note.empty()) {
      put_option(out, kOptComment, note);
      put16(out, kOptEndOfOpt);
      put16(out, 0);
    }
    close_block(out, start);
  }

  int64_t last_us_ = 0;
  line::Format format_{};
  line::ModemOutputs outputs_{};
  line::ModemInputs inputs_{};
  std::array<Pending, 2> pending_{};  // TX, RX
};

}  // namespace

std::unique_ptr<Encoder> make_pcapng_encoder() { return std::make_unique<PcapngEncoder>(); }

}  // namespace trace
