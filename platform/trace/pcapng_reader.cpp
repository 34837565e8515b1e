// The pcapng reader: section header (either byte order), interface description (link type
// 250, named by the line), enhanced packet blocks of RTAC records; other blocks are passed
// over.
#include "platform/trace/pcapng_reader.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/trace/pcapng_format.h"

namespace trace {
namespace {

using namespace pcapng;

// Five 32-bit words stand ahead of the packet data: interface, time stamp high and low, captured
// length, original length. take_record reads the stamp at 4 and 8 and the captured length at 12.
constexpr std::size_t kEnhancedPacketHead = 20;

// Goes through uint8_t so that a byte of 0x80 or more is not sign-extended into the higher bits.
// There is no bounds check: the caller makes sure that `at` + 4 bytes are there.
uint32_t little32(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

uint32_t swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// Each option (code, length, value padded to 4) of `options` to `take`.
template <typename Take>
void each_option(std::string_view options, bool big_endian, Take&& take) {
  // Options are decoded as little-endian first and swapped for a big-endian section, as little32
  // and swap32 do for whole words.
  std::size_t at = 0;
  while (at + 4 <= options.size()) {
    uint16_t code = static_cast<uint16_t>(static_cast<uint8_t>(options[at]) |
                                          static_cast<uint8_t>(options[at + 1]) << 8);
    uint16_t length = static_cast<uint16_t>(static_cast<uint8_t>(options[at + 2]) |
                                            static_cast<uint8_t>(options[at + 3]) << 8);
    if (big_endian) {
      code = swap16(code);
      length = swap16(length);
    }
    // An option whose value would run past the end stops the walk without an error; those before
    // it have already been given to `take`.
    if (code == kOptEndOfOpt || at + 4 + length > options.size()) return;
    take(code, options.substr(at + 4, length));
    // The length leaves out the padding, so the step rounds it up: a 5-byte value moves `at` by 4
    // + 8 = 12.
    at += 4 + ((length + 3u) & ~3u);
  }
}

}  // namespace

PcapngReader::PcapngReader(int fd, std::string name, std::string already_read)
    : fd_(fd), name_(std::move(name)), held_(std::move(already_read)) {}

// Returns false so that callers can write `return fail(...)`. A non-empty error_ is what lets
// next() tell a failure from the plain end of the input.
bool PcapngReader::fail(const std::string& why) {
  error_ = name_ + ": " + why;
  return false;
}

// Takes the held bytes first, then the descriptor. The end of the input is no failure here: it
// gives true with fewer than `size` bytes, so callers check the size themselves. False means a
// read error.
bool PcapngReader::read_exactly(std::size_t size, std::string* bytes) {
  bytes->clear();
  const std::size_t from_held = std::min(size, held_.size());
  bytes->assign(held_, 0, from_held);
  held_.erase(0, from_held);
  while (bytes->size() < size && fd_ >= 0) {
    char part[1 << 16];
    ssize_t n;
    while ((n = ::read(fd_, part, std::min(sizeof part, size - bytes->size()))) < 0 &&
           errno == EINTR) {
    }
    if (n < 0) return fail(std::string("cannot read: ") + std::strerror(errno));
    if (n == 0) break;
    bytes->append(part, static_cast<std::size_t>(n));
  }
  offset_ += bytes->size();
  return true;
}

PcapngReader::Result PcapngReader::next(TextEvent* out) {
  // A block may yield no event (a section header, an interface description, a type passed over),
  // so blocks are taken until one does or the input ends.
  while (ready_.empty()) {
    if (!take_block()) return error_.empty() ? Result::kEnd : Result::kError;
  }
  *out = std::move(ready_.front());
  ready_.pop_front();
  // Set after the move, since the text must point into the words where they now live, in `out`,
  // and not into the queue's element that has just been removed.
  out->event.text = out->words;
  return Result::kEvent;
}

// The next block, its events put in ready_; false at the end of the file or on an error.
bool PcapngReader::take_block() {
  const uint64_t at = offset_;
  std::string head;
  if (!read_exactly(8, &head)) return false;
  // No bytes at all at a block's start is the regular end: false with error_ still empty. From 1
  // to 7 bytes is a block cut short.
  if (head.empty()) return false;
  if (head.size() < 8) return fail("cut short in the block at byte " + std::to_string(at));
  uint32_t type = little32(head, 0);
  uint32_t length = little32(head, 4);
  std::string body;
  // The section header's type reads the same in both byte orders (0A 0D 0D 0A), so it can be
  // tested before the order is known. The length can't, and waits for the magic.
  if (type == kPcapngMagic) {
    if (!read_exactly(4, &body) || body.size() < 4) {
      return fail("cut short in the section header");
    }
    const uint32_t magic = little32(body, 0);
    if (magic != kByteOrderMagic && swap32(magic) != kByteOrderMagic) {
      return fail("not a pcapng capture (no byte-order magic)");
    }
    // Set anew by each section header, so a capture may hold sections of different byte orders.
    big_endian_ = magic != kByteOrderMagic;
    sectioned_ = true;
    if (big_endian_) length = swap32(length);
    if (length < 16 || length > kLongestBlock || length % 4 != 0) {
      return fail("a section header of " + std::to_string(length) + " bytes");
    }
    // Type, length and magic, 12 bytes, are already read: a 28-byte header leaves 16. They are
    // read to get past them, and their options are not looked at.
    return read_exactly(length - 12, &body) &&
           (body.size() == length - 12 || fail("cut short in the section header"));
  }
  if (!sectioned_) return fail("not a pcapng capture");
  if (big_endian_) {
    type = swap32(type);
    length = swap32(length);
  }
  // 12 is the type and the two lengths with no body, so the subtractions below can't wrap. The
  // multiple of 4 also keeps take_record's padded offsets inside the body.
  if (length < 12 || length > kLongestBlock || length % 4 != 0) {
    return fail("a block of " + std::to_string(length) + " bytes at byte " + std::to_string(at) +
                ": not one the trace writes");
  }
  if (!read_exactly(length - 8, &body)) return false;
  if (body.size() < length - 8) return fail("cut short in the block at byte " + std::to_string(at));
  body.resize(length - 12);  // the trailing length
  const auto word = [&](std::size_t from) {
    const uint32_t v = little32(body, from);
    return big_endian_ ? swap32(v) : v;
  };
  if (type == kInterfaceDescription) {
    if (body.size() < 8) return fail("an interface description cut short");
    // The link type is the first two bytes of the word. After the swap of a big-endian word these
    // are its high half: 00 FA 00 00 gives 0x00FA0000, and the shift by 16 gives 250.
    uint16_t link = static_cast<uint16_t>(word(0) & 0xFFFF);
    if (big_endian_) link = static_cast<uint16_t>(word(0) >> 16);
    if (link != kLinkTypeRtacSerial) {
      return fail("a pcapng capture of link type " + std::to_string(link) +
                  ", not of a serial line (rstrace reads link type 250, RTAC serial)");
    }
    each_option(std::string_view(body).substr(8), big_endian_,
                [&](uint16_t code, std::string_view value) {
                  if (code == kIfName) line_name_ = std::string(value);
                });
    return true;
  }
  if (type == kEnhancedPacket) return take_record(body);
  return true;
}

bool PcapngReader::take_record(std::string_view body) {
  // Must come before the check of the captured length, whose subtraction would wrap on a shorter
  // body.
  if (body.size() < kEnhancedPacketHead) return fail("a packet block cut short");
  const auto word = [&](std::size_t from) {
    const uint32_t v = little32(body, from);
    return big_endian_ ? swap32(v) : v;
  };
  // The high word comes first in either byte order, and each word is swapped by itself. The result
  // is taken as microseconds since the epoch.
  const uint64_t stamp = static_cast<uint64_t>(word(4)) << 32 | word(8);
  const uint32_t captured = word(12);
  if (captured > body.size() - kEnhancedPacketHead || captured < kRtacHeaderSize) {
    return fail("a record of " + std::to_string(captured) + " bytes: not an RTAC serial record");
  }
  const std::string_view data = body.substr(kEnhancedPacketHead, captured);
  std::string comment;
  // Options start after the data padded to 4: 13 captured bytes fill 16, so they start at 36. The
  // body's size and the head are multiples of 4, so the rounding can't pass the body's end. Of
  // several comments the last one counts.
  each_option(body.substr(kEnhancedPacketHead + ((captured + 3u) & ~3u)), big_endian_,
              [&](uint16_t code, std::string_view value) {
                if (code == kOptComment) comment = std::string(value);
              });
  const auto time_us = static_cast<int64_t>(stamp);
  // Done for the first record only. For a local time of 13:52:24.5 the half second is dropped,
  // then 49,944 s of the day, which leaves local midnight. If localtime_r fails, midnight_us_
  // stays 0.
  if (!dated_) {
    dated_ = true;
    const time_t seconds = static_cast<time_t>(time_us / 1'000'000);
    tm local{};
    if (localtime_r(&seconds, &local) != nullptr) {
      const int64_t of_day = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) *
                             int64_t{1'000'000};
      midnight_us_ = time_us - time_us % 1'000'000 - of_day;
    }
  }
  const uint8_t type = static_cast<uint8_t>(data[8]);
  const std::string_view bytes = data.substr(kRtacHeaderSize);
  switch (type) {
    case kDataTxStart:
    case kDataRxStart:
      add_bytes(time_us, type == kDataTxStart ? Direction::kTx : Direction::kRx, bytes, comment);
      return true;
    case kFramingError:
    case kParityError:
    case kSerialOverflow:
      if (bytes.empty()) return fail("an error record without its byte");
      add_error_byte(time_us, type, static_cast<uint8_t>(bytes[0]), comment);
      return true;
    // These records carry their meaning in the comment; one without a comment gives no event.
    case kStatusChange:
    case kSerialBreak:
      if (!comment.empty()) add_comment_event(time_us, comment);
      return true;
    default:
      return true;
  }
}

// A data record's bytes, a frame apart from its time on, and the fault its comment names.
void PcapngReader::add_bytes(int64_t time_us, Direction direction, std::string_view bytes,
                             std::string_view comment) {
  const int64_t frame = frame_us(format_);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    TextEvent& event = ready_.emplace_back();
    event.event.time_us = time_us + static_cast<int64_t>(i) * frame;
    event.event.direction = direction;
    event.event.kind = Kind::kByte;
    event.event.byte = static_cast<uint8_t>(bytes[i]);
  }
  // The comment's event gets the time of the last byte, so it doesn't stand before bytes queued
  // ahead of it. The test for empty keeps size() - 1 from wrapping.
  const int64_t last = time_us + static_cast<int64_t>(bytes.empty() ? 0 : bytes.size() - 1) * frame;
  if (!comment.empty()) add_comment_event(last, comment);
}

// A byte received with an error: the record's type says which, or, for more than one, the
// words of its comment; another comment is the fault that made the error.
void PcapngReader::add_error_byte(int64_t time_us, uint8_t type, uint8_t byte,
                                  std::string_view comment) {
  TextEvent& event = ready_.emplace_back();
  event.event.time_us = time_us;
  event.event.direction = Direction::kRx;
  event.event.kind = Kind::kByte;
  event.event.byte = byte;
  // A comment with a space and no direction in front, such as "parity framing", lists several
  // errors, and the record's type is then not used. "RX fault: ..." has spaces too, but is an
  // event of its own.
  const bool several = comment.find(' ') != std::string_view::npos &&
                       !comment.starts_with("TX ") && !comment.starts_with("RX ") &&
                       !comment.starts_with("-- ");
  if (!several) {
    event.event.errors = type == kFramingError  ? line::kRxFraming
                         : type == kParityError ? line::kRxParity
                                                : line::kRxOverrun;
    if (!comment.empty()) add_comment_event(time_us, comment);
    return;
  }
  if (comment.find("parity") != std::string_view::npos) event.event.errors |= line::kRxParity;
  if (comment.find("framing") != std::string_view::npos) event.event.errors |= line::kRxFraming;
  if (comment.find("overrun") != std::string_view::npos) event.event.errors |= line::kRxOverrun;
}

// A comment "TX WORDS", "RX WORDS" or "-- WORDS": the event the text trace writes so.
void PcapngReader::add_comment_event(int64_t time_us, std::string_view comment) {
  TextEvent event;
  event.event.time_us = time_us;
  if (comment.starts_with("TX ")) {
    event.event.direction = Direction::kTx;
  } else if (comment.starts_with("RX ")) {
    event.event.direction = Direction::kRx;
  } else if (comment.starts_with("-- ")) {
    event.event.direction = Direction::kLine;
  } else {
    return;
  }
  event.words = std::string(comment.substr(3));
  if (!parse_words(event.words, &event.event)) {
    // Words of no event the trace knows: kept as a note of the line.
    event.event.direction = Direction::kLine;
    event.event.kind = Kind::kNote;
  }
  // Changes the frame time for the records that follow; bytes already queued keep their times.
  if (event.event.kind == Kind::kFormat) format_ = event.event.format;
  // Bytes come from the record's data, so words that read as a byte are dropped here and don't add
  // a second one.
  if (event.event.kind == Kind::kByte) return;
  ready_.push_back(std::move(event));
}

}  // namespace trace
