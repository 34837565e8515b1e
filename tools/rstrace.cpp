// rstrace: reads a text trace or a pcapng capture (RS232C_TRACE) an event at a time and shows
// it as a timeline, sums it up, or writes it again as pcapng, VCD or a umockdev script. Reads
// files only; touches no line.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/host/files.h"
#include "platform/trace/text.h"
#include "tools/rstrace_output.h"
#include "tools/rstrace_source.h"
#include "tools/rstrace_show.h"

namespace {

constexpr const char* kUsage =
    "usage: rstrace [options] TRACE       a timeline of the trace on standard output\n"
    "       rstrace -o OUT TRACE          TRACE written again as OUT\n"
    "       rstrace --summary TRACE       what the trace holds, in numbers\n"
    "TRACE is a text trace or a pcapng capture as RS232C_TRACE writes it ('-': standard\n"
    "input).\n"
    "  --gap MS       a silence longer than MS milliseconds starts a new row (default 10)\n"
    "  --hex          show the hex column only\n"
    "  --text         show the text column only\n"
    "  --from TIME    only events from TIME of day on (HH:MM:SS or HH:MM:SS.ffffff)\n"
    "  --to TIME      only events up to TIME of day\n"
    "  --decode       name what is recognised: command lines with their echo, answer and\n"
    "                 prompt; file-transfer frames with block number, count and checksum;\n"
    "                 ENQ, ACK, NAK, EOT, CAN; a request and its answer\n"
    "  -o OUT         write OUT in the form of its extension: .pcapng (Wireshark), .vcd\n"
    "                 (waveform viewers), .script (umockdev-run --script); OUT is written\n"
    "                 whole or not at all; a prefix pcapng:, vcd: or script: chooses the\n"
    "                 form for a path without the extension (a FIFO, /dev/stdout)\n"
    "  --summary      bytes each way, time span, modem-line changes, errors, faults\n"
    "  -h, --help     this text\n";

int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "rstrace: %s\n", message.c_str());
  return 1;
}

// "HH:MM:SS" or "HH:MM:SS.f…" as microseconds since midnight; -1 when it is not one.
int64_t time_of_day(std::string_view text) {
  const auto two = [&](std::size_t at) {
    if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' ||
        text[at + 1] > '9') {
      return -1;
    }
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
  };
  const int hours = two(0), minutes = two(3), seconds = two(6);
  if (text.size() < 8 || text[2] != ':' || text[5] != ':' || hours < 0 || hours > 23 ||
      minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) {
    return -1;
  }
  int64_t micros = 0;
  if (text.size() > 8) {
    if (text[8] != '.' || text.size() == 9 || text.size() > 15) return -1;
    int64_t scale = 100'000;
    for (char c : text.substr(9)) {
      if (c < '0' || c > '9') return -1;
      micros += (c - '0') * scale;
      scale /= 10;
    }
  }
  return ((hours * 60 + minutes) * 60 + seconds) * int64_t{1'000'000} + micros;
}

}  // namespace

int main(int argc, char** argv) {
  rstrace::TimelineOptions options;
  std::string out_path;
  std::string trace_path;
  bool summary = false;
  bool hex_only = false;
  bool text_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The option's value: the next argument, nullptr when there is none.
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "rstrace: standard output: %s\n", std::strerror(errno));
        return 1;
      }
      return 0;
    } else if (arg == "--gap") {
      const char* ms = value();
      int64_t gap = -1;
      if (ms != nullptr) {
        const std::string_view text(ms);
        const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), gap);
        if (fault != std::errc() || end != text.data() + text.size()) gap = -1;
      }
      if (gap < 0 || gap > 86'400'000) {
        return fail(std::string("--gap '") + (ms ? ms : "") +
                    "': expected milliseconds, a whole number from 0");
      }
      options.gap_us = gap * 1000;
    } else if (arg == "--hex") {
      hex_only = true;
    } else if (arg == "--text") {
      text_only = true;
    } else if (arg == "--from" || arg == "--to") {
      const char* text = value();
      const int64_t at = text ? time_of_day(text) : -1;
      if (at < 0) {
        return fail(std::string(arg) + " '" + (text ? text : "") +
                    "': expected a time of day, HH:MM:SS or HH:MM:SS.ffffff");
      }
      (arg == "--from" ? options.from_us : options.to_us) = at;
    } else if (arg == "--decode") {
      options.decode = true;
    } else if (arg == "-o") {
      const char* path = value();
      if (path == nullptr || *path == '\0') return fail("-o: expected the output file");
      out_path = path;
    } else if (arg == "--summary") {
      summary = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return fail("unknown option '" + std::string(arg) + "' (rstrace --help lists them)");
    } else if (!trace_path.empty()) {
      return fail("one trace at a time: '" + trace_path + "' and '" + std::string(arg) + "'");
    } else {
      trace_path = arg;
    }
  }
  if (trace_path.empty()) return fail("expected a trace file (rstrace --help)");
  if (hex_only && text_only) return fail("--hex and --text: choose one, or neither for both");
  options.hex = !text_only;
  options.text = !hex_only;
  std::string error;

  if (!out_path.empty() && !rstrace::output_form_known(out_path, &error)) return fail(error);

  host::UniqueFd opened;
  int fd = STDIN_FILENO;
  std::string name = "standard input";
  if (trace_path != "-") {
    host::InputFile input = host::open_input_file(trace_path);
    if (input.error_number == EISDIR) return fail(input.message);
    if (!input.fd.valid()) {
      return fail("'" + trace_path + "': cannot read: " + std::strerror(input.error_number));
    }
    opened = std::move(input.fd);
    fd = opened.get();
    name = trace_path;
  }
  const std::unique_ptr<rstrace::Source> source = rstrace::open_source(fd, name, &error);
  if (!source) return fail(error);

  if (!out_path.empty()) {
    return rstrace::write_output(*source, out_path, &error) ? 0 : fail(error);
  }
  // Shown as it is read, a part at a time.
  std::ostringstream shown;
  const auto show = [&shown](bool all) {
    constexpr std::streamoff kPart = 1 << 16;
    if (!all && shown.tellp() < kPart) return true;
    const std::string text = shown.str();
    shown.str({});
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
        (!all || std::fflush(stdout) == 0)) {
      return true;
    }
    std::fprintf(stderr, "rstrace: standard output: %s\n", std::strerror(errno));
    return false;
  };
  rstrace::Summary counted;
  rstrace::Timeline timeline(options, shown);
  trace::TextEvent traced;
  rstrace::Source::Result read;
  while ((read = source->next(&traced)) == rstrace::Source::Result::kEvent) {
    if (summary) {
      counted.add(traced.event);
    } else {
      timeline.add(traced.event, source->midnight_us());
      if (!show(false)) return 1;
    }
  }
  if (read == rstrace::Source::Result::kError) {
    if (!show(true)) return 1;
    return fail(source->error());
  }
  if (summary) {
    counted.print(source->line_name(), source->midnight_us(), shown);
  } else {
    timeline.finish();
  }
  if (!show(true)) return 1;
  return 0;
}
