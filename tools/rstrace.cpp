// rstrace: reads a text trace or a pcapng capture (RS232C_TRACE) an event at a time and shows
// it as a timeline, sums it up, or writes it again as pcapng, VCD or a umockdev script. Reads
// files only; touches no line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "cli/number.h"
#include "cli/option_table.h"
#include "platform/host/files.h"
#include "platform/trace/text.h"
#include "tools/rstrace_options.h"
#include "tools/rstrace_output.h"
#include "tools/rstrace_source.h"
#include "tools/rstrace_show.h"

namespace {

// Carries a trace from the command line to one of three results. main() lets read_request() fill a
// Request, rejects an unknown output form before any input is opened, then opens the source on a
// file or standard input. With an output path the source goes to write_output(); otherwise show()
// feeds each event to the summary or the timeline, whose text passes through StandardOutput.
// Failures give status 1, and fail() flushes stdout before its message so that the two keep their
// order.
int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "rstrace: %s\n", message.c_str());
  return 1;
}

// "HH:MM:SS" or "HH:MM:SS.f…" as microseconds since midnight; -1 when it is not one.
int64_t time_of_day(std::string_view text) {
  // Tests the bounds itself, because it is called for offsets 3 and 6 before the length of the
  // text is known to be enough. A missing or non-digit character gives -1.
  const auto two = [&](std::size_t at) {
    if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' ||
        text[at + 1] > '9') {
      return -1;
    }
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
  };
  const int hours = two(0), minutes = two(3), seconds = two(6);
  // The length is tested first, so text[2] and text[5] are not read past the end.
  if (text.size() < 8 || text[2] != ':' || text[5] != ':' || hours < 0 || hours > 23 ||
      minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) {
    return -1;
  }
  int64_t micros = 0;
  if (text.size() > 8) {
    // A bare dot (9 characters) is refused, and so are more than six decimals: 8 + 1 + 6 = 15
    // characters is the longest form.
    if (text[8] != '.' || text.size() == 9 || text.size() > 15) return -1;
    // The first decimal is worth 100000 microseconds and each next one a tenth of that: ".25"
    // gives 200000 + 50000 = 250000.
    int64_t scale = 100'000;
    for (char c : text.substr(9)) {
      if (c < '0' || c > '9') return -1;
      micros += (c - '0') * scale;
      scale /= 10;
    }
  }
  // The seconds fit an int (at most 86399), but their microseconds do not, so the multiplication
  // is done in 64 bits. "01:02:03.5" is 3723 seconds and gives 3723500000.
  return ((hours * 60 + minutes) * 60 + seconds) * int64_t{1'000'000} + micros;
}

// What the command line asks for.
struct Request {
  rstrace::TimelineOptions options;
  // Empty when the trace is to be shown instead of written again.
  std::string out_path;
  std::string trace_path;
  bool summary = false;
};

// The command line's options into `request`; false after the refusal is said.
bool read_request(const cli::Program& program, const cli::CommandLine& command,
                  Request* request) {
  // For messages already complete as they come from cli; fail() would put the program's name
  // before them.
  const auto refuse = [](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return false;
  };
  rstrace::TimelineOptions& options = request->options;
  bool hex_only = false;
  bool text_only = false;
  for (const cli::Given& given : command.options) {
    switch (given.option->id) {
      case rstrace::kGap: {
        int64_t gap = 0;
        // The option is in milliseconds, up to one day, and is kept in microseconds: 250 becomes
        // 250000.
        if (!cli::parse_number<int64_t>(given.value, 0, 86'400'000, &gap)) {
          return refuse(cli::bad_value(program, given));
        }
        options.gap_us = gap * 1000;
        break;
      }
      case rstrace::kHex: hex_only = true; break;
      case rstrace::kText: text_only = true; break;
      case rstrace::kFrom:
      case rstrace::kTo: {
        const int64_t at = time_of_day(given.value);
        if (at < 0) return refuse(cli::bad_value(program, given));
        (given.option->id == rstrace::kFrom ? options.from_us : options.to_us) = at;
        break;
      }
      case rstrace::kDecode: options.decode = true; break;
      case rstrace::kOut: request->out_path = std::string(given.value); break;
      case rstrace::kSummary: request->summary = true; break;
    }
  }
  if (command.operands.size() > 1) {
    // The result of fail() is an exit status, 1, which would convert to true here; hence the
    // separate return false.
    fail("one trace at a time: '" + std::string(command.operands[0]) + "' and '" +
         std::string(command.operands[1]) + "'");
    return false;
  }
  if (!command.operands.empty()) request->trace_path = std::string(command.operands[0]);
  if (request->trace_path.empty()) {
    fail("expected a trace file (rstrace --help)");
    return false;
  }
  if (hex_only && text_only) {
    fail("--hex and --text: choose one, or neither for both");
    return false;
  }
  // Each flag turns the other form off, so giving neither leaves both on.
  options.hex = !text_only;
  options.text = !hex_only;
  return true;
}

// Standard output as a stream written a part at a time (and at the end), keeping the reason
// of the first write that failed.
class StandardOutput final : public std::streambuf {
 public:
  StandardOutput() { setp(buffer_, buffer_ + sizeof buffer_); }
  // Writes what is held; false once a write has failed, said on standard error once.
  bool flush_all() {
    if (write_held()) return true;
    if (!said_) std::fprintf(stderr, "rstrace: standard output: %s\n", std::strerror(error_));
    said_ = true;
    return false;
  }
  bool failed() const { return error_ != 0; }

 protected:
  // Called when the buffer is full: empties it, then stores the character that did not fit. With
  // eof there is nothing to store, and not_eof() turns it into a value that means success.
  int overflow(int c) override {
    if (!write_held()) return traits_type::eof();
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return write_held() ? 0 : -1; }

 private:
  // Empties the whole buffer or fails for good: once error_ is set, later calls return false
  // without writing, so the first reason is kept. An interrupted write is repeated, and a partial
  // one goes on from where it stopped. The buffer is made free again only after everything is out.
  bool write_held() {
    if (error_ != 0) return false;
    const char* at = pbase();
    std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    while (size > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, at, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno;
        return false;
      }
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return true;
  }

  char buffer_[1 << 16];
  int error_ = 0;
  bool said_ = false;
};

// Shows the timeline or the summary of `source` on standard output as it is read; the
// program's status.
int show(rstrace::Source& source, const Request& request) {
  StandardOutput output;
  std::ostream shown(&output);
  rstrace::Summary counted;
  rstrace::Timeline timeline(request.options, shown);
  trace::TextEvent traced;
  rstrace::Source::Result read;
  while ((read = source.next(&traced)) == rstrace::Source::Result::kEvent) {
    if (request.summary) {
      counted.add(traced.event);
    } else {
      timeline.add(traced.event, source.midnight_us());
      // Reading a long trace on is pointless once its output is lost. flush_all() returns false
      // here, since the error is kept, so this says the reason and gives 1.
      if (output.failed()) return output.flush_all() ? 0 : 1;
    }
  }
  if (read == rstrace::Source::Result::kError) {
    // The events before the damaged place are written out ahead of the error message. fail()
    // flushes only stdio's stdout, not this buffer.
    if (!output.flush_all()) return 1;
    return fail(source.error());
  }
  // The summary can be printed only now, after the last event has been counted; a trace that ends
  // in an error gets none.
  if (request.summary) {
    counted.print(source.line_name(), source.midnight_us(), shown);
  } else {
    timeline.finish();
  }
  return output.flush_all() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const cli::Program& program = rstrace::program();
  const cli::CommandLine command = cli::parse(program, argc, argv);
  switch (command.outcome) {
    case cli::CommandLine::Outcome::kHelp: return cli::print_help(program);
    case cli::CommandLine::Outcome::kVersion: return cli::print_version(program);
    case cli::CommandLine::Outcome::kRefused:
      std::fprintf(stderr, "%s\n", command.message.c_str());
      return 1;
    case cli::CommandLine::Outcome::kRun: break;
  }
  Request request;
  if (!read_request(program, command, &request)) return 1;
  std::string error;
  if (!request.out_path.empty() && !rstrace::output_form_known(request.out_path, &error)) {
    return fail(error);
  }

  // Owns the trace file's descriptor until main() returns, while the source is given the plain
  // number. It stays empty for "-", so standard input is not closed by it.
  host::UniqueFd opened;
  int fd = STDIN_FILENO;
  std::string name = "standard input";
  if (request.trace_path != "-") {
    host::InputFile input = host::open_input_file(request.trace_path);
    if (input.error_number == EISDIR) return fail(input.message);
    if (!input.fd.valid()) {
      return fail("'" + request.trace_path + "': cannot read: " +
                  std::strerror(input.error_number));
    }
    opened = std::move(input.fd);
    fd = opened.get();
    name = request.trace_path;
  }
  const std::unique_ptr<rstrace::Source> source = rstrace::open_source(fd, name, &error);
  if (!source) return fail(error);
  if (!request.out_path.empty()) {
    // write_output() does the reading itself, so the source must not have been advanced before
    // this call.
    return rstrace::write_output(*source, request.out_path, &error) ? 0 : fail(error);
  }
  return show(*source, request);
}
