// The loopback plug and the in-process pair: their wiring, error injection, detaching, and
// an end outliving the other.
#include <gtest/gtest.h>

#include <string>

#include "platform/line/lines.h"
#include "platform/testing/line_pair.h"
#include "tests/platform_line/collector.h"

namespace {

using line::ModemInputs;
using line::ModemOutputs;
using line_test::Collector;

// Outputs set at one end and the inputs they must cause. The plug and the pair share this table,
// the plug reading its own outputs back and the pair those of the far end.
struct Wiring {
  ModemOutputs outputs;
  ModemInputs inputs;
};

// RTS to CTS, DTR to DSR and CD, RI never.
constexpr Wiring kWiring[] = {
    {{false, false}, {false, false, false, false}},
    {{true, false}, {true, false, false, false}},
    {{false, true}, {false, true, true, false}},
    {{true, true}, {true, true, true, false}},
};

TEST(LoopLine, SentBytesComeBackAtOnce) {
  auto loop = line::make_loop_line();
  Collector sink;
  loop->attach(&sink);
  // The length is given because the text holds a zero byte, at which a plain literal would end
  // after six characters. The bytes are checked without a wait, so send has to deliver before it
  // returns.
  for (char c : std::string("GS 0\r\n\x00\xff", 8)) loop->send(static_cast<uint8_t>(c));
  EXPECT_EQ(sink.bytes(), std::string("GS 0\r\n\x00\xff", 8));
  EXPECT_EQ(sink.errors(), std::vector<uint8_t>(8, 0));
}

TEST(LoopLine, ModemOutputsComeBackAsInputs) {
  auto loop = line::make_loop_line();
  Collector sink;
  loop->attach(&sink);
  // The expected count grows only when a row changes the inputs. The first row turns everything
  // off, so on a plug that starts that way it must bring no report, and the count runs 0, 1, 2, 3
  // over the table.
  std::size_t reported = 0;
  ModemInputs before = loop->modem_inputs();
  for (const Wiring& w : kWiring) {
    loop->set_modem_outputs(w.outputs);
    EXPECT_EQ(loop->modem_inputs(), w.inputs);
    if (!(before == w.inputs)) ++reported;
    ASSERT_EQ(sink.inputs().size(), reported) << "only changes are reported";
    // Taking back() of an empty vector is undefined, and nothing may have been reported yet.
    if (reported > 0) {
      EXPECT_EQ(sink.inputs().back(), w.inputs);
    }
    before = w.inputs;
  }
}

TEST(LoopLine, DetachedLineDropsBytes) {
  auto loop = line::make_loop_line();
  Collector sink;
  loop->attach(&sink);
  loop->send('A');
  loop->attach(nullptr);
  loop->send('B');
  loop->set_modem_outputs({true, true});
  EXPECT_EQ(sink.bytes(), "A");
  EXPECT_TRUE(sink.inputs().empty());
}

// Received bytes go two ways: to the attached sink, and to a log that take_received returns and
// empties.
TEST(LinePair, BytesAndModemLinesCrossBothWays) {
  auto pair = line::make_line_pair();
  Collector at_a;
  Collector at_b;
  pair.a->attach(&at_a);
  pair.b->attach(&at_b);

  pair.a->put("GS 0\r\n");
  pair.b->put("!>");
  EXPECT_EQ(at_b.bytes(), "GS 0\r\n");
  EXPECT_EQ(at_a.bytes(), "!>");
  EXPECT_EQ(pair.b->take_received(), "GS 0\r\n");
  EXPECT_EQ(pair.b->take_received(), "") << "take_received drains";

  for (const Wiring& w : kWiring) {
    pair.a->set_modem_outputs(w.outputs);
    EXPECT_EQ(pair.b->modem_inputs(), w.inputs);
    EXPECT_EQ(pair.a->modem_inputs(), ModemInputs{}) << "a's own inputs follow b's outputs";
  }
  pair.b->set_modem_outputs({true, false});
  EXPECT_EQ(pair.a->modem_inputs(), (ModemInputs{true, false, false, false}));
  EXPECT_EQ(at_a.inputs().back(), (ModemInputs{true, false, false, false}));
}

TEST(LinePair, FarEndSeesFormatAndBreakAndDrivesInputs) {
  auto pair = line::make_line_pair();
  Collector at_a;
  pair.a->attach(&at_a);

  EXPECT_EQ(pair.b->peer_format(), line::Format{});
  const line::Format format{2400, 7, line::Parity::kEven, 4};
  pair.a->set_format(format);
  EXPECT_EQ(pair.b->peer_format(), format);

  pair.a->set_break(true);
  EXPECT_TRUE(pair.b->peer_break());
  pair.a->set_break(false);
  EXPECT_FALSE(pair.b->peer_break());

  // This is a state the outputs could not cause, with CD on while DSR is off, and RI on. When b
  // sets its outputs again the whole set is replaced, so RI goes off although no output stands for
  // it.
  const ModemInputs ringing{false, false, true, true};
  pair.b->drive_peer_inputs(ringing);
  EXPECT_EQ(pair.a->modem_inputs(), ringing);
  ASSERT_EQ(at_a.inputs().size(), 1u);
  EXPECT_EQ(at_a.inputs()[0], ringing);
  pair.b->set_modem_outputs({true, true});
  EXPECT_EQ(pair.a->modem_inputs(), (ModemInputs{true, true, true, false}))
      << "the far end's outputs take over again";
}

// Error flags are bits that can be combined, and they belong to one byte: the plain send of 'C'
// after two bad bytes arrives with 0.
TEST(LinePair, InjectedErrorsReachTheSink) {
  auto pair = line::make_line_pair();
  Collector at_a;
  pair.a->attach(&at_a);
  pair.b->inject('A', line::kRxParity);
  pair.b->inject('B', line::kRxFraming | line::kRxOverrun);
  pair.b->send('C');
  EXPECT_EQ(at_a.bytes(), "ABC");
  EXPECT_EQ(at_a.errors(),
            (std::vector<uint8_t>{line::kRxParity, line::kRxFraming | line::kRxOverrun, 0}));
}

TEST(LinePair, DetachedOrDestroyedEndDropsWhatIsSent) {
  auto pair = line::make_line_pair();
  Collector at_b;
  pair.b->attach(&at_b);
  pair.a->send('1');
  // Detaching stops delivery to the sink but not the log, which is why "12" is found there and "1"
  // in the sink.
  pair.b->attach(nullptr);
  pair.a->send('2');
  EXPECT_EQ(at_b.bytes(), "1");
  EXPECT_EQ(pair.b->take_received(), "12") << "the test-facing log keeps both";

  // From here a has no far end. Its calls must notice that and do nothing, since a pointer kept to
  // b would now be dangling.
  pair.b.reset();
  pair.a->send('3');
  pair.a->set_modem_outputs({true, true});
  pair.a->set_break(true);
  EXPECT_EQ(pair.a->modem_inputs(), ModemInputs{});
}

}  // namespace
