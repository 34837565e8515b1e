// Byte times from the programmed frame, and the pacer's spacing of one direction's bytes.
#include <gtest/gtest.h>

#include <string>

#include "platform/line/pacing.h"

namespace {

using line::Format;
using line::Parity;

struct ByteTimeCase {
  const char* name;
  Format format;
  uint64_t ns;
};

class ByteTime : public ::testing::TestWithParam<ByteTimeCase> {};

TEST_P(ByteTime, CountsStartDataParityAndStopBits) {
  EXPECT_EQ(line::byte_time_ns(GetParam().format), GetParam().ns);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ByteTime,
    ::testing::Values(
        ByteTimeCase{"B9600_8N1", {9600, 8, Parity::kNone, 2}, 1041667},      // 10 bits
        ByteTimeCase{"B1200_7E1", {1200, 7, Parity::kEven, 2}, 8333333},      // 10 bits
        ByteTimeCase{"B19200_8O2", {19200, 8, Parity::kOdd, 4}, 625000},      // 12 bits
        ByteTimeCase{"B300_5N1_5", {300, 5, Parity::kNone, 3}, 25000000},     // 7.5 bits
        ByteTimeCase{"B38400_8N1", {38400, 8, Parity::kNone, 2}, 260417},
        ByteTimeCase{"ZeroBaudAsOne", {0, 8, Parity::kNone, 2}, 10000000000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pacer, BytesFollowEachOtherAndAnIdleWireStartsAtOnce) {
  line::Pacer pacer;
  EXPECT_EQ(pacer.schedule(1000, 100), 1100u);
  EXPECT_EQ(pacer.schedule(1000, 100), 1200u);  // handed over together: one after the other
  EXPECT_EQ(pacer.schedule(1150, 100), 1300u);
  EXPECT_EQ(pacer.schedule(5000, 100), 5100u);  // idle wire: starts when handed over
  EXPECT_EQ(pacer.free_at(), 5100u);
}

TEST(Pacer, HoldKeepsTheWireSilentAndNeverShortens) {
  line::Pacer pacer;
  pacer.schedule(0, 100);
  pacer.hold_until(900);
  pacer.hold_until(500);
  EXPECT_EQ(pacer.schedule(200, 100), 1000u);
  EXPECT_EQ(pacer.schedule(2000, 0), 2000u);  // unpaced: at once unless held
}

}  // namespace
