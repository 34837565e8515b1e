// A line with conditions run by the machine's serial wiring on the fake clock: paced bytes
// leave and land one frame apart, a byte left unread while the CPU looks sets the overrun,
// a CPU that did not run loses nothing, faults reach the line and the trace, and a cut
// silences the wire with the modem lines down.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pc_fixture.h"
#include "platform/line/conditions.h"
#include "platform/line/lines.h"

namespace pc_test {
namespace {

constexpr uint16_t kLsr = kCom1 + 5;
constexpr uint16_t kMsr = kCom1 + 6;
constexpr uint8_t kLsrDr = 0x01;
constexpr uint8_t kLsrOe = 0x02;
constexpr uint8_t kLsrThre = 0x20;
constexpr uint8_t kUsartRxRdy = 0x02;
constexpr uint8_t kUsartOe = 0x10;
constexpr uint64_t kFrame9600Us = 1042;  // 10 bits at 9600 baud, rounded up
constexpr int kPollBound = 100000;

class WireConditionsTest : public PcTest {
 protected:
  // The machine again, its line the scripted wire under `items`; `trace`: also a trace file.
  void make_conditioned(const std::string& items, const std::string& trace = "") {
    machine.reset();
    line::Conditions conditions;
    std::string error;
    ASSERT_TRUE(line::parse_conditions(items, &conditions, &error)) << error;
    auto scripted = std::make_unique<ScriptedWire>();
    wire = scripted.get();
    std::unique_ptr<line::Line> made = std::move(scripted);
    pc::Config config;
    if (!trace.empty()) {
      made = line::make_trace_line(std::move(made), trace, &error);
      ASSERT_NE(made, nullptr) << error;
      config.faults = dynamic_cast<line::FaultObserver*>(made.get());
    }
    config.line = std::move(made);
    config.conditions = conditions;
    config.time = &time;
    machine = std::make_unique<pc::Pc>(std::move(config));
    current = machine.get();
  }

  // Polls the 8250's LSR until data is ready; the OR of every LSR read; the byte in `*byte`.
  uint8_t read_com1(uint8_t* byte) {
    uint8_t seen = 0;
    for (int i = 0; i < kPollBound; ++i) {
      const uint8_t lsr = in(kLsr);
      seen |= lsr;
      if (lsr & kLsrDr) {
        *byte = in(kCom1);
        return seen;
      }
    }
    ADD_FAILURE() << "no byte";
    return seen;
  }

  void send_com1(uint8_t byte) {
    for (int i = 0; i < kPollBound && !(in(kLsr) & kLsrThre); ++i) {
    }
    out(kCom1, byte);
  }
};

TEST_F(WireConditionsTest, PacedBytesLeaveOneFrameApartAndTheHoldingRegisterWaits) {
  make_conditioned("paced");
  program_uart(kCom1, 12, 0x03);  // 9600 8N1
  const uint64_t start = time.now_us();
  for (uint8_t b : {'a', 'b', 'c', 'd'}) send_com1(b);
  // The first starts at once and the second waits in the holding register: the fourth is
  // written once the third has started, two frames on, and waits there itself.
  EXPECT_GE(time.now_us() - start, 2 * kFrame9600Us - 2);
  EXPECT_EQ(wire->sent, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_FALSE(in(kLsr) & kLsrThre);
  send_com1('e');
  EXPECT_GE(time.now_us() - start, 3 * kFrame9600Us - 3);
  EXPECT_LT(time.now_us() - start, 4 * kFrame9600Us);
  EXPECT_EQ(wire->sent, (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
  EXPECT_GT(time.jumps(), 0) << "the polling CPU slept to the wire's next event";
}

TEST_F(WireConditionsTest, ABytePacedOntoTheWireAndDroppedThereStillFreesTheTransmitter) {
  make_conditioned("paced,tx:drop=100%");
  program_uart(kCom1, 12, 0x03);
  const uint64_t start = time.now_us();
  for (uint8_t b : {'a', 'b', 'c'}) send_com1(b);
  for (int i = 0; i < kPollBound && !(in(kLsr) & kLsrThre); ++i) {
  }
  EXPECT_TRUE(in(kLsr) & kLsrThre);
  EXPECT_GE(time.now_us() - start, 2 * kFrame9600Us - 2) << "a lost byte takes its time too";
  EXPECT_TRUE(wire->sent.empty());
}

TEST_F(WireConditionsTest, PacedBytesLandOneFrameApartAndAReaderLosesNone) {
  make_conditioned("paced");
  program_uart(kCom1, 12, 0x03);
  const uint64_t start = time.now_us();
  for (uint8_t b : {'x', 'y', 'z'}) wire->put(b);
  EXPECT_FALSE(in(kLsr) & kLsrDr) << "nothing lands before its frame has passed";
  std::string got;
  uint8_t seen = 0;
  for (int i = 0; i < 3; ++i) {
    uint8_t byte = 0;
    seen |= read_com1(&byte);
    got += static_cast<char>(byte);
  }
  EXPECT_EQ(got, "xyz");
  EXPECT_FALSE(seen & kLsrOe);
  EXPECT_GE(time.now_us() - start, 3 * kFrame9600Us - 3);
}

TEST_F(WireConditionsTest, AByteLeftUnreadWhileTheCpuLooksIsOverrun) {
  make_conditioned("paced");
  program_uart(kCom1, 12, 0x03);
  wire->put('1');
  wire->put('2');
  uint8_t seen = 0;
  // The program keeps reading the status and never the data: the second byte lands over
  // the first.
  for (int i = 0; i < 200; ++i) seen |= in(kLsr);
  EXPECT_TRUE(seen & kLsrOe);
  EXPECT_EQ(in(kCom1), '2');
}

TEST_F(WireConditionsTest, StatusReadWithInterruptsOffIsNoChanceToTakeTheByte) {
  make_conditioned("paced");
  program_uart(kCom1, 12, 0x03);
  wire->put('1');
  wire->put('2');
  machine->mask_interrupts();
  uint8_t seen = 0;
  for (int i = 0; i < 200; ++i) seen |= in(kLsr);
  machine->unmask_interrupts();
  EXPECT_FALSE(seen & kLsrOe) << "a masked reader, as the driver's rxcount is, loses nothing";
  EXPECT_EQ(in(kCom1), '1');
}

TEST_F(WireConditionsTest, AProgramPollingElsewhereWhileBytesWaitSleeps) {
  make_conditioned("paced");
  program_uart(kCom1, 12, 0x03);
  wire->put('1');
  wire->put('2');
  machine->mask_interrupts();
  in(kMsr);
  time.advance_us(10000);
  in(kMsr);  // the first byte is in the register
  time.advance_us(10000);
  const uint64_t before = machine->sleeps();
  for (int i = 0; i < 200; ++i) in(kMsr);  // waits on the modem lines, the bytes unread
  EXPECT_GT(machine->sleeps(), before) << "a byte waiting for the program is no event to spin on";
  machine->unmask_interrupts();
}

TEST_F(WireConditionsTest, ACpuThatDidNotRunLosesNothing) {
  make_conditioned("paced");
  program_uart(kCom1, 12, 0x03);
  const std::string sent = "descheduled";
  for (char c : sent) wire->put(static_cast<uint8_t>(c));
  in(kLsr);                    // the bytes are on the wire
  time.advance_us(1000000);   // the host ran no CPU for a second
  std::string got;
  uint8_t seen = 0;
  while (got.size() < sent.size()) {
    uint8_t byte = 0;
    seen |= read_com1(&byte);
    got += static_cast<char>(byte);
  }
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(seen & kLsrOe);
}

TEST_F(WireConditionsTest, ThePc98ReceiverIsPacedAndOverrunToo) {
  make_conditioned("paced");
  program_usart(16, 0x4E);  // 9600 8N1
  wire->put('p');
  wire->put('q');
  EXPECT_FALSE(in(kUsartControl) & kUsartRxRdy);
  uint8_t seen = 0;
  for (int i = 0; i < 200; ++i) seen |= in(kUsartControl);
  EXPECT_TRUE(seen & kUsartRxRdy);
  EXPECT_TRUE(seen & kUsartOe);
  EXPECT_EQ(in(kUsartData), 'q');
}

TEST_F(WireConditionsTest, FaultsReachTheWireAndTheTrace) {
  char path[] = "/tmp/wire-conditions-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  make_conditioned("tx:corrupt=100%,rx:dup=100%,tx:stall=5@2", path);
  program_uart(kCom1, 12, 0x03);
  const uint64_t start = time.now_us();
  send_com1('A');
  send_com1('B');
  send_com1('C');
  EXPECT_EQ(wire->sent.size(), 2u) << "the third waits out the stall";
  for (int i = 0; i < kPollBound && !(in(kLsr) & kLsrThre); ++i) {
  }
  EXPECT_GE(time.now_us() - start, 5000u) << "the stall after the second byte holds the third";
  ASSERT_EQ(wire->sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(__builtin_popcount(wire->sent[i] ^ ("ABC"[i])), 1) << i;
  }
  wire->put('r');
  uint8_t first = 0;
  uint8_t second = 0;
  read_com1(&first);
  read_com1(&second);
  EXPECT_EQ(first, 'r');
  EXPECT_EQ(second, 'r');
  machine.reset();
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  unlink(path);
  EXPECT_NE(text.str().find("TX fault: corrupt 0x41->0x"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("TX fault: stall 5 ms"), std::string::npos);
  EXPECT_NE(text.str().find("RX fault: dup 0x72"), std::string::npos);
}

TEST_F(WireConditionsTest, ACutSilencesTheWireAndDropsTheModemLines) {
  make_conditioned("cut=3");
  program_uart(kCom1, 12, 0x03);
  EXPECT_EQ(in(kMsr) & 0xB0, 0xB0) << "CTS, DSR and CD on before the cut";
  send_com1('1');
  wire->put('2');
  uint8_t byte = 0;
  read_com1(&byte);
  send_com1('3');  // the third byte: through, and then the wire is cut
  send_com1('4');
  wire->put('5');
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(in(kLsr) & kLsrDr);
  EXPECT_EQ(wire->sent, (std::vector<uint8_t>{'1', '3'}));
  EXPECT_EQ(in(kMsr) & 0xB0, 0) << "the modem inputs read off";
  ASSERT_FALSE(wire->outputs_set.empty());
  EXPECT_EQ(wire->outputs_set.back(), line::ModemOutputs{}) << "the far end sees ours off";
}

}  // namespace
}  // namespace pc_test
