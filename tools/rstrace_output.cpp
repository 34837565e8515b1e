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

bool encode(const Trace& trace, std::string* path, std::string* out, std::string* error) {
  std::string form;
  for (const char* prefix : {"pcapng:", "vcd:", "script:"}) {
    if (path->starts_with(prefix)) {
      form = prefix;
      form.pop_back();
      path->erase(0, form.size() + 1);
      break;
    }
  }
  for (const char* name : {"pcapng", "vcd", "script"}) {
    const std::string extension = std::string(".") + name;
    if (form.empty() && path->size() > extension.size() && path->ends_with(extension)) form = name;
  }
  if (form == "script") {
    *out = umockdev_script(trace);
    return true;
  }
  std::unique_ptr<trace::Encoder> encoder;
  if (form == "pcapng") {
    encoder = trace::make_pcapng_encoder();
  } else if (form == "vcd") {
    encoder = trace::make_vcd_encoder();
  } else {
    *error = "'" + *path +
             "': the output's extension must be .pcapng, .vcd or .script (or a prefix "
             "pcapng:, vcd:, script:)";
    return false;
  }
  encoder->begin(trace.line_name, trace.events.empty() ? 0 : trace.events.front().event.time_us,
                 *out);
  for (const TracedEvent& traced : trace.events) encoder->add(traced.event, *out);
  while (!encoder->end(*out)) {
  }
  return true;
}

// A target that is not a regular file (a FIFO, a device, standard output) is written in place:
// a rename would replace the node itself.
bool write_in_place(const std::string& path, const std::string& data, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool written = fd >= 0;
  int cause = errno;
  for (std::size_t done = 0; written && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n >= 0;
    cause = errno;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0 && written) {
    written = false;
    cause = errno;
  }
  if (!written) *error = "'" + path + "': cannot write: " + std::strerror(cause);
  return written;
}

bool write_whole(const std::string& path, const std::string& data, std::string* error) {
  struct stat found {};
  if (::stat(path.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) {
    return write_in_place(path, data, error);
  }
  std::string temporary = path + ".rstrace-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  const auto fail = [&](const char* what, int cause) {
    *error = "'" + path + "': cannot " + what + ": " + std::strerror(cause);
    return false;
  };
  if (fd < 0) return fail("create", errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int cause = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return fail("write", cause);
    }
    done += static_cast<std::size_t>(n);
  }
  // Readable as a file made the usual way (mkostemp makes it for the owner alone).
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  if (::close(fd) != 0) {
    const int cause = errno;
    ::unlink(temporary.c_str());
    return fail("write", cause);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int cause = errno;
    ::unlink(temporary.c_str());
    return fail("write", cause);
  }
  return true;
}

}  // namespace rstrace
