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
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/host/files.h"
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

// The umockdev script as the events come, holding the few blocks a join may still change.
class ScriptWriter {
 public:
  void begin(const std::string& line_name, std::string& out) {
    out += "# umockdev script written by rstrace from the trace of line '" + line_name + "'\n";
  }

  void add(const trace::TextEvent& traced, std::string& out) {
    const trace::Event& event = traced.event;
    if (!started_) {
      started_ = true;
      previous_us_ = last_byte_us_ = event.time_us;
    }
    if (event.kind != trace::Kind::kByte) {
      const char* side = event.direction == trace::Direction::kTx   ? "TX "
                         : event.direction == trace::Direction::kRx ? "RX "
                                                                    : "-- ";
      push({'#', 0, side + traced.words}, out);
      return;
    }
    const char op = event.direction == trace::Direction::kTx ? 'w' : 'r';
    if (!building_ || building_->op != op || event.time_us - last_byte_us_ > kScriptGapUs) {
      const int64_t delay_ms = (event.time_us - previous_us_ + 500) / 1000;
      push({op, delay_ms < 0 ? 0 : delay_ms, {}}, out);
    }
    building_->bytes += static_cast<char>(event.byte);
    last_byte_us_ = event.time_us;
    previous_us_ = event.time_us;
  }

  void end(std::string& out) {
    if (building_) complete_.push_back(std::move(*building_));
    building_.reset();
    settle(true, out);
  }

 private:
  // One entry a block ('r' or 'w', its delay and bytes) or a comment ('#', its text).
  struct Entry {
    char op;
    int64_t delay_ms;
    std::string bytes;
  };

  // A new entry: the one being built (a block gathers bytes until the next) is complete.
  void push(Entry entry, std::string& out) {
    if (building_) complete_.push_back(std::move(*building_));
    building_ = std::move(entry);
    if (building_->op == '#') {
      complete_.push_back(std::move(*building_));
      building_.reset();
    }
    settle(false, out);
  }

  // umockdev's reader drops the spaces a block's data begins with. A block that begins with
  // one and came within the merging gap of the same direction's block before it, with only an
  // answer between, joins that block, and the answer on either side of it joins too: the
  // recorded program wrote on without waiting for that answer. The front three complete
  // entries are looked at once the one behind them is known (or at the end); the first of
  // them is written when no join is left for it.
  void settle(bool at_end, std::string& out) {
    while (complete_.size() >= 4 || (at_end && !complete_.empty())) {
      if (complete_.size() >= 3) {
        Entry& before = complete_[0];
        Entry& between = complete_[1];
        Entry& block = complete_[2];
        if (block.op != '#' && block.bytes[0] == ' ' && before.op == block.op &&
            between.op != '#' && block.delay_ms <= kScriptGapUs / 1000) {
          before.bytes += block.bytes;
          const int64_t delay_ms = block.delay_ms;
          complete_.erase(complete_.begin() + 2);
          if (complete_.size() > 2 && complete_[2].op == between.op) {
            between.bytes += complete_[2].bytes;
            complete_.erase(complete_.begin() + 2);
          } else if (complete_.size() > 2) {
            complete_[2].delay_ms += delay_ms;
          }
          continue;
        }
      }
      write(complete_.front(), out);
      complete_.pop_front();
    }
  }

  static void write(const Entry& entry, std::string& out) {
    if (entry.op == '#') {
      out += "# " + entry.bytes + "\n";
      return;
    }
    out += entry.op;
    out += ' ';
    out += std::to_string(entry.delay_ms);
    out += ' ';
    for (char byte : entry.bytes) escape(static_cast<uint8_t>(byte), out);
    out += '\n';
  }

  bool started_ = false;
  int64_t previous_us_ = 0;
  int64_t last_byte_us_ = 0;
  std::deque<Entry> complete_;
  std::optional<Entry> building_;
};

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

std::string unknown_form(const std::string& path) {
  return "'" + path +
         "': the output's extension must be .pcapng, .vcd or .script (or a prefix "
         "pcapng:, vcd:, script:)";
}

// Where the output goes: a temporary file beside the target, renamed over it at the end, or
// the target itself when it is not a regular file (a FIFO, a device, standard output), which
// a rename would replace. A symbolic link is followed: its target is the file replaced.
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
    replaced_ = host::replacement_target(path_);
    if (replaced_.empty()) return fail("write");
    std::string temporary = replaced_ + ".rstrace-XXXXXX";
    fd_ = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd_ < 0) return fail("create");
    temporary_ = std::move(temporary);
    host::keep_attributes(fd_, replaced_);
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
    if (::rename(temporary_.c_str(), replaced_.c_str()) != 0) return fail("write");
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
  std::string replaced_;
  std::string temporary_;
  int fd_ = -1;
  std::string error_;
};

}  // namespace

bool output_form_known(std::string path, std::string* error) {
  if (!form_of(&path).empty()) return true;
  *error = unknown_form(path);
  return false;
}

bool write_output(Source& source, std::string path, std::string* error) {
  const std::string form = form_of(&path);
  std::unique_ptr<trace::Encoder> encoder;
  if (form == "pcapng") {
    encoder = trace::make_pcapng_encoder();
  } else if (form == "vcd") {
    encoder = trace::make_vcd_encoder();
  } else if (form != "script") {
    *error = unknown_form(path);
    return false;
  }
  // The first event comes before the head: the head names the line and the time it opened.
  trace::TextEvent traced;
  Source::Result read = source.next(&traced);
  if (read == Source::Result::kError) {
    *error = source.error();
    return false;
  }
  Target target(path);
  if (!target.open()) {
    *error = target.error();
    return false;
  }
  ScriptWriter script;
  std::string out;
  if (encoder) {
    encoder->begin(source.line_name(), read == Source::Result::kEvent ? traced.event.time_us : 0,
                   out);
  } else {
    script.begin(source.line_name(), out);
  }
  bool written = true;
  for (; written && read == Source::Result::kEvent; read = source.next(&traced)) {
    if (encoder) {
      encoder->add(traced.event, out);
    } else {
      script.add(traced, out);
    }
    if (out.size() >= trace::Encoder::kEndPart) written = target.write(out);
  }
  if (!written) {
    *error = target.error();
    return false;
  }
  if (read == Source::Result::kError) {
    *error = source.error();
    return false;
  }
  if (!encoder) script.end(out);
  for (bool complete = !encoder; written && !complete;) {
    complete = encoder->end(out);
    written = target.write(out);
  }
  written = written && target.write(out) && target.finish();
  if (!written) *error = target.error();
  return written;
}

}  // namespace rstrace
