// The trace wrapper: what it writes for each event, and that the controller still gets
// everything the inner line delivers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/line/line_notes.h"
#include "platform/line/lines.h"
#include "platform/testing/line_pair.h"
#include "tests/platform_line/collector.h"

namespace {

using line_test::Collector;

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string text; std::getline(file, text);) lines.push_back(text);
  return lines;
}

// Gives each test a trace path of its own, made from the test name and the process id, so that
// test processes running side by side do not write to the same file.
class TraceLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = ::testing::TempDir() + "trace_" + info->name() + "_" + std::to_string(getpid());
  }
  // The result is ignored, as some tests never create a file at this path.
  void TearDown() override { unlink(path_.c_str()); }

  // The lines of the trace with their timestamps ("HH:MM:SS.uuuuuu ") checked and cut off,
  // and the date of the header ("# date YYYY-MM-DD +ZZZZ") checked and cut to "# date".
  std::vector<std::string> events() {
    // A 'd' stands for any digit; the other characters must match as they are, including the space
    // at the end.
    const std::string shape = "dd:dd:dd.dddddd ";
    // Here a '9' stands for any digit, and the '+' also accepts a '-', for zones behind UTC.
    const std::string date = "# date 9999-99-99 +9999";
    std::vector<std::string> out;
    for (const std::string& text : read_lines(path_)) {
      if (text.starts_with("# date")) {
        // The lengths must be equal before characters are compared, which keeps text[i] within the
        // line.
        bool dated = text.size() == date.size();
        for (std::size_t i = 0; dated && i < date.size(); ++i) {
          dated = date[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                 : date[i] == text[i] || (date[i] == '+' && text[i] == '-');
        }
        EXPECT_TRUE(dated) << text;
        out.push_back("# date");
        continue;
      }
      if (text.starts_with("#")) {
        out.push_back(text);
        continue;
      }
      // Longer than the stamp, not equal to it: a timestamp with no event after it is not a trace
      // line. This also keeps the index below in range.
      bool stamped = text.size() > shape.size();
      for (std::size_t i = 0; stamped && i < shape.size(); ++i) {
        stamped = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                  : text[i] == shape[i];
      }
      // The ranges are looked at once the shape has matched, because std::stoi throws on text that
      // is not a number. For "23:59:07" the three parts are 23, 59 and 7.
      stamped = stamped && std::stoi(text.substr(0, 2)) < 24 && std::stoi(text.substr(3, 2)) < 60 &&
                std::stoi(text.substr(6, 2)) < 60;
      if (stamped) {
        out.push_back(text.substr(shape.size()));
      } else {
        // A malformed line fails the test but does not stop the reading, so the remaining events
        // are still returned for comparison.
        ADD_FAILURE() << "not a trace line: " << text;
      }
    }
    return out;
  }

  std::string path_;
};

TEST_F(TraceLine, WritesEveryEventAndPassesEverythingOn) {
  auto pair = line::make_line_pair();
  // Taken while the pair is whole. Just the near end moves into the trace; the far end stays owned
  // by `pair`, which outlives it.
  line::PairEnd& far = *pair.b;
  std::string error;
  auto trace = line::make_trace_line(std::move(pair.a), path_, &error);
  ASSERT_NE(trace, nullptr) << error;
  Collector sink;
  trace->attach(&sink);

  trace->set_format({9600, 8, line::Parity::kNone, 2});
  // A repeat of the format in force. It leaves no line in the expected trace, and neither does the
  // repeated set_modem_outputs() below: the trace writes changes.
  trace->set_format({9600, 8, line::Parity::kNone, 2});
  // Three half stop bits, which the trace writes as 1.5.
  trace->set_format({2400, 7, line::Parity::kEven, 3});
  trace->set_modem_outputs({true, true});
  trace->set_modem_outputs({true, true});
  trace->send('G');
  far.inject(0x06, 0);
  far.inject('A', line::kRxParity | line::kRxFraming);
  // The outputs of one end are the inputs of the other: RTS on and DTR off here arrive as CTS=1
  // and DSR=0.
  far.set_modem_outputs({true, false});
  // The length is given because the first byte is NUL; without it the string would end there and
  // be empty.
  const std::string controls("\x00\x05\x0A\x0D\x11\x13\x15\x1B\x0C\x1F\x20\x7F\xC1", 13);
  far.put(controls);
  trace->set_break(true);
  trace->set_break(false);

  EXPECT_EQ(far.take_received(), "G");
  // The literal is split because "\x06A" would be read as a single hexadecimal escape.
  EXPECT_EQ(sink.bytes(), "\x06" "A" + controls);
  EXPECT_EQ(sink.errors()[1], line::kRxParity | line::kRxFraming);
  // One change, from the far end's outputs. The state on attaching is written to the trace but is
  // not handed to the sink as a change.
  ASSERT_EQ(sink.inputs().size(), 1u);
  EXPECT_EQ(trace->modem_inputs(), (line::ModemInputs{true, false, false, false}));
  trace.reset();

  // Control characters appear by name, printable ones in quotes, and 0xC1, which is neither, as a
  // dot. Receive errors follow the byte they came with.
  const std::vector<std::string> expected = {
      "# line pair:a",
      "# date",
      "RX CTS=0 DSR=0 CD=0 RI=0",  // as the inputs stood on attaching
      "TX format 9600 8N1",
      "TX format 2400 7E1.5",
      "TX RTS=1 DTR=1",
      "TX 47  'G'",
      "RX 06  ACK",
      "RX 41  'A' parity framing",
      "RX CTS=1 DSR=0 CD=0 RI=0",
      "RX 00  NUL",
      "RX 05  ENQ",
      "RX 0A  LF",
      "RX 0D  CR",
      "RX 11  XON(DC1)",
      "RX 13  XOFF(DC3)",
      "RX 15  NAK",
      "RX 1B  ESC",
      "RX 0C  FF",
      "RX 1F  US",
      "RX 20  ' '",
      "RX 7F  DEL",
      "RX C1  .",
      "TX break on",
      "TX break off",
  };
  EXPECT_EQ(events(), expected);
}

TEST_F(TraceLine, DetachedTraceDropsButStillTraces) {
  auto loop = line::make_loop_line();
  std::string error;
  auto trace = line::make_trace_line(std::move(loop), path_, &error);
  ASSERT_NE(trace, nullptr) << error;
  Collector sink;
  trace->attach(&sink);
  trace->send('1');
  // From here the loop's echo reaches nobody: the '2' is still traced as sent, but has no RX line
  // and does not get to the sink.
  trace->attach(nullptr);
  trace->send('2');
  EXPECT_EQ(sink.bytes(), "1");
  trace.reset();
  EXPECT_EQ(events(), (std::vector<std::string>{"# line loop", "# date",
                                                "RX CTS=0 DSR=0 CD=0 RI=0", "TX 31  '1'",
                                                "RX 31  '1'", "TX 32  '2'"}));
}

// A full disk: the trace says so once on standard error and the line carries on.
TEST_F(TraceLine, UnwritableFileIsSaidOnceAndTheLineGoesOn) {
  testing::internal::CaptureStderr();
  std::string error;
  // /dev/full can be opened, but writes to it fail with ENOSPC. The trace is therefore created
  // without an error and fails later, while the line is in use.
  auto trace = line::make_trace_line(line::make_loop_line(), "/dev/full", &error);
  ASSERT_NE(trace, nullptr) << error;
  Collector sink;
  trace->attach(&sink);
  for (char c : std::string("GS 0\r\n")) trace->send(static_cast<uint8_t>(c));
  trace->set_break(true);
  // Ended before the captured output is read, so a second message from the destructor would show
  // up too. The comparison is with the whole output, which is how "once" is checked.
  trace.reset();
  EXPECT_EQ(sink.bytes(), "GS 0\r\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(program_invocation_short_name) +
                ": trace '/dev/full': cannot write: No space left on device (the trace stops "
                "here)\n");
}

TEST_F(TraceLine, UncreatableFileNamesThePath) {
  std::string error;
  EXPECT_EQ(line::make_trace_line(line::make_loop_line(), "/nonexistent/dir/t", &error), nullptr);
  EXPECT_EQ(error, "trace '/nonexistent/dir/t': cannot create: No such file or directory");
}

// A line with notes of its own (as a network serial server's line has) and nothing else; the
// test reports its loss through the inbox it was attached to.
class NotingLine final : public line::Line, public line::NoteSource {
 public:
  // Where the sink it is given is kept for the test.
  explicit NotingLine(line::NoteSink** given) : given_(given) {}
  // When the line is wrapped this is the trace's own inbox, not the test's, so a loss reported
  // through it passes the trace first.
  void attach(line::LineInbox* inbox) override { inbox_ = inbox; }
  bool send(uint8_t) override { return true; }
  line::SetResult set_format(const line::Format&) override { return line::SetResult::kOk; }
  line::SetResult set_modem_outputs(line::ModemOutputs) override {
    return line::SetResult::kOk;
  }
  line::SetResult set_break(bool) override { return line::SetResult::kOk; }
  line::ModemInputs modem_inputs() const override { return {}; }
  std::string name() const override { return "noting"; }
  // The trace calls this while it is being made, so the test has the sink as soon as
  // make_trace_line() returns.
  void set_note_sink(line::NoteSink* sink) override { *given_ = sink; }
  line::LineInbox* inbox() const { return inbox_; }

 private:
  // Points to a variable of the test, which must outlive the line.
  line::NoteSink** given_;
  line::LineInbox* inbox_ = nullptr;
};

TEST_F(TraceLine, WritesTheInnerLinesNotesAsEventsOfTheirOwn) {
  line::NoteSink* notes = nullptr;
  std::string error;
  auto trace = line::make_trace_line(std::make_unique<NotingLine>(&notes), path_, &error);
  ASSERT_NE(trace, nullptr) << error;
  ASSERT_NE(notes, nullptr);
  notes->note("rfc2217: SET-CONTROL DTR-ON not acknowledged within 300 ms");
  // The trace keeps the first 128 characters of the note, after its "-- " mark.
  notes->note(std::string(300, 'x'));  // cut to fit one line
  trace.reset();
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "# line noting",
                          "# date",
                          "-- rfc2217: SET-CONTROL DTR-ON not acknowledged within 300 ms",
                          "-- " + std::string(128, 'x'),
                      }));
}

TEST_F(TraceLine, WritesTheLossAndPassesItOn) {
  line::NoteSink* notes = nullptr;
  auto inner = std::make_unique<NotingLine>(&notes);
  // Kept because the trace takes ownership on the next lines; the pointer is good for as long as
  // the trace lives.
  NotingLine* noting = inner.get();
  std::string error;
  auto trace = line::make_trace_line(std::move(inner), path_, &error);
  ASSERT_NE(trace, nullptr) << error;
  Collector inbox;
  trace->attach(&inbox);
  noting->inbox()->report_lost("connection closed by the server");
  EXPECT_EQ(inbox.wait_lost(), "connection closed by the server");
  EXPECT_TRUE(inbox.lost());
  // The inbox was declared after the trace and is destroyed first, so it is detached while both
  // exist.
  trace->attach(nullptr);
  EXPECT_EQ(events(), (std::vector<std::string>{"# line noting", "# date",
                                                "-- lost: connection closed by the server"}));
}

}  // namespace

// A reader of a binary trace that does not keep up: the line never waits for it; what its
// queue cannot hold is dropped and counted, once in the trace and on standard error.
TEST_F(TraceLine, ASlowReaderOfABinaryTraceLosesEventsAndNeverHoldsTheLine) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // The reading end is opened first. With O_NONBLOCK that returns at once although there is no
  // writer yet, and a writer then finds a reader on the FIFO.
  const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  testing::internal::CaptureStderr();
  std::string error;
  auto trace = line::make_trace_line(line::make_loop_line(), "pcapng:" + path_, &error);
  ASSERT_NE(trace, nullptr) << error;
  Collector sink;
  trace->attach(&sink);
  // Far more than the queue and the FIFO hold, with nobody reading yet.
  const std::string sent(200'000, 'U');
  for (char c : sent) trace->send(static_cast<uint8_t>(c));
  // All the bytes have come back although nothing has been read from the FIFO, so the line did not
  // wait for its reader.
  EXPECT_EQ(sink.bytes(), sent);
  std::string capture;
  // Reads beside the destruction of the trace, so that what is still queued has somewhere to go.
  std::thread drain([&] {
    pollfd ready{reader, POLLIN, 0};
    char part[1 << 16];
    // Ends when read() returns 0, after the writer has closed, or when nothing comes for 5
    // seconds.
    for (ssize_t n = 0; ::poll(&ready, 1, 5000) > 0 && (n = ::read(reader, part, sizeof part)) > 0;) {
      capture.append(part, static_cast<std::size_t>(n));
    }
  });
  // Ending the trace closes the writing end, which lets the thread finish. `capture` belongs to
  // that thread until the join, so it is looked at afterwards.
  trace.reset();
  drain.join();
  ::close(reader);
  const std::string said = testing::internal::GetCapturedStderr();
  const std::string head =
      std::string(program_invocation_short_name) + ": trace '" + path_ + "' fell behind: ";
  // How many events are lost depends on timing, so just the text around the number is compared.
  EXPECT_TRUE(said.starts_with(head) && said.ends_with(" events lost\n")) << said;
  // The first line break is also the last character, so there was a single message.
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  EXPECT_NE(capture.find("trace fell behind: "), std::string::npos);
}
