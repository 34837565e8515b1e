// The link on the emulated PC: the port wired to one end of an in-process line pair, a far
// station on its own thread at the other end driving and reading the modem lines. Shows the
// link working through the real controller models of both families, the interrupt taken in
// the state queries, and the modem lines carried by a line.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "link/link.h"
#include "platform/pc/pc.h"
#include "platform/testing/line_pair.h"
#include "serial/ascii.h"
#include "serial/serial.h"
#include "tests/link/peer_station.h"

namespace link_test {
namespace {

using Clock = std::chrono::steady_clock;

// `head` followed by `tail`.
std::vector<uint8_t> joined(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
  const size_t n = head.size();
  head.resize(n + tail.size());
  std::copy(tail.begin(), tail.end(), head.begin() + static_cast<std::ptrdiff_t>(n));
  return head;
}

constexpr uint8_t kSoh = ASCII_SOH, kEot = ASCII_EOT, kEnq = ASCII_ENQ, kAck = ASCII_ACK;
// A far station that waits longer than this for one step has lost the exchange.
constexpr auto kStepLimit = std::chrono::seconds(10);

// The far station: serial bytes through the pair end, line mode on its modem lines.
class FarStation {
 public:
  // Holds only a reference, so the pair end must outlive the station; the fixture declares
  // far_end_ before far_ for that.
  explicit FarStation(line::PairEnd& end) : end_(end) {}

  // Nothing clears lost_ once it is set, so the remaining waits give up at once and the thread can
  // be joined.
  bool lost() const { return lost_; }

  // Plays receiver of one message; `block` gets station byte, header and data.
  void receive_message(std::vector<uint8_t>* block) {
    if (!serial_until(kEnq)) return;
    end_.send(kAck);
    if (!serial_until(kSoh)) return;
    drive(true, false);
    if (!until([](line::ModemInputs in) { return !in.cts && in.dsr; })) return;
    if (line_get() != kSoh) return;
    std::vector<uint8_t> covered;
    // The length travels low byte first: 1 station byte, 128 header bytes and 300 data bytes make
    // 429, sent as 0xAD 0x01.
    for (int i = 0; i < 2; ++i) covered.push_back(static_cast<uint8_t>(line_get()));
    const int length = covered[0] + 256 * covered[1];
    for (int i = 0; i < length && !lost_; ++i) covered.push_back(static_cast<uint8_t>(line_get()));
    const int lo = line_get();
    const int hi = line_get();
    block->assign(covered.begin() + 2, covered.end());
    // The CRC covers the two length bytes as well, though `block` leaves them out. After a
    // mismatch the script still closes the exchange and does not take the block again.
    line_put(reference_crc(covered) == lo + 256 * hi ? kAck : 0x15);
    drive(true, true);
    if (!until([](line::ModemInputs in) { return in.cts && in.dsr; })) return;
    serial_until(kEot);
  }

  // Plays sender of `block`; the reply to it, or -1.
  int send_message(const std::vector<uint8_t>& block) {
    end_.send(kEnq);
    if (!serial_until(kAck)) return -1;
    end_.send(kSoh);
    // The receiving side lowers RTS first, and the sending side follows; receive_message takes the
    // same steps from the other end.
    if (!until([](line::ModemInputs in) { return !in.cts && in.dsr; })) return -1;
    drive(true, false);
    const std::vector<uint8_t> covered = joined(
        {static_cast<uint8_t>(block.size() & 0xFF), static_cast<uint8_t>(block.size() >> 8)},
        block);
    const uint16_t crc = reference_crc(covered);
    line_put(kSoh);
    for (uint8_t b : covered) line_put(b);
    line_put(static_cast<uint8_t>(crc & 0xFF));
    line_put(static_cast<uint8_t>(crc >> 8));
    const int reply = line_get();
    // Both lines on ends line mode. EOT goes out as a serial byte only after the other side has
    // raised its lines too.
    drive(true, true);
    if (!until([](line::ModemInputs in) { return in.cts && in.dsr; })) return -1;
    end_.send(kEot);
    return reply;
  }

 private:
  void drive(bool dtr, bool rts) { end_.set_modem_outputs({.rts = rts, .dtr = dtr}); }

  // Each call gets its own time limit. Once lost_ is set the result is false, even if the
  // condition would hold.
  template <typename Condition>
  bool until(Condition condition) {
    const auto limit = Clock::now() + kStepLimit;
    while (!lost_ && !condition(end_.modem_inputs())) {
      if (Clock::now() > limit) lost_ = true;
    }
    return !lost_;
  }

  // Drops what comes before `byte` but keeps what follows it in serial_ for the next call, so
  // bytes that arrive together are not lost.
  bool serial_until(uint8_t byte) {
    const auto limit = Clock::now() + kStepLimit;
    while (!lost_) {
      for (char got : end_.take_received()) serial_.push_back(static_cast<uint8_t>(got));
      while (!serial_.empty()) {
        const uint8_t got = serial_.front();
        serial_.pop_front();
        if (got == byte) return true;
      }
      if (Clock::now() > limit) lost_ = true;
      std::this_thread::yield();
    }
    return false;
  }

  // Sends the high bit first, in four pairs. RTS carries the bit, and a change of DTR announces
  // it: on for the first of a pair, off for the second. The taker acknowledges with CTS on, then
  // off. For 0xA5 the pairs are 1 0, 1 0, 0 1, 0 1.
  void line_put(uint8_t byte) {
    if (!until([](line::ModemInputs in) { return in.cts && in.dsr; })) return;
    drive(false, true);
    for (int shift = 7; shift > 0; shift -= 2) {
      if (!until([](line::ModemInputs in) { return !in.cts; })) return;
      drive(true, ((byte >> shift) & 1) != 0);
      if (!until([](line::ModemInputs in) { return in.cts; })) return;
      drive(false, ((byte >> (shift - 1)) & 1) != 0);
    }
    if (!until([](line::ModemInputs in) { return !in.cts; })) return;
    drive(true, false);
  }

  // Returns 0 to 255, or -1 once the exchange is lost. Both lines on says ready; CTS on with DSR
  // off is the giver's go.
  int line_get() {
    drive(true, true);
    if (!until([](line::ModemInputs in) { return in.cts && !in.dsr; })) return -1;
    drive(true, false);
    int value = 0;
    for (int pair = 0; pair < 4; ++pair) {
      if (!until([](line::ModemInputs in) { return in.dsr; })) return -1;
      // The giver holds its bit until the drive() below acknowledges it, so CTS may be read after
      // DSR has moved. 0xA5 builds up as 1, 2, 5, 10, 20, 41, 82, 165.
      value = value * 2 + (end_.modem_inputs().cts ? 1 : 0);
      drive(true, true);
      if (!until([](line::ModemInputs in) { return !in.dsr; })) return -1;
      value = value * 2 + (end_.modem_inputs().cts ? 1 : 0);
      drive(true, false);
    }
    // Waits for the giver to rest. A last bit of 1 leaves CTS on with DSR off, which a following
    // line_get would take for its go.
    if (!until([](line::ModemInputs in) { return in.dsr; })) return -1;
    return value;
  }

  line::PairEnd& end_;
  std::deque<uint8_t> serial_;
  std::atomic<bool> lost_{false};
};

class LinkOnPc : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    line::LinePair pair = line::make_line_pair();
    far_end_ = std::move(pair.b);
    far_ = std::make_unique<FarStation>(*far_end_);
    far_end_->set_modem_outputs({.rts = true, .dtr = true});
    pc::Config config;
    config.line = std::move(pair.a);
    pc_ = std::make_unique<pc::Pc>(std::move(config));
    platform::install_machine(pc_.get());
    ASSERT_EQ(rs_open(GetParam().machine, 7, 3, 0, 1, 0, GetParam().port_index), 0);
    link_enable(0x0101);
  }
  void TearDown() override {
    // The thread uses far_ and the pair end, so it must finish before they go. The machine is
    // uninstalled before it is destroyed, so no stale pointer stays installed.
    if (thread_.joinable()) thread_.join();
    link_disable();
    rs_close();
    platform::install_machine(nullptr);
    pc_.reset();
  }

  std::unique_ptr<line::PairEnd> far_end_;
  std::unique_ptr<FarStation> far_;
  std::unique_ptr<pc::Pc> pc_;
  std::thread thread_;
};

// As 7 is odd, 256 bytes in a row hold each byte value once, so 300 bytes include the control
// values too.
std::vector<uint8_t> test_data(size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 5);
  return data;
}

TEST_P(LinkOnPc, MessageGoesOutWhileTheProgramPollsTheState) {
  std::vector<uint8_t> got;
  thread_ = std::thread([&] { far_->receive_message(&got); });
  std::array<uint8_t, 128> header{};
  header.fill(0x15);
  const std::vector<uint8_t> data = test_data(300);
  ASSERT_EQ(link_send(2, 300, header.data(), data.data()), LINK_OK);
  int16_t state = link_send_state();
  while (state == LINK_TX_WAITING) state = link_send_state();
  // `got` belongs to the station's thread until this join.
  thread_.join();
  EXPECT_FALSE(far_->lost());
  EXPECT_EQ(state, LINK_TX_DONE);
  EXPECT_EQ(got, joined(joined({0x01}, std::vector<uint8_t>(header.begin(), header.end())), data));
}

TEST_P(LinkOnPc, MessageArrivesWhileTheProgramPollsTheState) {
  std::vector<uint8_t> head(129);
  head[0] = 0x63;
  for (int i = 0; i < 128; ++i) head[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> data = test_data(300);
  const std::vector<uint8_t> block = joined(head, data);
  int reply = -1;
  thread_ = std::thread([&] { reply = far_->send_message(block); });
  const auto limit = Clock::now() + kStepLimit;
  // The body is empty because the query is the poll. The time limit lets a stalled exchange reach
  // the checks below.
  while (link_recv_state() != LINK_RX_FULL && Clock::now() < limit) {
  }
  thread_.join();
  EXPECT_EQ(reply, kAck);
  std::array<uint8_t, 128> header{};
  std::vector<uint8_t> got(2048);
  uint16_t sender = 0;
  int16_t length = 0;
  ASSERT_EQ(link_receive(header.data(), got.data(), &sender, &length), LINK_OK);
  EXPECT_EQ(sender, 0x63);
  ASSERT_EQ(length, 300);
  EXPECT_EQ(header[127], 127);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  EXPECT_EQ(rs_rxcount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, LinkOnPc, ::testing::Values(kPc98, kIbmFirst, kIbmSecond),
                         family_name);

}  // namespace
}  // namespace link_test
