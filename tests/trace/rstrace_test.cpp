// rstrace on text traces: the timeline's rows, the decoder on a damaged file transfer, the
// summary, the umockdev script (and its replay to qsample1 by the real umockdev-run), and
// unreadable input, which names its line and never leaves a partial output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/peers.h"
#include "tests/e2e/process.h"
#include "tests/trace/files.h"

namespace trace_test {
namespace {

// Each test runs the rstrace binary as a child process and compares its exit status and exact
// output or error text with what the test spells out. The traces come from literals or from the
// small builders byte_line, frame and rx_burst, except in the umockdev test, which records one
// from a live qsample1 run. Tests share no state: those that write files do so in a ScratchDir of
// their own, and when rstrace gets -o the result is read back from there.
const std::string kRstrace = RSTRACE_PATH;

// The text trace's line for one byte.
std::string byte_line(const std::string& time, const char* direction, uint8_t byte) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02X", byte);
  // The text column is '.' for every byte, even a printable one. The expected outputs still show
  // the real characters, so they rest on the hex column alone.
  return time + " " + direction + " " + hex + "  .\n";
}

// Bytes 1 ms apart share a row (47 53), while 18 ms of quiet or a change of direction starts a new
// one. The byte with a parity error stands alone although it comes 0.5 ms after another RX byte,
// and it has no text column.
TEST(Rstrace, TimelineRowsBreakAtTheGapAndTheDirection) {
  ScratchDir dir;
  write_file(dir / "t.trace",
             "# line sim\n# date 2026-12-24 +0000\n"
             "10:00:00.000000 RX CTS=1 DSR=1 CD=1 RI=0\n"
             "10:00:00.001000 TX 47  'G'\n"
             "10:00:00.002000 TX 53  'S'\n"
             "10:00:00.020000 TX 0D  CR\n"  // 18 ms later: a row of its own
             "10:00:00.020500 RX 47  'G'\n"
             "10:00:00.021000 RX 41  'A' parity\n"
             "10:00:00.021500 -- rfc2217: a note\n");
  e2e::Outcome o = e2e::run(kRstrace, {dir / "t.trace"});
  EXPECT_EQ(o.status, 0) << o.err;
  // The hex column is 16 bytes wide, the text column follows it.
  const auto pad = [](int bytes) { return std::string((16 - bytes) * 3 + 1, ' '); };
  // pad fills up to a fixed column: two bytes take 6 characters and pad(2) adds 14 * 3 + 1 = 43,
  // one byte takes 3 and pad(1) adds 46, so the text starts after 49 characters both times.
  EXPECT_EQ(o.out,
            "10:00:00.000000 RX  CTS=1 DSR=1 CD=1 RI=0\n"
            "10:00:00.001000 TX  47 53 " + pad(2) + "GS\n"
            "10:00:00.020000 TX  0D " + pad(1) + ".\n"
            "10:00:00.020500 RX  47 " + pad(1) + "G\n"
            "10:00:00.021000 RX  41 with parity error\n"
            "10:00:00.021500 --  rfc2217: a note\n");
  // With a gap of 20 ms the 18 ms pause no longer splits the row, so the CR joins it as "GS.". The
  // lower bound .0005 means 500 microseconds and drops the modem-line row. The upper bound is
  // inclusive: the G at .020500 stays, the A at .021000 goes.
  o = e2e::run(kRstrace, {"--gap", "20", "--text", "--from", "10:00:00.0005", "--to",
                          "10:00:00.0205", dir / "t.trace"});
  EXPECT_EQ(o.out, "10:00:00.001000 TX  GS.\n10:00:00.020500 RX  G\n") << o.err;
  o = e2e::run(kRstrace, {"--summary", dir / "t.trace"});
  // The byte with the parity error counts twice, among the 2 RX bytes and as the receive error.
  // The modem-line state that opens the trace is a starting point, so changes stay at 0.
  EXPECT_EQ(o.out,
            "line: sim\nspan: 0.021500 s (10:00:00.000000 to 10:00:00.021500)\n"
            "TX: 3 bytes\nRX: 2 bytes\nmodem-line changes: 0\nreceive errors: 1\n"
            "breaks: 0\nfaults: 0\nnotes: 1\n");
}

// A file transfer's frame: SOH, number, its complement, count, its complement, 128 data bytes
// (the count's, then SUB), checksum (data plus it sum to 0).
std::string frame(uint8_t number, const std::string& data) {
  // data must hold at most 128 bytes: the padding length below is unsigned and would wrap. A count
  // of 128 is sent as 0x80 with complement 0x7F, and the whole frame is 5 + 128 + 1 = 134 bytes.
  std::string f = {0x01, static_cast<char>(number), static_cast<char>(0xFF - number),
                   static_cast<char>(data.size()), static_cast<char>(0xFF - data.size())};
  std::string field = data + std::string(128 - data.size(), '\x1A');
  unsigned sum = 0;
  for (char c : field) sum += static_cast<uint8_t>(c);
  // The outer mask matters when the data already sums to a multiple of 256. 128 times 'b' is 128 *
  // 98 = 12544 = 49 * 256, so 0x100 - 0 must become 0. For 128 times 'a' the low byte is 0x80 and
  // the checksum is 0x80 too.
  return f + field + static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF);
}

TEST(Rstrace, DecodeMarksTheDamagedFramesOfATransfer) {
  std::string damaged = frame(1, std::string(128, 'b'));
  // Index 40 lies past the 5 header bytes, so number and count stay intact and the decoder can
  // still name block 1, count 128. 'b' (0x62) becomes 0x72, which moves the sum by 16 and makes
  // the checksum fail.
  damaged[40] ^= 0x10;  // one data bit flipped on the wire
  struct Step {
    const char* direction;
    std::string bytes;
  };
  // A request and its acceptance, block 0, block 1 damaged and refused, block 1 again, then the
  // end. Ten steps give the ten notes expected below, one each, in this order.
  const std::vector<Step> steps = {
      {"TX", "\x05"},
      {"RX", "\x06"},
      {"TX", frame(0, std::string(128, 'a'))},
      {"RX", "\x06"},
      {"TX", damaged},
      {"RX", "\x15"},
      {"TX", frame(1, std::string(128, 'b'))},
      {"RX", "\x06"},
      {"TX", "\x04"},
      {"RX", "\x06"},
  };
  std::string text = "# line sim\n# date 2026-12-24 +0000\n";
  int ms = 0;
  for (const Step& step : steps) {
    // All bytes of a step carry the same time and steps are 20 ms apart, so each step is one
    // burst. The first is at 10:00:00.020000, the last at 10:00:00.200000.
    ms += 20;
    for (char c : step.bytes) {
      char time[32];
      std::snprintf(time, sizeof time, "10:00:%02d.%03d000", ms / 1000, ms % 1000);
      text += byte_line(time, step.direction, static_cast<uint8_t>(c));
    }
  }
  ScratchDir dir;
  write_file(dir / "x.trace", text);
  const e2e::Outcome o = e2e::run(kRstrace, {"--decode", dir / "x.trace"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> notes;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    // The output also holds the timeline's rows. Only the decoder's lines contain " = ", and what
    // follows it is the note's text.
    if (line.find(" = ") != std::string::npos) notes.push_back(line.substr(line.find("= ") + 2));
  }
  // The same byte 0x06 is described by its context: after the ENQ it accepts the request, after a
  // block or the EOT it is a plain ACK.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "ENQ: a request (file transfer or message link)",
                       "ACK: the request is accepted",
                       "file block 0, count 128, checksum ok",
                       "ACK",
                       "file block 1, count 128, checksum BAD",
                       "NAK",
                       "file block 1, count 128, checksum ok",
                       "ACK",
                       "EOT: end of the file",
                       "ACK",
                   }))
      << o.out;
}

TEST(Rstrace, ScriptHasReadsAndWritesWithDelaysAndEscapes) {
  ScratchDir dir;
  write_file(dir / "t.trace",
             "# line /dev/ttyUSB0\n# date 2026-12-24 +0000\n"
             "10:00:00.000000 TX RTS=1 DTR=1\n" +
                 byte_line("10:00:00.001000", "TX", 0x00) +
                 byte_line("10:00:00.002000", "TX", '^') +
                 byte_line("10:00:00.150000", "RX", '\n') +
                 byte_line("10:00:00.151000", "RX", ' ') +
                 byte_line("10:00:00.190000", "RX", 0xC1) +  // 39 ms on: a new block
                 byte_line("10:00:00.191000", "TX", 'A'));
  const e2e::Outcome o = e2e::run(kRstrace, {"-o", dir / "t.script", dir / "t.trace"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read_file(dir / "t.script"),
            "# umockdev script written by rstrace from the trace of line '/dev/ttyUSB0'\n"
            "# TX RTS=1 DTR=1\n"
            "w 1 ^@^`\n"
            "r 148 ^J \n"
            "r 39 \xC1\n"
            "w 1 A\n");
}

// umockdev drops the spaces a block's data begins with: an echoed space between two sends the
// program made at once joins the send before it, and its echo the echo before.
TEST(Rstrace, ScriptBlockNeverBeginsWithASpace) {
  ScratchDir dir;
  write_file(dir / "t.trace",
             "# line sim\n# date 2026-12-24 +0000\n" +
                 byte_line("10:00:00.000010", "TX", 'S') +
                 byte_line("10:00:00.000020", "RX", 'S') +
                 byte_line("10:00:00.000030", "TX", ' ') +
                 byte_line("10:00:00.000040", "RX", ' ') +
                 byte_line("10:00:00.000050", "TX", '0') +
                 byte_line("10:00:00.000060", "RX", '0'));
  const e2e::Outcome o = e2e::run(kRstrace, {"-o", dir / "t.script", dir / "t.trace"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The six bytes alternate in direction, which by itself would give six blocks, two of them
  // starting with the space. Four remain, and each space ends the S block of its own direction.
  // The delays are 10 microseconds, which come out as 0 ms.
  EXPECT_EQ(read_file(dir / "t.script"),
            "# umockdev script written by rstrace from the trace of line 'sim'\n"
            "w 0 S \n"
            "r 0 S \n"
            "w 0 0\n"
            "r 0 0\n");
}

TEST(Rstrace, ScriptOfAQsample1RunReplaysToItUnderUmockdev) {
  RS_REQUIRE_PEER(peers::have_program("/usr/bin/umockdev-run"), "umockdev");
#ifdef RS_ADDRESS_SANITIZED
  GTEST_SKIP() << "umockdev's preloaded library cannot come before the address sanitizer's";
#endif
  ScratchDir dir;
  // The run against the built-in unit gives both the trace to convert and the output that the
  // replay must reproduce.
  const e2e::Outcome live =
      e2e::run(QSAMPLE1_PATH, {}, {{"RS232C_LINE", "sim"}, {"RS232C_TRACE", dir / "q.trace"}});
  ASSERT_EQ(live.status, 0) << live.err;
  e2e::Outcome o = e2e::run(kRstrace, {"-o", dir / "q.script", dir / "q.trace"});
  ASSERT_EQ(o.status, 0) << o.err;
  // umockdev mocks a device it is told of: a serial port, ttyS9.
  write_file(dir / "ttyS9.umockdev",
             "P: /devices/platform/serial8250/tty/ttyS9\nN: ttyS9\nE: DEVNAME=/dev/ttyS9\n"
             "E: MAJOR=4\nE: MINOR=73\nE: SUBSYSTEM=tty\nA: dev=4:73\n");
  // The / that joins folder and name binds tighter than +, so the argument is "/dev/ttyS9="
  // followed by the script's full path. qsample1 is started through env so that its line is the
  // mocked port instead of the built-in unit.
  o = e2e::run("/usr/bin/umockdev-run",
               {"--device", dir / "ttyS9.umockdev", "--script", "/dev/ttyS9=" + dir / "q.script",
                "--", "/usr/bin/env", "RS232C_LINE=/dev/ttyS9", QSAMPLE1_PATH});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, live.out);
}

TEST(Rstrace, UnreadableInputNamesItsLineAndLeavesNoOutput) {
  // Each bad line breaks one part of the format: the byte, the direction, the microseconds, the
  // character format, a modem-line level, and the date's order.
  struct Case {
    const char* bad_line;
    const char* reason;
  } cases[] = {
      {"10:00:00.000000 TX hello", "not a trace event"},
      {"10:00:00.000000 XX 41  'A'", "not a trace event"},
      {"10:00:00 TX 41  'A'", "not a trace event"},
      {"10:00:00.000000 TX format 9600 9N1", "not a trace event"},
      {"10:00:00.000000 RX CTS=2 DSR=1 CD=1 RI=0", "not a trace event"},
      {"# date 24.12.2026", "not a date"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    // The bad line is the third, hence ":3:" in the message. A valid event comes before it, so
    // rstrace fails after it has already read something that belongs in the output.
    write_file(dir / "t.trace", std::string("# line sim\n10:00:00.000000 TX 41  'A'\n") +
                                    c.bad_line + "\n10:00:00.000002 TX 42  'B'\n");
    write_file(dir / "out.pcapng", "before");
    const e2e::Outcome o = e2e::run(kRstrace, {"-o", dir / "out.pcapng", dir / "t.trace"});
    EXPECT_EQ(o.status, 1) << c.bad_line;
    EXPECT_EQ(o.err, "rstrace: " + dir / "t.trace" + ":3: " + c.reason + ": '" + c.bad_line +
                         "'\n");
    EXPECT_EQ(read_file(dir / "out.pcapng"), "before") << c.bad_line;
    // The folder is new for each case, so exactly two entries may remain: the trace and the old
    // output, which must still say "before".
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, 2) << "a temporary file was left for " << c.bad_line;
  }
}

TEST(Rstrace, BadOptionsAreRefusedWithTheirValue) {
  // err is the whole of the error output, so a match also shows that nothing else is reported. For
  // the option cases this means that the complaint is about the option and not about the trace
  // file named after it.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--gap", "ten", "t"},
       "rstrace: invalid option '--gap ten': --gap takes milliseconds, a whole number from 0 "
       "(rstrace --help lists the options)\n"},
      {{"--from", "25:00:00", "t"},
       "rstrace: invalid option '--from 25:00:00': --from takes a time of day, HH:MM:SS or "
       "HH:MM:SS.ffffff (rstrace --help lists the options)\n"},
      {{"-o"}, "rstrace: '-o' needs OUT (rstrace --help lists the options)\n"},
      {{"--gap"}, "rstrace: '--gap' needs MS (rstrace --help lists the options)\n"},
      {{"--bogus", "t"}, "rstrace: unknown option '--bogus' (rstrace --help lists the options)\n"},
      {{"-o", "x.txt", "/dev/null"},
       "rstrace: 'x.txt': the output's extension must be .pcapng, .vcd or .script (or a "
       "prefix pcapng:, vcd:, script:)\n"},
      {{"/nonexistent/t"}, "rstrace: '/nonexistent/t': cannot read: No such file or directory\n"},
      {{}, "rstrace: expected a trace file (rstrace --help)\n"},
  };
  for (const Case& c : cases) {
    const e2e::Outcome o = e2e::run(kRstrace, c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace trace_test

namespace trace_test {
namespace {

TEST(Rstrace, FilesThatAreNotTracesAreRefusedWithTheirBytesEscaped) {
  ScratchDir dir;
  write_file(dir / "junk.bin", std::string("\x1b[2J\x1b]0;pwned\x07\x80\n", 15));
  write_file(dir / "wave.vcd", "$date today $end\n$timescale 1us $end\n");
  // The explicit length is needed because the data contains zero bytes: built from the bare
  // literal, the string would end after five bytes.
  write_file(dir / "old.pcap", std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8));
  const std::string named = ", not a trace (rstrace reads the text traces and the pcapng "
                            "captures of RS232C_TRACE)\n";
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {dir.path(), "rstrace: " + dir.path() + ": Is a directory\n"},
      {dir / "junk.bin", "rstrace: " + dir / "junk.bin" +
                             ":1: not a trace event: '\\x1b[2J\\x1b]0;pwned\\x07\\x80'\n"},
      {dir / "wave.vcd", "rstrace: " + dir / "wave.vcd" + ": a VCD waveform" + named},
      {dir / "old.pcap",
       "rstrace: " + dir / "old.pcap" + ": a pcap capture of the older format" + named},
  };
  for (const Case& c : cases) {
    const e2e::Outcome o = e2e::run(kRstrace, {c.path});
    EXPECT_EQ(o.status, 1) << c.path;
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(Rstrace, OutputKeepsTheReplacedFilesModeAndReplacesALinksTarget) {
  ScratchDir dir;
  // The trace has no date line, and rstrace must still convert it.
  write_file(dir / "t.trace", "# line sim\n10:00:00.000000 TX 41  'A'\n");
  write_file(dir / "private.vcd", "old");
  ::chmod((dir / "private.vcd").c_str(), 0600);
  // The target is relative and is resolved from the link's own folder, so it finds private.vcd
  // wherever the test runs.
  ASSERT_EQ(::symlink("private.vcd", (dir / "link.vcd").c_str()), 0);
  // The order matters little to the mode check: both passes replace the same file, and its 0600
  // must survive each of them.
  for (const char* out : {"private.vcd", "link.vcd"}) {
    const e2e::Outcome o = e2e::run(kRstrace, {"-o", dir / out, dir / "t.trace"});
    EXPECT_EQ(o.status, 0) << o.err;
    struct stat found {};
    ASSERT_EQ(::stat((dir / "private.vcd").c_str(), &found), 0);
    EXPECT_EQ(found.st_mode & 07777, 0600u) << out;
    EXPECT_TRUE(read_file(dir / "private.vcd").starts_with("$date")) << out;
    // lstat looks at the link itself, where stat above follows it. Renaming the new output over
    // link.vcd would turn the link into a regular file and fail here.
    ASSERT_EQ(::lstat((dir / "link.vcd").c_str(), &found), 0);
    EXPECT_TRUE(S_ISLNK(found.st_mode)) << out;
  }
}

}  // namespace
}  // namespace trace_test

namespace trace_test {
namespace {

// One RX burst of `bytes`, a microsecond apart.
std::string rx_burst(const std::string& bytes) {
  std::string trace = "# line sim\n";
  char line[64];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte i is stamped i microseconds after 10:00:00, with whole seconds carried over: i = 65546
    // gives 10:00:00.065546. The seconds field stays valid for up to 60 million bytes.
    std::snprintf(line, sizeof line, "10:00:%02d.%06d RX %02X  .\n", static_cast<int>(i / 1'000'000),
                  static_cast<int>(i % 1'000'000), static_cast<uint8_t>(bytes[i]));
    trace += line;
  }
  return trace;
}

// The decoder holds neither a burst nor a line without end: an answer beyond 64 KiB is
// named by its start and the count of the rest, and a burst's notes come after its rows
// however many there are.
TEST(Rstrace, DecodingALongBurstHoldsBoundedLinesAndKeepsTheNotesInOrder) {
  ScratchDir dir;
  const std::size_t longest = 64 * 1024;
  // 65546 times 'A' and then the prompt: the note quotes the first 65536 and counts the other 10,
  // and '>' still gets a note of its own.
  write_file(dir / "answer.trace", rx_burst(std::string(longest + 10, 'A') + ">"));
  const e2e::Outcome answer = e2e::run(kRstrace, {"--decode", dir / "answer.trace"});
  EXPECT_EQ(answer.status, 0) << answer.err;
  const std::string notes = std::string(20, ' ') + "= answer '" + std::string(longest, 'A') +
                            "' and 10 bytes more\n" + std::string(20, ' ') + "= prompt '>'\n";
  // The output is longer than 64 KiB, so a failure prints just its last 200 characters.
  EXPECT_TRUE(answer.out.ends_with(notes)) << answer.out.substr(answer.out.size() - 200);

  const std::size_t count = 40'000;  // more notes than the decoder keeps in memory
  write_file(dir / "enq.trace", rx_burst(std::string(count, '\x05')));
  const e2e::Outcome enq = e2e::run(kRstrace, {"--decode", dir / "enq.trace"});
  EXPECT_EQ(enq.status, 0) << enq.err;
  const std::string note =
      std::string(20, ' ') + "= ENQ: a request (file transfer or message link)\n";
  // A row holds 16 bytes and the division rounds up, so 40000 bytes need 2500 rows. At a
  // microsecond apart they are one burst, with no gap to break a row early.
  const std::size_t rows = (count + 15) / 16;
  std::istringstream lines(enq.out);
  std::size_t row_lines = 0, note_lines = 0;
  for (std::string text; std::getline(lines, text);) {
    if (text + "\n" == note) {
      ++note_lines;
    } else {
      // Once one note has been seen, a further row means that notes were written out in the middle
      // of the burst.
      EXPECT_EQ(note_lines, 0u) << "a row after the notes: " << text;
      ++row_lines;
    }
  }
  EXPECT_EQ(row_lines, rows);
  EXPECT_EQ(note_lines, count);
}

}  // namespace
}  // namespace trace_test
