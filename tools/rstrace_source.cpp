// Telling a trace's form by its first bytes: a pcapng capture, a text trace, or a file of
// another kind named as what it is.
#include "tools/rstrace_source.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/trace/pcapng_reader.h"

namespace rstrace {
namespace {

// Enough of the head to tell the forms apart.
constexpr std::size_t kHeadBytes = 8;

template <typename Reader>
class ReaderSource final : public Source {
 public:
  ReaderSource(int fd, const std::string& name, std::string head)
      : reader_(fd, name, std::move(head)) {}
  Result next(trace::TextEvent* out) override { return reader_.next(out); }
  const std::string& line_name() const override { return reader_.line_name(); }
  int64_t midnight_us() const override { return reader_.midnight_us(); }
  const std::string& error() const override { return reader_.error(); }

 private:
  Reader reader_;
};

// What a file that is no trace is, from its head; empty for a text trace or a capture.
const char* other_kind(std::string_view head) {
  struct Kind {
    std::string_view magic;
    const char* name;
  };
  constexpr Kind kKinds[] = {
      {"\xd4\xc3\xb2\xa1", "a pcap capture of the older format"},
      {"\xa1\xb2\xc3\xd4", "a pcap capture of the older format"},
      {"\x4d\x3c\xb2\xa1", "a pcap capture of the older format"},
      {"\xa1\xb2\x3c\x4d", "a pcap capture of the older format"},
      {"$date", "a VCD waveform"},
      {"$version", "a VCD waveform"},
      {"$timescale", "a VCD waveform"},
      {"$comment", "a VCD waveform"},
      {"$scope", "a VCD waveform"},
      {"$var", "a VCD waveform"},
      {"\x1f\x8b", "a gzip-compressed file"},
      {"\x7f" "ELF", "a program"},
      {"PK\x03\x04", "a zip archive"},
  };
  for (const Kind& kind : kKinds) {
    if (head.starts_with(kind.magic.substr(0, std::min(kind.magic.size(), kHeadBytes)))) {
      return kind.name;
    }
  }
  // A umockdev script's lines: an operation, a space, a number.
  if (head.size() >= 4 && std::string_view("rwdf").find(head[0]) != std::string_view::npos &&
      head[1] == ' ' && head[2] >= '0' && head[2] <= '9') {
    return "a umockdev script";
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Source> open_source(int fd, const std::string& name, std::string* error) {
  std::string head;
  while (head.size() < kHeadBytes) {
    char part[kHeadBytes];
    ssize_t n;
    while ((n = ::read(fd, part, kHeadBytes - head.size())) < 0 && errno == EINTR) {
    }
    if (n < 0) {
      *error = "'" + name + "': cannot read: " + std::strerror(errno);
      return nullptr;
    }
    if (n == 0) break;
    head.append(part, static_cast<std::size_t>(n));
  }
  const auto magic = [&] {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(head[i]);
    return v;
  };
  if (head.size() >= 4 && magic() == trace::kPcapngMagic) {
    return std::make_unique<ReaderSource<trace::PcapngReader>>(fd, name, std::move(head));
  }
  if (const char* kind = other_kind(head)) {
    *error = name + ": " + kind +
             ", not a trace (rstrace reads the text traces and the pcapng captures of "
             "RS232C_TRACE)";
    return nullptr;
  }
  return std::make_unique<ReaderSource<trace::TextReader>>(fd, name, std::move(head));
}

}  // namespace rstrace
