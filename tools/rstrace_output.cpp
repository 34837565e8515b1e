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
  std::string out = "# umockdev script written by rstrace from the trace of line '" +
                    trace.line_name + "'\n";
  int64_t previous_us = trace.events.empty() ? 0 : trace.events.front().event.time_us;
  int64_t last_byte_us = previous_us;
  char open = 0;  // 'r' or 'w' while a block is open
  for (const TracedEvent& traced : trace.events) {
    const trace::Event& event = traced.event;
    if (event.kind != trace::Kind::kByte) {
      if (open != 0) out += '\n';
      open = 0;
      out += "# ";
      out += event.direction == trace::Direction::kTx   ? "TX "
             : event.direction == trace::Direction::kRx ? "RX "
                                                        : "-- ";
      out += traced.text;
      out += '\n';
      continue;
    }
    const char op = event.direction == trace::Direction::kTx ? 'w' : 'r';
    if (op != open || event.time_us - last_byte_us > kScriptGapUs) {
      if (open != 0) out += '\n';
      const int64_t delay_ms = (event.time_us - previous_us + 500) / 1000;
      out += op;
      out += ' ';
      out += std::to_string(delay_ms < 0 ? 0 : delay_ms);
      out += ' ';
      open = op;
    }
    escape(event.byte, out);
    last_byte_us = event.time_us;
    previous_us = event.time_us;
  }
  if (open != 0) out += '\n';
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
