// rstrace's output files: the binary forms through the shared encoders, the umockdev script
// (bytes below 32 and '^' escaped as '^' and the byte plus 64, "^`" for '^'), and the
// all-or-nothing write.
#include "tools/rstrace_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/trace/encoder.h"

namespace rstrace {
namespace {

constexpr int64_t kScriptGapUs = 10'000;  // umockdev-record's own merging of writes

void escape(uint8_t byte, std::string& out) {
  if (byte < 32) {
    out += '^';
    out += static_cast<char>(byte + 64);
  } else if (byte == '^') {
    out += "^`";
  } else {
    out += static_cast<char>(byte);
  }
}

}  // namespace

std::string umockdev_script(const Trace& trace) {
  // One entry a block ('r' or 'w', its delay and bytes) or a comment ('#', its text).
  struct Entry {
    char op;
    int64_t delay_ms;
    std::string bytes;
  };
  std::vector<Entry> entries;
  int64_t previous_us = trace.events.empty() ? 0 : trace.events.front().event.time_us;
  int64_t last_byte_us = previous_us;
  for (const TracedEvent& traced : trace.events) {
    const trace::Event& event = traced.event;
    if (event.kind != trace::Kind::kByte) {
      const char* side = event.direction == trace::Direction::kTx   ? "TX "
                         : event.direction == trace::Direction::kRx ? "RX "
                                                                    : "-- ";
      entries.push_back({'#', 0, side + traced.text});
      continue;
    }
    const char op = event.direction == trace::Direction::kTx ? 'w' : 'r';
    if (entries.empty() || entries.back().op != op ||
        event.time_us - last_byte_us > kScriptGapUs) {
      const int64_t delay_ms = (event.time_us - previous_us + 500) / 1000;
      entries.push_back({op, delay_ms < 0 ? 0 : delay_ms, {}});
    }
    entries.back().bytes += static_cast<char>(event.byte);
    last_byte_us = event.time_us;
    previous_us = event.time_us;
  }
  // umockdev's reader drops the spaces a block's data begins with. A block that begins with one
  // and came within the merging gap of the same direction's block before it, with only an
  // answer between, joins that block, and the answers on either side of it join too: the
  // recorded program wrote on without waiting for that answer.
  for (std::size_t i = 2; i < entries.size(); ++i) {
    Entry& before = entries[i - 2];
    Entry& between = entries[i - 1];
    Entry& block = entries[i];
    if (block.op == '#' || block.bytes[0] != ' ' || before.op != block.op ||
        between.op == '#' || block.delay_ms > kScriptGapUs / 1000) {
      continue;
    }
    before.bytes += block.bytes;
    const int64_t delay_ms = block.delay_ms;
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    if (i < entries.size() && entries[i].op == between.op) {
      between.bytes += entries[i].bytes;
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (i < entries.size()) {
      entries[i].delay_ms += delay_ms;
    }
    i = 1;  // the joined blocks may begin a run to join again
  }
  std::string out = "# umockdev script written by rstrace from the trace of line '" +
                    trace.line_name + "'\n";
  for (const Entry& entry : entries) {
    if (entry.op == '#') {
      out += "# " + entry.bytes + "\n";
      continue;
    }
    out += entry.op;
    out += ' ';
    out += std::to_string(entry.delay_ms);
    out += ' ';
    for (char byte : entry.bytes) escape(static_cast<uint8_t>(byte), out);
    out += '\n';
  }
  return out;
}

namespace {

// The form `*path` asks for ("pcapng", "vcd", "script"), its prefix taken off; empty for none.
std::string form_of(std::string* path) {
  for (const char* prefix : {"pcapng:", "vcd:", "script:"}) {
    if (path->starts_with(prefix)) {
      std::string form = prefix;
      form.pop_back();
      path->erase(0, form.size() + 1);
      return form;
    }
  }
  for (const char* name : {"pcapng", "vcd", "script"}) {
    const std::string extension = std::string(".") + name;
    if (path->size() > extension.size() && path->ends_with(extension)) return name;
  }
  return "";
}

// Where the output goes: a temporary file beside the target, renamed over it at the end, or
// the target itself when it is not a regular file (a FIFO, a device, standard output), which
// a rename would replace.
class Target {
 public:
  explicit Target(std::string path) : path_(std::move(path)) {}
  ~Target() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  bool open() {
    struct stat found {};
    if (::stat(path_.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      return fd_ >= 0 || fail("write");
    }
    std::string temporary = path_ + ".rstrace-XXXXXX";
    fd_ = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd_ < 0) return fail("create");
    temporary_ = std::move(temporary);
    // Readable as a file made the usual way (mkostemp makes it for the owner alone).
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
    return true;
  }

  // Writes all of `data` and empties it.
  bool write(std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("write");
      done += static_cast<std::size_t>(n);
    }
    data.clear();
    return true;
  }

  bool finish() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail("write");
    if (temporary_.empty()) return true;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return fail("write");
    temporary_.clear();
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(const char* what) {
    error_ = "'" + path_ + "': cannot " + what + ": " + std::strerror(errno);
    return false;
  }

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  std::string error_;
};

}  // namespace

bool write_output(const Trace& trace, std::string path, std::string* error) {
  const std::string form = form_of(&path);
  std::unique_ptr<trace::Encoder> encoder;
  if (form == "pcapng") {
    encoder = trace::make_pcapng_encoder();
  } else if (form == "vcd") {
    encoder = trace::make_vcd_encoder();
  } else if (form != "script") {
    *error = "'" + path +
             "': the output's extension must be .pcapng, .vcd or .script (or a prefix "
             "pcapng:, vcd:, script:)";
    return false;
  }
  Target target(path);
  std::string out;
  bool written = target.open();
  if (written && !encoder) {
    out = umockdev_script(trace);
    written = target.write(out);
  } else if (written) {
    encoder->begin(trace.line_name,
                   trace.events.empty() ? 0 : trace.events.front().event.time_us, out);
    for (const TracedEvent& traced : trace.events) {
      encoder->add(traced.event, out);
      if (out.size() >= trace::Encoder::kEndPart && !(written = target.write(out))) break;
    }
    for (bool complete = false; written && !complete;) {
      complete = encoder->end(out);
      written = target.write(out);
    }
  }
  written = written && target.finish();
  if (!written) *error = target.error();
  return written;
}

}  // namespace rstrace
