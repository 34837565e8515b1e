// A line under conditions, over the in-process pair and the loopback plug: the bytes that
// arrive are the model's, faults land in the trace, a cut silences the wire and drops the
// modem lines, and the setting parser builds it or names what is wrong.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/line/conditioned_line.h"
#include "platform/line/faults.h"
#include "platform/line/lines.h"
#include "platform/line/pacing.h"
#include "tests/platform_line/collector.h"

namespace {

using line_test::Collector;

line::Conditions conditions(const std::string& items) {
  line::Conditions c;
  std::string error;
  EXPECT_TRUE(line::parse_conditions(items, &c, &error)) << error;
  return c;
}

std::string pattern(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(i * 7 + 3);
  return bytes;
}

// What the model lets through of `bytes` in `way`.
std::string expected(const std::string& items, line::Way way, const std::string& bytes) {
  line::FaultModel model(conditions(items));
  std::string out;
  for (char b : bytes) {
    const line::FaultDecision d = model.decide(way, static_cast<uint8_t>(b), 8);
    if (d.action == line::FaultAction::kDrop || d.action == line::FaultAction::kSilent) continue;
    out += static_cast<char>(d.delivered);
    if (d.action == line::FaultAction::kDuplicate) out += static_cast<char>(d.delivered);
  }
  return out;
}

struct Wired {
  std::unique_ptr<line::Line> near;  // the conditioned end, where the controller sits
  std::unique_ptr<line::PairEnd> far;
  Collector at_near;
  Collector at_far;
};

std::unique_ptr<Wired> wire(const std::string& items) {
  auto w = std::make_unique<Wired>();
  line::LinePair pair = line::make_line_pair();
  std::string error;
  w->near = line::make_conditioned_line(std::move(pair.a), conditions(items), "[" + items + "]",
                                        &error);
  EXPECT_NE(w->near, nullptr) << error;
  w->far = std::move(pair.b);
  w->near->attach(&w->at_near);
  w->far->attach(&w->at_far);
  return w;
}

TEST(ConditionedLine, DeliversWhatTheModelDecidesBothWays) {
  const std::string items = "seed=21,corrupt=4%,drop=3%,dup=2%";
  const std::string bytes = pattern(3000);
  auto w = wire(items);
  for (char b : bytes) w->near->send(static_cast<uint8_t>(b));
  w->far->put(bytes);
  const std::string tx = expected(items, line::Way::kTx, bytes);
  const std::string rx = expected(items, line::Way::kRx, bytes);
  ASSERT_NE(tx, bytes);
  EXPECT_EQ(w->at_far.wait_for_count(tx.size()), tx);
  EXPECT_EQ(w->at_near.wait_for_count(rx.size()), rx);
  EXPECT_NE(tx, rx) << "the two ways draw from their own streams";
}

// A byte received with one bit inverted on a line with parity carries the parity error.
TEST(ConditionedLine, CorruptionUnderParityIsAParityError) {
  auto w = wire("rx:corrupt=100%");
  w->near->set_format({9600, 7, line::Parity::kEven, 2});
  w->near->send('A');
  EXPECT_EQ(w->at_far.wait_for_count(1), "A");
  w->far->put("B");
  w->at_near.wait_for_count(1);
  ASSERT_EQ(w->at_near.errors().size(), 1u);
  EXPECT_EQ(w->at_near.errors()[0], line::kRxParity);
  EXPECT_EQ(w->far->peer_format().data_bits, 7);
}

// Waits, with a bound, until the far end has seen the format `baud`: the delivery thread takes
// each direction in order, so everything handed over before it has then been dealt with.
void sync_on_format(Wired& w, uint32_t baud) {
  w.near->set_format({baud, 8, line::Parity::kNone, 2});
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (w.far->peer_format().baud != baud && std::chrono::steady_clock::now() < give_up) {
    usleep(1000);
  }
  ASSERT_EQ(w.far->peer_format().baud, baud);
}

TEST(ConditionedLine, CutSilencesTheWireAndDropsTheModemLines) {
  auto w = wire("cut=3");
  w->near->set_modem_outputs({true, true});
  ASSERT_TRUE(w->at_far.wait_inputs(1).back().cts);
  w->far->put("a");
  EXPECT_EQ(w->at_near.wait_for_count(1), "a");
  for (char b : std::string("bcd")) w->near->send(static_cast<uint8_t>(b));
  EXPECT_EQ(w->at_far.wait_for_count(2), "bc");
  EXPECT_EQ(w->at_near.wait_inputs(1).back(), line::ModemInputs{});
  EXPECT_EQ(w->near->modem_inputs(), line::ModemInputs{});
  EXPECT_EQ(w->at_far.wait_inputs(2).back(), line::ModemInputs{}) << "our RTS and DTR fell";

  w->far->put("xyz");
  w->near->send('e');
  w->near->set_modem_outputs({true, true});
  sync_on_format(*w, 1200);
  sync_on_format(*w, 2400);
  EXPECT_EQ(w->at_far.bytes(), "bc");
  EXPECT_EQ(w->at_near.bytes(), "a");
  EXPECT_EQ(w->at_far.inputs().size(), 2u);
  EXPECT_EQ(w->far->modem_inputs(), line::ModemInputs{});
}

class ConditionedTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "conditioned_trace_" + std::to_string(getpid());
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string trace_text() {
    std::ifstream file(path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::string path_;
};

// Each applied fault is a line of the trace, in the direction of the byte it hit.
TEST_F(ConditionedTrace, ShowsEachFault) {
  std::string error;
  auto traced = line::make_trace_line(line::open_line("[tx:corrupt=100%,rx:dup=100%,tx:stall=0.001@1]loop",
                                                      &error),
                                      path_, &error);
  ASSERT_NE(traced, nullptr) << error;
  Collector got;
  traced->attach(&got);
  traced->send('A');
  const std::string bytes = got.wait_for_count(2);
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_EQ(__builtin_popcount(static_cast<unsigned>(bytes[0] ^ 'A') & 0xFF), 1);
  traced.reset();

  char corrupt[64];
  std::snprintf(corrupt, sizeof corrupt, " TX fault: corrupt 0x41->0x%02X\n",
                static_cast<uint8_t>(bytes[0]));
  char dup[64];
  std::snprintf(dup, sizeof dup, " RX fault: dup 0x%02X\n", static_cast<uint8_t>(bytes[0]));
  const std::string text = trace_text();
  EXPECT_NE(text.find(corrupt), std::string::npos) << text;
  EXPECT_NE(text.find(" TX fault: stall 0.001 ms\n"), std::string::npos) << text;
  EXPECT_NE(text.find(dup), std::string::npos) << text;
  EXPECT_NE(text.find("# line [tx:corrupt=100%,rx:dup=100%,tx:stall=0.001@1]loop\n"),
            std::string::npos)
      << text;
}

// Over the loopback plug each byte meets the tx rules on its way out and the rx rules on its
// way back.
TEST(ConditionedOpen, LoopAppliesBothWays) {
  const std::string items = "seed=2,drop=20%,dup=10%";
  std::string error;
  auto looped = line::open_line("[" + items + "]loop", &error);
  ASSERT_NE(looped, nullptr) << error;
  EXPECT_EQ(looped->name(), "[" + items + "]loop");
  Collector got;
  looped->attach(&got);
  const std::string bytes = pattern(500);
  for (char b : bytes) looped->send(static_cast<uint8_t>(b));
  const std::string out =
      expected(items, line::Way::kRx, expected(items, line::Way::kTx, bytes));
  EXPECT_EQ(got.wait_for_count(out.size()), out);
}

// The wire takes a byte time per byte at the programmed frame, and a stall holds it further:
// lower bounds only, as a busy host may always be slower.
TEST(ConditionedOpen, PacedAndStalledBytesTakeTheirTime) {
  std::string error;
  auto paced = line::open_line("[paced,tx:stall=20@1]loop", &error);
  ASSERT_NE(paced, nullptr) << error;
  Collector got;
  paced->attach(&got);
  const line::Format format{115200, 8, line::Parity::kNone, 2};
  paced->set_format(format);
  const std::string bytes = pattern(64);
  const auto start = std::chrono::steady_clock::now();
  for (char b : bytes) paced->send(static_cast<uint8_t>(b));
  EXPECT_EQ(got.wait_for_count(bytes.size()), bytes);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  const uint64_t wire_ns = bytes.size() * line::byte_time_ns(format) + 20000000;
  EXPECT_GE(static_cast<uint64_t>(took.count()), wire_ns);
}

struct OpenErrorCase {
  const char* name;
  const char* setting;
  const char* error;
};

class ConditionedOpenErrors : public ::testing::TestWithParam<OpenErrorCase> {};

TEST_P(ConditionedOpenErrors, NameTheSettingAndTheFault) {
  std::string error;
  EXPECT_EQ(line::open_line(GetParam().setting, &error), nullptr);
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConditionedOpenErrors,
    ::testing::Values(
        OpenErrorCase{"BadRate", "[paced,drop=5]loop",
                      "line '[paced,drop=5]loop': condition \"drop=5\": rate must be a "
                      "percentage from 0 to 100, as 5% or 0.25%"},
        OpenErrorCase{"Unclosed", "[paced loop",
                      "line '[paced loop': conditions opened with '[' are not closed with ']'"},
        OpenErrorCase{"BadLine", "[paced]lop",
                      "line 'lop': unknown line (expected sim[:OPTIONS], loop, a device path or "
                      "tcp:HOST:PORT)"},
        OpenErrorCase{"BadSimOption", "[paced]sim:bogus",
                      "line 'sim:bogus': option \"bogus\": unknown option"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
