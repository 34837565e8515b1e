// Frames as the tests write and read them, made here byte by byte from the block layout
// (not with the library's own builder), and streams holding or refusing file bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "serial/ascii.h"

namespace commtest {

constexpr char kSoh = ASCII_SOH;
constexpr char kEot = ASCII_EOT;
constexpr char kEnq = ASCII_ENQ;
constexpr char kAck = ASCII_ACK;
constexpr char kNak = ASCII_NAK;

// A 134-byte frame numbered `number` carrying `data` (at most 128 bytes) and SUB fill.
inline std::string frame(uint8_t number, const std::string& data) {
  std::string f;
  f += kSoh;
  f += static_cast<char>(number);
  f += static_cast<char>(255 - number);
  f += static_cast<char>(data.size());
  f += static_cast<char>(255 - data.size());
  std::string field = data + std::string(128 - data.size(), '\x1a');
  uint8_t sum = 0;
  for (char c : field) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  f += field;
  f += static_cast<char>(static_cast<uint8_t>(0 - sum));
  return f;
}

// What a sender put on the wire: its leading control byte, the frames, and what follows them.
struct SentFile {
  std::string opening;
  std::vector<std::string> frames;
  std::string closing;
};

inline SentFile split_sent(const std::string& sent) {
  SentFile out;
  size_t at = 0;
  if (at < sent.size() && sent[at] != kSoh) out.opening = sent.substr(at++, 1);
  while (at + 134 <= sent.size() && sent[at] == kSoh) {
    out.frames.push_back(sent.substr(at, 134));
    at += 134;
  }
  out.closing = sent.substr(at);
  return out;
}

// The data bytes a frame carries, by its count byte.
inline std::string frame_data(const std::string& f) {
  return f.substr(5, static_cast<uint8_t>(f[3]));
}

// Bytes 0, 1, 2, ... modulo 251, so that no two blocks of a test file look alike.
inline std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + i / 251) % 251));
  return s;
}

// A regular temporary file holding `bytes`, positioned at its start; closed on destruction.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes = "") : stream_(std::tmpfile()) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream_);
    std::rewind(stream_);
  }
  ~TempFile() { std::fclose(stream_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  FILE* get() const { return stream_; }
  std::string contents() const {
    std::fflush(stream_);
    std::string all;
    std::rewind(stream_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream_)) > 0) all.append(buffer, n);
    return all;
  }

 private:
  FILE* stream_;
};

}  // namespace commtest
