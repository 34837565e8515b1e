// Two rslink stations as processes on a null-modem cable whose ends invert the data bit of a
// line-mode bit slot now and then (seeded): each message arrives intact or the send ends in
// 888; no damaged message is ever reported as received. Bounds run on a clock 20 times faster.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/files.h"
#include "tests/e2e/process.h"

namespace link_test {
namespace {

using namespace std::chrono_literals;

const std::string kRslink = RSLINK_PATH;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LineBitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
  }
  e2e::TempDir temp_;
  std::string dir_ = temp_.path();
};

// A line-mode bit slot of either station inverted at 0.05 %: a block of a message of 200
// data bytes passes some 2700 slots, so about one block in four meets one.
TEST_F(LineBitTest, MessagesArriveIntactOrEndIn888AndNoDamagedOneIsReceived) {
  constexpr int kRuns = 16;
  constexpr int kAtOnce = 8;
  std::string data(200, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 37 + 5);
  std::ofstream(dir_ + "/data", std::ios::binary) << data;
  int intact = 0;
  int failed_888 = 0;
  int received_and_888 = 0;
  for (int first = 0; first < kRuns; first += kAtOnce) {
    struct Run {
      std::string dir;
      std::unique_ptr<e2e::Child> receiver;
      std::unique_ptr<e2e::Child> sender;
    };
    std::vector<Run> runs;
    for (int i = first; i < first + kAtOnce; ++i) {
      Run run;
      run.dir = dir_ + "/run" + std::to_string(i);
      ASSERT_EQ(mkdir(run.dir.c_str(), 0700), 0);
      const std::string cable = "cable:" + run.dir + "/cable:";
      const auto env = [&](char end, int seed) {
        return e2e::Environment{
            {"RS232C_LINE", "[seed=" + std::to_string(seed) + ",linebit=0.05%]" + cable + end},
            {"RS232C_CLOCK_SCALE", "20"}};
      };
      run.receiver = std::make_unique<e2e::Child>(
          kRslink,
          std::vector<std::string>{"-M1", "--station", "1", "recv", "--count", "1", "--timeout",
                                   "100", "--out", run.dir},
          env('A', 100 + i));
      EXPECT_TRUE(run.receiver->await_err_line("rslink: station", 5000ms)) << "no receiver";
      run.sender = std::make_unique<e2e::Child>(
          kRslink,
          std::vector<std::string>{"--station", "2", "send", "--to", "1", "--data",
                                   dir_ + "/data"},
          env('B', 200 + i));
      runs.push_back(std::move(run));
    }
    for (Run& run : runs) {
      const e2e::Outcome sent = run.sender->finish(60s);
      // The receiver waits for a message that may never come: it is ended once the sender is.
      run.receiver->pump(500ms);
      run.receiver->signal(SIGTERM);
      const e2e::Outcome got = run.receiver->finish(10s);
      ASSERT_FALSE(sent.timed_out) << "the sender ended within its bounds";
      const bool received = got.out.find("from 2: 200 data bytes") != std::string::npos;
      if (received) {
        EXPECT_EQ(read_all(run.dir + "/1.data"), data) << run.dir << ": a damaged message received";
      }
      if (sent.status == 0) {
        EXPECT_TRUE(received) << run.dir << ": sent, but never received\n" << got.err;
        ++intact;
      } else {
        EXPECT_NE(sent.err.find("(send state 888)"), std::string::npos) << sent.err;
        ++failed_888;
        if (received) ++received_and_888;
      }
    }
  }
  std::cout << "messages " << kRuns << ": sent and received intact " << intact << ", ended in 888 "
            << failed_888 << " (of which received intact all the same " << received_and_888
            << ")\n";
  EXPECT_EQ(intact + failed_888, kRuns);
}

}  // namespace
}  // namespace link_test
