// The transport over the real driver on the emulated PC: an IBM-type port wired to one end of
// an in-process line pair, the test playing the far end, on fake machine time.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>

#include "comm/comm.h"
#include "comm/transfer.h"
#include "platform/line/inbox.h"
#include "platform/line/lines.h"
#include "platform/testing/line_pair.h"
#include "platform/pc/pc.h"
#include "platform/testing/fake_time.h"
#include "serial/serial.h"

namespace {

// Collects what the PC sends; the far end's modem inputs are not needed here.
class FarEnd final : public line::LineInbox, line::InboxTap {
 public:
  // The inbox reports to the object itself, so taken() runs on its own stored bytes.
  FarEnd() { set_tap(this); }
  void taken(uint8_t, uint8_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empties the inbox on each call, so one notice that covers several bytes loses none.
    Entry entry{};
    while (take(&entry)) got_.push_back(static_cast<char>(entry.byte));
  }
  void modem_inputs_stored(line::ModemInputs) override {}
  void line_lost(const char*) override {}
  // Returns a copy made under the lock. Nothing clears got_, so a test sees everything sent since
  // the fixture was built.
  std::string got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }

 private:
  std::mutex mutex_;
  std::string got_;
};

class ScriptedConsole final : public pc::Console {
 public:
  bool key_ready() override { return !keys.empty(); }
  // Needs a key in the queue, since front() on an empty deque is undefined; key_ready() is the
  // check to make first.
  uint8_t read_key() override {
    uint8_t key = keys.front();
    keys.pop_front();
    return key;
  }
  void put_byte(uint8_t byte) override { shown.push_back(static_cast<char>(byte)); }
  void raw_begin() override { ++raw_begins; }
  void raw_end() override { ++raw_ends; }
  std::deque<uint8_t> keys;
  std::string shown;
  int raw_begins = 0;
  int raw_ends = 0;
};

constexpr int16_t kBaud9600 = 7;
constexpr int16_t kEightBits = 3;
constexpr int16_t kNoParity = 0;
constexpr int16_t kOneStop = 1;

class TransportOnPcTest : public ::testing::Test {
 protected:
  // The far end is attached and its outputs are on before the port opens. The machine must be
  // installed before rs_open, which reaches the port through it.
  void SetUp() override {
    time_.set_step_per_read_us(1000);  // every platform call moves the machine on by 1 ms
    line::LinePair pair = line::make_line_pair();
    far_ = std::move(pair.b);
    far_->attach(&far_end_);
    far_->set_modem_outputs({.rts = true, .dtr = true});  // our CTS and DSR on
    pc::Config config;
    config.line = std::move(pair.a);
    config.time = &time_;
    config.console = &console_;
    pc_ = std::make_unique<pc::Pc>(std::move(config));
    platform::install_machine(pc_.get());
    ASSERT_EQ(rs_open(RS_MACHINE_IBMPC, kBaud9600, kEightBits, kNoParity, kOneStop, 0, 0), 0);
  }
  // The port closes while its machine is still installed. The far line then lets go of far_end_,
  // which it holds by pointer.
  void TearDown() override {
    rs_close();
    platform::install_machine(nullptr);
    far_->attach(nullptr);
  }
  void far_sends(const std::string& bytes) {
    for (char c : bytes) far_->send(static_cast<uint8_t>(c));
  }

  // Declaration order matters: members are destroyed in reverse, so pc_ goes before the console
  // and clock it points to, and far_ before far_end_.
  pc::FakeTime time_{1000};
  ScriptedConsole console_;
  FarEnd far_end_;
  std::unique_ptr<line::Line> far_;
  std::unique_ptr<pc::Pc> pc_;
};

TEST_F(TransportOnPcTest, CommandLineAndRunReachTheFarEnd) {
  EXPECT_EQ(rs_send_line("GS 0"), RS_OK);
  const uint8_t clear[] = {'C', '\r', '\n'};
  EXPECT_EQ(rs_send_bytes(clear, 3), RS_OK);
  rs_send_ctrl(0x06);
  // Read without any wait, so each send must have put its bytes on the line before it returned.
  EXPECT_EQ(far_end_.got(), "GS 0\r\nC\r\n\x06");
}

TEST_F(TransportOnPcTest, ReplyIsReadAsEchoDataStatusAndPrompt) {
  // All 13 bytes are sent before the first read. Each call must take just its own part, 3, 8, 1
  // and 1, or the next one fails.
  far_sends("N\r\n12 34 56!>");
  uint8_t buf[16] = {};
  int16_t received = 0;
  ASSERT_EQ(rs_recv_bytes(1, 3, buf, &received, 2), RS_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), received), "N\r\n");
  ASSERT_EQ(rs_recv_bytes(1, 8, buf, &received, 2), RS_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), received), "12 34 56");
  EXPECT_EQ(rs_wait_status(2), RS_OK);
  EXPECT_EQ(rs_wait_prompt(2), RS_OK);
  EXPECT_EQ(rs_rxcount(), 0u);
}

TEST_F(TransportOnPcTest, SilentLineTimesOutOnMachineTime) {
  const uint32_t start = time_.calendar_seconds();
  EXPECT_EQ(rs_wait_ack_nak(2), RS_TIMEOUT);
  const uint32_t waited = time_.calendar_seconds() - start;
  // A time-out of 2 expires when the count of seconds has moved on by 3, so that a start late in a
  // second does not cut the wait short.
  EXPECT_GE(waited, 3u);
  EXPECT_LE(waited, 4u);
}

TEST_F(TransportOnPcTest, TerminalShowsTheLineAndSendsKeys) {
  far_sends("hi\r\n");
  // A key code of 0xFF is not sent, so these are idle passes: eight for the four bytes, as the
  // loop shows one byte a pass. The '@' then ends the loop and is not sent either.
  for (int i = 0; i < 8; ++i) console_.keys.push_back(0xFF);  // passes to show the bytes
  console_.keys.push_back('x');
  console_.keys.push_back('@');
  rs_terminal();
  EXPECT_EQ(console_.shown, "hi\r\n");
  EXPECT_EQ(far_end_.got(), "x");
  EXPECT_EQ(console_.raw_begins, 1);
  EXPECT_EQ(console_.raw_ends, 1);
}

// An application's interval started before a receive that meets a damaged frame (a start
// byte lost, then silence) runs out once on either family: the receiver neither replaces,
// polls nor cancels it.
TEST_F(TransportOnPcTest, AnApplicationsIntervalRunsOutOnceAcrossAReceiveOnBothFamilies) {
  for (int16_t machine : {RS_MACHINE_PC98, RS_MACHINE_IBMPC}) {
    SCOPED_TRACE(machine);
    rs_close();
    ASSERT_EQ(rs_open(machine, kBaud9600, kEightBits, kNoParity, kOneStop, 0, 0), 0);
    const size_t answered = far_end_.got().size();
    rs_timer_start(150);  // 1.5 s
    far_sends(std::string("\x09\xf6\x03\xfc") + "abc");
    rs_transfer.block_number = 9;
    EXPECT_EQ(rs_recv_block(&rs_transfer, 1), RS_TIMEOUT);
    EXPECT_EQ(far_end_.got().substr(answered), "\x15") << "the damaged frame's NAK";
    int runs = 0;
    for (int i = 0; i < 3000; ++i) runs += rs_timer_expired();  // 3 s of calls
    EXPECT_EQ(runs, 1);
  }
}

}  // namespace
