// A host line lost for good, as the emulated PC meets it under the driver: the program gets
// every byte that came before the loss, and only when it then waits on the line again does the
// machine end it with one line naming the line, status 1. A silent line that is not lost is
// waited on for as long as the program likes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/line/inbox.h"
#include "platform/testing/far_end_line.h"
#include "platform/testing/test_pc.h"
#include "serial/serial.h"

namespace {

// The far end: on the CPU thread, puts its bytes into the inbox at once and then, when asked,
// the loss after them, so all of it waits before the program reads a byte.
class ClosingPeer final : public pc::FarEndLine {
 public:
  ClosingPeer() : FarEndLine("closing-peer") {}

  void say_and_close(std::string_view bytes, bool close) {
    for (char c : bytes) inbox_->push(static_cast<uint8_t>(c), 0);
    if (close) inbox_->report_lost("connection closed by the peer");
  }
};

struct Port {
  const char* name;
  int16_t machine;
  int16_t port_index;
};

class LostLineTest : public ::testing::TestWithParam<Port> {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto peer = std::make_unique<ClosingPeer>();
    peer_ = peer.get();
    pc_ = std::make_unique<pc::TestPc>(std::move(peer));
    ASSERT_EQ(rs_open(GetParam().machine, 7, 3, 0, 1, 1, GetParam().port_index), 0);
  }
  void TearDown() override {
    rs_close();
    pc_.reset();
  }

  // The program: waits for bytes by polling the count, shows each one on standard error as
  // it takes it, for a bounded number of passes; returns what it took.
  static std::string read_for_a_while() {
    std::string taken;
    for (int pass = 0; pass < 100000; ++pass) {
      if (rs_rxcount() == 0) continue;
      taken.push_back(static_cast<char>(rs_getc()));
      std::fputc(taken.back(), stderr);
    }
    return taken;
  }

  ClosingPeer* peer_ = nullptr;
  std::unique_ptr<pc::TestPc> pc_;
};

TEST_P(LostLineTest, EveryByteBeforeTheLossReachesTheProgramThenItEnds) {
  // More than the receive ring holds would be lost by the driver itself: a reply's worth.
  const std::string reply(200, 'R');
  peer_->say_and_close(reply, true);
  EXPECT_EXIT(
      {
        read_for_a_while();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),
      "^R{200}[^\n]*: line 'closing-peer': connection closed by the peer\n$");
}

TEST_P(LostLineTest, SilentLineThatIsNotLostIsWaitedOn) {
  peer_->say_and_close("OK", false);
  EXPECT_EQ(read_for_a_while(), "OK");
}

INSTANTIATE_TEST_SUITE_P(Families, LostLineTest,
                         ::testing::Values(Port{"pc98", 1, 0}, Port{"ibm_port0", 2, 0},
                                           Port{"j3100_port1", 3, 1}),
                         [](const ::testing::TestParamInfo<Port>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
