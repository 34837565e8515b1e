// The trace as a VCD waveform (GTKWave, PulseView, sigrok-cli's UART decoder): TXD and RXD as
// the bit-level frames at the programmed rate, and the six modem lines. Times are
// microseconds from the first event. A frame starts when its byte went on the wire or, when
// the bytes came faster than frames take (an unpaced line), when the frame before it in its
// direction ended, so every frame stays whole and decodable; the modem lines change at their
// own times. Transitions still ahead of the latest event wait in a queue per direction.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <deque>
#include <limits>
#include <string>

#include "platform/trace/encoder.h"

namespace trace {
namespace {

enum Signal : uint8_t { kTxd, kRxd, kRts, kCts, kDtr, kDsr, kDcd, kRi, kSignals };
constexpr const char* kSignalNames[kSignals] = {"TXD", "RXD", "RTS", "CTS",
                                                "DTR", "DSR", "DCD", "RI"};
// VCD identifiers: one printable character each.
constexpr char kIds[kSignals] = {'!', '"', '#', '$', '%', '&', '\'', '('};
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// One thing queued on a data wire: a run of frames back to back (bytes that came faster
// than frames take; one byte of memory each), or a level held (a break on or off).
struct Item {
  int64_t start_us = 0;
  bool frame = true;
  uint8_t level = 1;
  line::Format format{};
  std::string bytes;
};

int frame_bits(const line::Format& format) {
  return 1 + format.data_bits + (format.parity == line::Parity::kNone ? 0 : 1);
}

// Microseconds from a frame's start to the start of its `half_bits`th half bit, rounded from
// the start so that no error accumulates over the frame.
int64_t half_bits_us(const line::Format& format, int half_bits) {
  const int64_t baud = std::max<uint32_t>(format.baud, 1);
  return (static_cast<int64_t>(half_bits) * 1'000'000 + baud) / (2 * baud);
}

int64_t frame_length_us(const line::Format& format) {
  return half_bits_us(format, 2 * frame_bits(format) + format.stop_halves);
}

// The level of bit `k` of a frame of `byte` (0 start, then data least significant first, the
// parity, and from there the stop level).
bool bit_level(const line::Format& format, uint8_t byte, int k) {
  const int data = format.data_bits;
  if (k == 0) return false;
  if (k <= data) return ((byte >> (k - 1)) & 1) != 0;
  if (k == data + 1 && format.parity != line::Parity::kNone) {
    int ones = 0;
    for (int i = 0; i < data; ++i) ones += (byte >> i) & 1;
    return format.parity == line::Parity::kOdd ? ones % 2 == 0 : ones % 2 == 1;
  }
  return true;
}

class VcdEncoder final : public Encoder {
 public:
  void begin(std::string_view line_name, int64_t start_us, std::string& out) override {
    origin_us_ = start_us;
    last_us_ = start_us;
    const time_t seconds = static_cast<time_t>(start_us / 1'000'000);
    tm utc{};
    char date[40] = "";
    if (gmtime_r(&seconds, &utc) != nullptr) strftime(date, sizeof date, "%F %T UTC", &utc);
    out += "$date ";
    out += date;
    out += " $end\n$version rs232c line trace $end\n$comment line ";
    out += line_name;
    out +=
        "; TXD and RXD carry each byte as its frame at the programmed rate, from the moment it "
        "went on the wire or, where bytes came faster than frames take, from the end of the "
        "frame before it; time 0 is the first event $end\n$timescale 1 us $end\n"
        "$scope module line $end\n";
    for (int s = 0; s < kSignals; ++s) {
      out += "$var wire 1 ";
      out += kIds[s];
      out += ' ';
      out += kSignalNames[s];
      out += " $end\n";
    }
    out += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    levels_.fill(false);
    levels_[kTxd] = levels_[kRxd] = true;  // a data wire rests at mark
    for (int s = 0; s < kSignals; ++s) {
      out += levels_[s] ? '1' : '0';
      out += kIds[s];
      out += '\n';
    }
    out += "$end\n";
    written_us_ = 0;
  }

  void add(const Event& event, std::string& out) override {
    if (!started_) {
      started_ = true;
      origin_us_ = event.time_us;
      last_us_ = event.time_us;
    }
    const int64_t t = std::max(event.time_us, last_us_);
    last_us_ = t;
    const int64_t at = t - origin_us_;
    emit_until(at, out);
    const int way = event.direction == Direction::kRx ? 1 : 0;
    switch (event.kind) {
      case Kind::kByte:
        queue_frame(way, at, event.byte);
        break;
      case Kind::kBreak:
        if (event.direction == Direction::kTx) {
          Item held;
          held.start_us = std::max(at, free_us_[way]);
          held.frame = false;
          held.level = event.on ? 0 : 1;
          free_us_[way] = held.start_us;
          wires_[way].push_back(std::move(held));
        }
        break;
      case Kind::kFormat:
        format_ = event.format;
        break;
      case Kind::kOutputs:
        set(kRts, event.outputs.rts, at, out);
        set(kDtr, event.outputs.dtr, at, out);
        break;
      case Kind::kInputs:
        set(kCts, event.inputs.cts, at, out);
        set(kDsr, event.inputs.dsr, at, out);
        set(kDcd, event.inputs.cd, at, out);
        set(kRi, event.inputs.ri, at, out);
        break;
      case Kind::kFault:
      case Kind::kNote:
        break;
    }
  }

  void due(int64_t now_us, std::string& out) override { emit_until(now_us - origin_us_, out); }

  int64_t due_us() const override {
    const int64_t next = std::min(next_edge(0), next_edge(1));
    return next == kNever ? kNothingHeld : origin_us_ + next;
  }

  bool end(std::string& out) override {
    const std::size_t most = out.size() + kEndPart;
    if (!emit_until(kNever - 1, out, most)) return false;
    // A last time mark, so that the last stop bit is seen whole.
    const int64_t finish = std::max(free_us_[0], free_us_[1]);
    if (finish > written_us_) {
      out += '#';
      out += std::to_string(finish);
      out += '\n';
      written_us_ = finish;
    }
    return true;
  }

 private:
  // A frame starts at `at`, or where the last one queued ends if that is later; a frame
  // right behind the last one of the same format joins its run.
  void queue_frame(int way, int64_t at, uint8_t byte) {
    std::deque<Item>& wire = wires_[way];
    if (at <= free_us_[way] && !wire.empty() && wire.back().frame &&
        wire.back().format == format_) {
      wire.back().bytes.push_back(static_cast<char>(byte));
    } else {
      Item run;
      run.start_us = std::max(at, free_us_[way]);
      run.format = format_;
      run.bytes.assign(1, static_cast<char>(byte));
      wire.push_back(std::move(run));
    }
    const Item& last = wire.back();
    free_us_[way] = last.start_us + static_cast<int64_t>(last.bytes.size()) *
                                        frame_length_us(last.format);
  }

  // The time of the next edge queued on a data wire, kNever when none.
  int64_t next_edge(int way) const {
    if (wires_[way].empty()) return kNever;
    const Item& item = wires_[way].front();
    if (!item.frame) return item.start_us;
    return item.start_us + static_cast<int64_t>(frame_[way]) * frame_length_us(item.format) +
           half_bits_us(item.format, 2 * bit_[way]);
  }

  void step(int way, std::string& out) {
    Item& item = wires_[way].front();
    const Signal wire = way == 0 ? kTxd : kRxd;
    if (!item.frame) {
      set(wire, item.level != 0, item.start_us, out);
      wires_[way].pop_front();
      return;
    }
    const auto byte = static_cast<uint8_t>(item.bytes[frame_[way]]);
    set(wire, bit_level(item.format, byte, bit_[way]), next_edge(way), out);
    if (++bit_[way] > frame_bits(item.format)) {
      bit_[way] = 0;
      if (++frame_[way] == item.bytes.size()) {
        frame_[way] = 0;
        wires_[way].pop_front();
      }
    }
  }

  // Writes the queued edges up to `at`, in time order; false when it stopped at `most` bytes
  // of output with edges still to write.
  bool emit_until(int64_t at, std::string& out, std::size_t most = SIZE_MAX) {
    for (;;) {
      const int64_t tx = next_edge(0);
      const int64_t rx = next_edge(1);
      if (std::min(tx, rx) > at) return true;
      if (out.size() >= most) return false;
      step(tx <= rx ? 0 : 1, out);
    }
  }

  void set(Signal signal, bool level, int64_t at, std::string& out) {
    if (levels_[signal] == level) return;
    levels_[signal] = level;
    if (at != written_us_) {
      at = std::max(at, written_us_);
      out += '#';
      out += std::to_string(at);
      out += '\n';
      written_us_ = at;
    }
    out += level ? '1' : '0';
    out += kIds[signal];
    out += '\n';
  }

  bool started_ = false;  // time 0 is the first event's, in a live trace as in rstrace's
  int64_t origin_us_ = 0;
  int64_t last_us_ = 0;
  int64_t written_us_ = 0;
  line::Format format_{};
  std::array<bool, kSignals> levels_{};
  std::array<std::deque<Item>, 2> wires_{};  // TX, RX
  std::array<std::size_t, 2> frame_{};       // the frame of each wire's front run under way
  std::array<int, 2> bit_{};                 // and its next bit
  std::array<int64_t, 2> free_us_{};         // where each wire's last queued frame ends
};

}  // namespace

std::unique_ptr<Encoder> make_vcd_encoder() { return std::make_unique<VcdEncoder>(); }

}  // namespace trace
