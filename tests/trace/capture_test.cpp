// The live trace in its binary forms: the form a setting chooses, the waveform's frame
// placement, and that rstrace -o of a text trace gives what the live pcapng and VCD writers
// give for the same session (the pcapng read back with the real tshark).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/line/trace_line.h"
#include "platform/testing/line_pair.h"
#include "platform/trace/encoder.h"
#include "tests/e2e/peers.h"
#include "tests/platform_line/collector.h"
#include "tests/trace/files.h"

namespace trace_test {
namespace {

TEST(TraceForm, PrefixThenExtensionThenText) {
  struct Case {
    const char* setting;
    trace::Form form;
    const char* path;
  } cases[] = {
      {"x.pcapng", trace::Form::kPcapng, "x.pcapng"},
      {"/tmp/a.vcd", trace::Form::kVcd, "/tmp/a.vcd"},
      {"line.trace", trace::Form::kText, "line.trace"},
      {"pcapng:/tmp/fifo", trace::Form::kPcapng, "/tmp/fifo"},
      {"vcd:w", trace::Form::kVcd, "w"},
      {"text:x.pcapng", trace::Form::kText, "x.pcapng"},  // the prefix wins
      {".pcapng", trace::Form::kText, ".pcapng"},         // a name, not an extension
      {"pcapng", trace::Form::kText, "pcapng"},
  };
  for (const Case& c : cases) {
    const trace::FormAndPath chosen = trace::form_of(c.setting);
    EXPECT_EQ(chosen.form, c.form) << c.setting;
    EXPECT_EQ(chosen.path, c.path) << c.setting;
  }
}

trace::Event byte_at(int64_t time_us, uint8_t byte) {
  trace::Event event;
  event.time_us = time_us;
  event.direction = trace::Direction::kTx;
  event.kind = trace::Kind::kByte;
  event.byte = byte;
  return event;
}

// Two bytes handed over at once (an unpaced line): the second frame starts where the first
// ends, 10 bits of 9600 baud later, and each bit sits at its own time.
TEST(VcdEncoder, FramesQueueBehindEachOtherAtTheProgrammedRate) {
  auto encoder = trace::make_vcd_encoder();
  std::string out;
  encoder->begin("loop", 1'000'000, out);
  encoder->add(byte_at(1'000'000, 0x55), out);
  encoder->add(byte_at(1'000'000, 0x0F), out);
  EXPECT_TRUE(encoder->end(out));
  const std::string body = out.substr(out.find("$dumpvars"));
  // 0x55: start 0, then 1 0 1 0 1 0 1 0 (least significant first), stop 1; a bit is 104.17 us.
  EXPECT_NE(body.find("$end\n0!\n#104\n1!\n#208\n0!\n#313\n1!\n"), std::string::npos) << body;
  // 0x0F right behind it: start at 1042, four ones from 1146, four zeros from 1563, the stop
  // bit from 1980 to the end at 2084.
  EXPECT_NE(body.find("#1042\n0!\n#1146\n1!\n#1563\n0!\n#1980\n1!\n#2084\n"), std::string::npos)
      << body;
}

// A break holds TXD low from when it is set (behind the frame under way) to when it is
// cleared; the modem lines change at their own times; an even-parity frame carries its bit.
TEST(VcdEncoder, BreakHoldsTxdLowAndModemLinesChangeAtTheirTime) {
  auto encoder = trace::make_vcd_encoder();
  std::string out;
  encoder->begin("loop", 0, out);
  trace::Event format;
  format.kind = trace::Kind::kFormat;
  format.direction = trace::Direction::kTx;
  format.format = {9600, 7, line::Parity::kEven, 2};
  encoder->add(format, out);
  encoder->add(byte_at(100, 0x01), out);  // one bit set: the parity bit is 1
  trace::Event brk;
  brk.time_us = 200;
  brk.kind = trace::Kind::kBreak;
  brk.direction = trace::Direction::kTx;
  brk.on = true;
  encoder->add(brk, out);
  trace::Event inputs;
  inputs.time_us = 300;
  inputs.kind = trace::Kind::kInputs;
  inputs.direction = trace::Direction::kRx;
  inputs.inputs = {true, false, true, false};
  encoder->add(inputs, out);
  brk.time_us = 5000;
  brk.on = false;
  encoder->add(brk, out);
  EXPECT_TRUE(encoder->end(out));
  const std::string body = out.substr(out.find("$dumpvars"));
  // Start at 100, bit 0 (1) at 204, zeros from 308, parity (1) at 933, the stop bit (still
  // 1) from 1038, break low from the frame's end at 1142 to 5000. CTS ($) and DCD (') rise
  // at 300.
  EXPECT_NE(body.find("#100\n0!\n#204\n1!\n#300\n1$\n1'\n#308\n0!\n#933\n1!\n#1142\n0!\n"
                      "#5000\n1!\n"),
            std::string::npos)
      << body;
}

// Plays one session through a trace line on a fake clock: a format, the modem outputs,
// a command in one burst, a gap, the echo and answer, a change of the far end's outputs, a
// parity error, a break.
void play(line::TraceFile file) {
  int64_t now = 1'766'570'400'000'000;  // a winter morning, as microseconds since the epoch
  auto pair = line::make_line_pair();
  line::PairEnd& far = *pair.b;
  auto trace = line::make_trace_line(std::move(pair.a), std::move(file), [&now] { return now; });
  line_test::Collector sink;
  trace->attach(&sink);
  now += 100;
  trace->set_format({9600, 8, line::Parity::kNone, 2});
  now += 50;
  trace->set_modem_outputs({true, true});
  for (char c : std::string("GS 0\r\n")) {
    now += 1000;  // closer than a frame (1041 us): one record
    trace->send(static_cast<uint8_t>(c));
  }
  now += 20'000;
  for (char c : std::string("GS 0\r\n12 34 56!>")) {
    now += 1041;
    far.put(std::string(1, c));
    if (c == '\n') now += 5000;  // longer than a frame: a new record
  }
  now += 300;
  far.set_modem_outputs({true, false});
  now += 300;
  far.inject('A', line::kRxParity);
  now += 300;
  far.put("B");
  trace->set_break(true);
  now += 250'000;
  trace->set_break(false);
  now += 10;
  trace->send(0x06);
  trace->attach(nullptr);
}

TEST(LiveWriters, RstraceWritesWhatTheyWrite) {
  RS_REQUIRE_PEER(peers::have_program(kTshark.c_str()), "tshark");
  ScratchDir dir;
  std::string error;
  line::TraceFile live = line::open_trace_file(dir / "live.pcapng", &error);
  ASSERT_GE(live.fd.get(), 0) << error;
  play(std::move(live));
  line::TraceFile text = line::open_trace_file(dir / "session.trace", &error);
  ASSERT_GE(text.fd.get(), 0) << error;
  play(std::move(text));
  const e2e::Outcome o =
      e2e::run(RSTRACE_PATH, {"-o", dir / "again.pcapng", dir / "session.trace"});
  ASSERT_EQ(o.status, 0) << o.err;

  const std::vector<std::string> fields = {
      "frame.time_epoch", "frame.interface_name", "rtacser.eventtype", "rtacser.cts",
      "rtacser.dcd",      "rtacser.dsr",          "rtacser.rts",       "rtacser.dtr",
      "rtacser.ring",     "data.data",            "frame.comment"};
  std::string live_err, again_err;
  const auto live_rows = tshark_fields(dir / "live.pcapng", fields, &live_err);
  const auto again_rows = tshark_fields(dir / "again.pcapng", fields, &again_err);
  EXPECT_EQ(live_err, "");
  EXPECT_EQ(again_err, "");
  EXPECT_EQ(again_rows, live_rows);

  // The waveform too, byte for byte.
  line::TraceFile vcd = line::open_trace_file(dir / "live.vcd", &error);
  ASSERT_GE(vcd.fd.get(), 0) << error;
  play(std::move(vcd));
  const e2e::Outcome again_vcd =
      e2e::run(RSTRACE_PATH, {"-o", dir / "again.vcd", dir / "session.trace"});
  ASSERT_EQ(again_vcd.status, 0) << again_vcd.err;
  EXPECT_EQ(read_file(dir / "again.vcd"), read_file(dir / "live.vcd"));

  // And what the records say: the command in one record, the echo split at its gap, the
  // parity error against its byte, the comments of the text trace.
  const auto rows = tshark_fields(dir / "live.pcapng",
                                  {"rtacser.eventtype", "rtacser.dtr", "rtacser.cts",
                                   "data.data", "frame.comment"});
  const std::vector<std::string> expected = {
      "0x00|0|0||RX CTS=0 DSR=0 CD=0 RI=0",
      "0x00|0|0||TX format 9600 8N1",
      "0x00|1|0||TX RTS=1 DTR=1",
      "0x01|1|0|475320300d0a|",
      "0x02|1|0|475320300d0a|",
      "0x02|1|0|3132203334203536213e|",
      "0x00|1|1||RX CTS=1 DSR=0 CD=0 RI=0",
      "0x08|1|1|41|",
      "0x02|1|1|42|",
      "0x09|1|1||TX break on",
      "0x00|1|1||TX break off",
      "0x01|1|1|06|",
  };
  EXPECT_EQ(rows, expected);
}

}  // namespace
// rstrace reads the capture as it reads the text trace of the same session: the same
// timeline, decoded or not, and the same summary. (A record keeps its first byte's time
// alone, so a gap shorter than a byte's frame is not one of them.)
TEST(LiveWriters, RstraceShowsACaptureAsTheTextTraceOfTheSameSession) {
  ScratchDir dir;
  std::string error;
  line::TraceFile capture = line::open_trace_file(dir / "live.pcapng", &error);
  ASSERT_GE(capture.fd.get(), 0) << error;
  play(std::move(capture));
  line::TraceFile text = line::open_trace_file(dir / "session.trace", &error);
  ASSERT_GE(text.fd.get(), 0) << error;
  play(std::move(text));
  for (const std::vector<std::string>& view :
       {std::vector<std::string>{}, {"--decode"}, {"--summary"}, {"--text"}}) {
    std::vector<std::string> from_capture = view, from_text = view;
    from_capture.push_back(dir / "live.pcapng");
    from_text.push_back(dir / "session.trace");
    const e2e::Outcome shown = e2e::run(RSTRACE_PATH, from_capture);
    const e2e::Outcome expected = e2e::run(RSTRACE_PATH, from_text);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(shown.out, expected.out) << (view.empty() ? "timeline" : view[0]);
  }
}

}  // namespace trace_test
