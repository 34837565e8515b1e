// Two rslink stations as two processes on a null-modem cable: messages cross intact between
// every pair of families, either end may start first, a crossed send settles, a station whose
// peer is killed mid-block gives up within its bound, an end already held is refused and a
// dead one can be taken again. Bounds run out on a machine clock run 20 times faster.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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
constexpr auto kWaitingLimit = 5000ms;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + seed);
  return bytes;
}

// A scratch directory holding the cable file and the messages; removed with the object.
class CableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(mkdir((dir_ + "/in").c_str(), 0700), 0);
  }

  std::string cable() const { return dir_ + "/cable"; }
  e2e::Environment end(char which, bool fast_clock = false) const {
    e2e::Environment env{{"RS232C_LINE", "cable:" + cable() + ":" + which}};
    if (fast_clock) env["RS232C_CLOCK_SCALE"] = "20";
    return env;
  }
  // Starts `rslink ... recv` and waits until its link is on.
  std::unique_ptr<e2e::Child> start_receiver(const std::vector<std::string>& args,
                                             const e2e::Environment& env) {
    auto child = std::make_unique<e2e::Child>(kRslink, args, env);
    EXPECT_TRUE(child->await_err_line("rslink: station", kWaitingLimit)) << "no receiver";
    return child;
  }

  e2e::TempDir temp_;
  std::string dir_ = temp_.path();
};

struct Pair {
  const char* name;
  const char* receiver_machine;
  const char* sender_machine;
  char receiver_end;
  size_t data_size;
  bool empty_file;  // the cable file stands, empty, before the first end comes
};

class CablePairs : public CableTest, public ::testing::WithParamInterface<Pair> {};

TEST_P(CablePairs, MessageArrivesIntactWithItsSenderAndHeader) {
  const Pair& p = GetParam();
  if (p.empty_file) write_all(cable(), "");
  const std::string header = pattern(100, 1);  // padded with zeros to 128
  const std::string data = pattern(p.data_size, 2);
  write_all(dir_ + "/header", header);
  write_all(dir_ + "/data", data);
  const char sender_end = p.receiver_end == 'A' ? 'B' : 'A';
  auto receiver = start_receiver({p.receiver_machine, "--station", "1", "recv", "--count", "1",
                                  "--timeout", "10", "--out", dir_ + "/in"},
                                 end(p.receiver_end));
  // Station 0x0203: the sender byte is its low byte.
  e2e::Outcome sent = e2e::run(kRslink,
                               {p.sender_machine, "--station", "515", "send", "--to", "1",
                                "--header", dir_ + "/header", "--data", dir_ + "/data"},
                               end(sender_end));
  EXPECT_EQ(sent.status, 0) << sent.err;
  e2e::Outcome got = receiver->finish();
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "from 3: " + std::to_string(p.data_size) + " data bytes: " + dir_ +
                         "/in/1.header " + dir_ + "/in/1.data\n");
  EXPECT_EQ(read_all(dir_ + "/in/1.header"), header + std::string(28, '\0'));
  EXPECT_EQ(read_all(dir_ + "/in/1.data"), data);
}

INSTANTIATE_TEST_SUITE_P(
    Families, CablePairs,
    ::testing::Values(Pair{"pc98_to_pc98_2048", "-M0", "-M0", 'A', 2048, false},
                      Pair{"ibm_to_ibm_2048", "-M1", "-M1", 'A', 2048, false},
                      Pair{"ibm_to_pc98_2048", "-M0", "-M1", 'A', 2048, false},
                      Pair{"pc98_to_ibm_2048", "-M1", "-M0", 'A', 2048, false},
                      Pair{"pc98_to_ibm_empty", "-M1", "-M0", 'A', 0, false},
                      Pair{"ibm_to_pc98_empty", "-M0", "-M1", 'A', 0, false},
                      Pair{"end_b_first", "-M0", "-M1", 'B', 2048, false},
                      Pair{"over_an_empty_file", "-M1", "-M0", 'B', 2048, true}),
    [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

// Each station sends to the other at once: both requests cross and both are refused, or one
// exchange runs first and the other is refused or follows it, or one sends before the other's
// end is there; nothing ends failed.
TEST_F(CableTest, CrossedSendsEndRefusedOrCleanlySent) {
  for (int round = 0; round < 5; ++round) {
    e2e::Child one(kRslink, {"-M0", "--station", "1", "send", "--to", "2", "--text", "from 1"},
                   end('A', true));
    e2e::Child two(kRslink, {"-M1", "--station", "2", "send", "--to", "1", "--text", "from 2"},
                   end('B', true));
    for (e2e::Outcome outcome : {one.finish(), two.finish()}) {
      if (outcome.status == 0) {
        EXPECT_NE(outcome.err.find("rslink: sent 6 data bytes"), std::string::npos) << outcome.err;
      } else {
        // Refused, or sent while the other end was not there yet.
        EXPECT_TRUE(outcome.err.find("(send state 6)") != std::string::npos ||
                    outcome.err.find("no answer from station") != std::string::npos)
            << outcome.err;
      }
    }
  }
}

// How much of a station's trace shows a block under way in line mode: the data line's few
// events come first, and a whole 2048-byte block traces some 40 000 modem-line changes.
constexpr off_t kUnderWay = 32 * 1024;

// Waits, within a bound, until the station tracing to `trace` is under way in a block.
bool await_under_way(const std::string& trace) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  struct stat st{};
  while (std::chrono::steady_clock::now() < limit) {
    if (stat(trace.c_str(), &st) == 0 && st.st_size >= kUnderWay) return true;
    usleep(200);
  }
  return false;
}

// The receiver writes a trace, one event a write, so the test sees the block under way and
// kills it there; the sender must give up with 888 within its bound.
TEST_F(CableTest, AStationWhosePeerIsKilledMidBlockGivesUpWithinItsBound) {
  const std::string trace = dir_ + "/trace";
  e2e::Environment traced = end('A');
  traced["RS232C_TRACE"] = trace;
  auto receiver = start_receiver({"--station", "1", "recv", "--timeout", "60"}, traced);
  write_all(dir_ + "/data", pattern(2048, 3));
  e2e::Child sender(kRslink, {"-M1", "--station", "2", "send", "--to", "1", "--data",
                              dir_ + "/data"},
                    end('B', true));
  // Line mode changes the modem lines some twenty times a byte: under way, and far from its
  // end even when the test is slow to look.
  ASSERT_TRUE(await_under_way(trace)) << "the block never got under way";
  receiver->signal(SIGKILL);
  receiver->finish();
  const auto killed = std::chrono::steady_clock::now();
  e2e::Outcome outcome = sender.finish();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("(send state 888)"), std::string::npos) << outcome.err;
  // Its bound is 3 to 4 seconds of machine time, a fifth of a second here.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
}

// The sender is killed mid-block this time: the receiver goes back to waiting once its bound
// runs out, and takes the next message from a new process on the dead sender's end.
TEST_F(CableTest, AStationWhoseSenderIsKilledMidBlockTakesTheNextMessage) {
  const std::string trace = dir_ + "/trace";
  auto receiver = start_receiver({"-M1", "--station", "1", "recv", "--timeout", "100"},
                                 end('A', true));
  write_all(dir_ + "/data", pattern(2048, 4));
  e2e::Environment traced = end('B');
  traced["RS232C_TRACE"] = trace;
  e2e::Child sender(kRslink, {"--station", "2", "send", "--to", "1", "--data", dir_ + "/data"},
                    traced);
  ASSERT_TRUE(await_under_way(trace)) << "the block never got under way";
  sender.signal(SIGKILL);
  sender.finish();
  // A request that comes while the receiver still waits out its bound is lost or refused, as
  // on any line; the new station asks again, as a user would.
  e2e::Outcome next;
  for (int tries = 0; tries < 10 && next.status != 0; ++tries) {
    next = e2e::run(kRslink, {"--station", "2", "send", "--to", "1", "--text", "again"},
                    end('B', true));
  }
  EXPECT_EQ(next.status, 0) << next.err;
  e2e::Outcome got = receiver->finish();
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "from 2: 5 data bytes\n");
}

TEST_F(CableTest, AnEndAlreadyHeldIsRefusedAndADeadOneIsTakenAgain) {
  auto holder = start_receiver({"--station", "1", "recv", "--timeout", "60"}, end('A'));
  e2e::Outcome refused = e2e::run(kRslink, {"--station", "3", "state"}, end('A'));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("line 'cable:" + cable() + ":A': end A is held by another process"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(e2e::run(kRslink, {"--station", "3", "state"}, end('B')).status, 0)
      << "the other end is free";
  holder->signal(SIGKILL);
  holder->finish();
  e2e::Outcome retaken = e2e::run(kRslink, {"--station", "3", "state"}, end('A'));
  EXPECT_EQ(retaken.status, 0) << retaken.err;
  EXPECT_EQ(retaken.out, "send state 0 (done), receive state 3 (empty)\n");
}

}  // namespace
}  // namespace link_test
