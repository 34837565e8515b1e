// Parking the CPU thread while the program polls: a wake handed over before or during the
// park ends it at once. The bound here is long on purpose: only a lost wake could reach it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/pc/parker.h"

namespace pc_test {
namespace {

constexpr uint64_t kBoundOnlyALostWakeReaches = 30u * 1000u * 1000u;

TEST(ParkerTest, WakeBeforeTheParkEndsItAtOnce) {
  pc::Parker parker;
  const uint32_t ticket = parker.ticket();
  parker.unpark();
  const auto start = std::chrono::steady_clock::now();
  parker.park(ticket, kBoundOnlyALostWakeReaches);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ParkerTest, WakeFromAnotherThreadEndsThePark) {
  pc::Parker parker;
  for (int round = 0; round < 200; ++round) {
    const uint32_t ticket = parker.ticket();
    std::thread wire([&parker] { parker.unpark(); });
    parker.park(ticket, kBoundOnlyALostWakeReaches);
    wire.join();
  }
}

}  // namespace
}  // namespace pc_test
