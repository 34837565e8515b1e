// File transfers between two rsxfer processes over a pty pair whose ends carry line
// conditions: damage after the SOH is refused and sent again, a damaged or lost ACK ends both
// ends with a time-out, a lost ACK of the EOT leaves the file, seeded random damage both ways
// is classified run by run, a lost SOH in front of a block numbered like EOT costs a repeat,
// and a cut leaves the far end ending within its bound.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/comm/frames.h"
#include "tests/e2e/files.h"
#include "tests/e2e/process.h"
#include "tests/e2e/peers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kRsxfer = RSXFER_PATH;
constexpr const char* kSocat = "/usr/bin/socat";
constexpr std::chrono::seconds kTransferLimit{120};
// Every wait of these runs: -T1, at most two seconds on the calendar clock.
const std::string kTimeout = "-T1";
// A failing end stops within a few of its time-outs (the handshake, a block, a byte).
constexpr auto kFailureBound = 8s;

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

int count_lines_with(const std::string& text, const std::string& part) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) ++count;
  }
  return count;
}

// One transfer between two rsxfer processes on a pty pair of its own.
class Exchange {
 public:
  explicit Exchange(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir_);
    socat_ = std::make_unique<Child>(
        kSocat,
        std::vector<std::string>{"pty,raw,echo=0,link=" + a(), "pty,raw,echo=0,link=" + b()},
        Environment{});
    const auto deadline = Clock::now() + 5s;
    while (!(fs::exists(a()) && fs::exists(b())) && Clock::now() < deadline) usleep(10 * 1000);
  }
  bool ready() const { return fs::exists(a()) && fs::exists(b()); }

  // Starts the receiver on b (conditions `recv_items`), waits until it listens, then the
  // sender on a (`send_items`); `send_trace`: the sender's trace file.
  void start(const std::string& source, const std::string& send_items,
             const std::string& recv_items, const std::string& send_trace = "") {
    started_ = Clock::now();
    receiver_ = std::make_unique<Child>(
        kRsxfer, std::vector<std::string>{"recv", kTimeout, target()},
        Environment{{"RS232C_LINE", recv_items + b()}});
    const std::string prefix = "target.rsxfer-";
    const auto deadline = Clock::now() + 5s;
    bool listening = false;
    while (!listening && Clock::now() < deadline) {
      for (const auto& entry : fs::directory_iterator(dir_)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) listening = true;
      }
      if (!listening) usleep(5 * 1000);
    }
    Environment env{{"RS232C_LINE", send_items + a()}};
    if (!send_trace.empty()) env["RS232C_TRACE"] = send_trace;
    sender_ =
        std::make_unique<Child>(kRsxfer, std::vector<std::string>{"send", kTimeout, source}, env);
  }

  Outcome finish_sender() {
    Outcome o = sender_->finish(kTransferLimit);
    sender_time_ = Clock::now() - started_;
    return o;
  }
  Outcome finish_receiver() {
    Outcome o = receiver_->finish(kTransferLimit);
    receiver_time_ = Clock::now() - started_;
    return o;
  }
  Child& sender() { return *sender_; }

  std::string target() const { return dir_ + "/target"; }
  bool target_stands() const { return fs::exists(target()); }
  // Nothing but the target, if it stands: no temporary file left behind.
  bool no_leftovers() const {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename();
      if (name.rfind("target.rsxfer-", 0) == 0) return false;
    }
    return true;
  }
  Clock::duration sender_time_{};
  Clock::duration receiver_time_{};

 private:
  std::string a() const { return dir_ + "/a"; }
  std::string b() const { return dir_ + "/b"; }

  std::string dir_;
  Clock::time_point started_;
  std::unique_ptr<Child> socat_;
  std::unique_ptr<Child> receiver_;
  std::unique_ptr<Child> sender_;
};

class LineConditions : public testing::Test {
 protected:
  void SetUp() override {
    RS_REQUIRE_PEER(peers::have_program(kSocat), "socat");
    ASSERT_FALSE(dir_.empty());
  }
  std::string source(size_t size, unsigned seed) {
    const std::string path = dir_ + "/source-" + std::to_string(seed);
    std::ofstream(path, std::ios::binary) << random_bytes(size, seed);
    return path;
  }
  e2e::TempDir temp_;
  std::string dir_ = temp_.path();
};

// A few MiB, or 256 KiB where sanitizers slow every byte down.
#ifdef RS_SANITIZED
constexpr size_t kDamagedFile = 256u << 10;
#else
constexpr size_t kDamagedFile = 2u << 20;
#endif

TEST_F(LineConditions, DamageAfterTheSohIsRefusedAndSentAgainAndTheFileArrivesIntact) {
  const std::string file = source(kDamagedFile, 11);
  const std::string trace = dir_ + "/send.trace";
  Exchange x(dir_ + "/x");
  ASSERT_TRUE(x.ready());
  x.start(file, "[seed=5,tx:corrupt=5%@01+133]", "", trace);
  const Outcome sender = x.finish_sender();
  const Outcome receiver = x.finish_receiver();
  EXPECT_EQ(sender.status, 0) << sender.err;
  EXPECT_EQ(receiver.status, 0) << receiver.err;
  EXPECT_TRUE(read_file(x.target()) == read_file(file)) << "the file arrived changed";
  const std::string log = read_file(trace);
  const int damaged = count_lines_with(log, "TX fault: corrupt");
  const int refused = count_lines_with(log, "RX 15");
  const int frames = static_cast<int>(kDamagedFile / 128 + 1);
  std::cout << "damaged frames " << damaged << " of " << frames << ", refused " << refused
            << ", bytes checked " << kDamagedFile << "\n";
  EXPECT_EQ(refused, damaged) << "every damaged frame refused, no other";
  EXPECT_GT(damaged, frames * 3 / 100);
  EXPECT_LT(damaged, frames * 7 / 100);
}

// The receiver loses the SOH of block 4, whose number is EOT, by a drop windowed on the byte
// before it (block 3's checksum, a value found nowhere else on the line): block 4 is refused
// and sent again, never taken for the end of a 400-byte file.
TEST_F(LineConditions, ALostSohInFrontOfBlockFourCostsARepeatNotTheFileTail) {
  std::mt19937 generator(21);
  std::string bytes(16 + 5 * 128 + 40, '\0');
  for (char& c : bytes) c = static_cast<char>('A' + generator() % 26);
  constexpr uint8_t kMarker = 0xC3;
  const size_t block3 = 16 + 2 * 128;
  for (int c = 0; c < 256; ++c) {
    if (c == kMarker) continue;
    bytes[block3 + 127] = static_cast<char>(c);
    if (static_cast<uint8_t>(commtest::frame(3, bytes.substr(block3, 128))[133]) == kMarker) break;
  }
  std::string wire(1, commtest::kEnq);
  wire += commtest::frame(0, bytes.substr(0, 16));
  for (uint8_t n = 1; n <= 6; ++n) {
    wire += commtest::frame(n, bytes.substr(16 + 128 * (n - 1), 128));
  }
  ASSERT_EQ(std::count(wire.begin(), wire.end(), static_cast<char>(kMarker)), 1);
  ASSERT_EQ(static_cast<uint8_t>(wire[1 + 4 * 134 - 1]), kMarker);

  const std::string file = dir_ + "/marked";
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string trace = dir_ + "/send.trace";
  Exchange x(dir_ + "/x");
  ASSERT_TRUE(x.ready());
  x.start(file, "", "[rx:drop=100%@C3+1]", trace);
  const Outcome sender = x.finish_sender();
  const Outcome receiver = x.finish_receiver();
  EXPECT_EQ(sender.status, 0) << sender.err;
  EXPECT_EQ(receiver.status, 0) << receiver.err;
  EXPECT_TRUE(read_file(x.target()) == bytes) << "received " << read_file(x.target()).size()
                                              << " bytes of " << bytes.size();
  EXPECT_EQ(count_lines_with(read_file(trace), "RX 15"), 1) << "block 4 refused once";
}

struct AckCase {
  const char* name;
  const char* recv_items;  // on the receiver's line: its ACK of block 0 hit
};

class AckFault : public LineConditions, public testing::WithParamInterface<AckCase> {};

TEST_P(AckFault, ADamagedOrLostBlockAckEndsBothEndsWithATimeoutAndNoFile) {
  const std::string file = source(4096, 12);
  Exchange x(dir_ + "/x");
  ASSERT_TRUE(x.ready());
  x.start(file, "", GetParam().recv_items);
  const Outcome sender = x.finish_sender();
  const Outcome receiver = x.finish_receiver();
  EXPECT_EQ(sender.status, 1);
  EXPECT_NE(sender.err.find("time-out"), std::string::npos) << sender.err;
  EXPECT_EQ(receiver.status, 1);
  EXPECT_NE(receiver.err.find("time-out"), std::string::npos) << receiver.err;
  EXPECT_FALSE(x.target_stands());
  EXPECT_TRUE(x.no_leftovers());
  EXPECT_LT(x.sender_time_, kFailureBound);
  EXPECT_LT(x.receiver_time_, kFailureBound);
}

// The marker 06 is the ACK of the opening; the byte after it is the ACK of block 0.
INSTANTIATE_TEST_SUITE_P(Acks, AckFault,
                         testing::Values(AckCase{"damaged", "[tx:corrupt=100%@06+1]"},
                                         AckCase{"lost", "[tx:drop=100%@06+1]"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineConditions, ALostAckOfTheEotLeavesTheFileAndTheSenderTimesOut) {
  // 4096 bytes are 33 blocks: the receiver's 34th byte is the ACK of the last block, and
  // the 35th, the ACK of the EOT, waits behind a stall of three seconds in the holding
  // register when the receiver ends, and is lost with it.
  const std::string file = source(4096, 13);
  Exchange x(dir_ + "/x");
  ASSERT_TRUE(x.ready());
  x.start(file, "", "[tx:stall=3000@34]");
  const Outcome sender = x.finish_sender();
  const Outcome receiver = x.finish_receiver();
  EXPECT_EQ(receiver.status, 0) << receiver.err;
  EXPECT_TRUE(read_file(x.target()) == read_file(file));
  EXPECT_EQ(sender.status, 1);
  EXPECT_NE(sender.err.find("time-out"), std::string::npos) << sender.err;
  EXPECT_LT(x.sender_time_, kFailureBound);
}

// Seeded damage of 1 % of the bytes both ways, on the sender's line; each run is one of four.
TEST_F(LineConditions, RandomDamageBothWaysEndsEveryRunWithinItsBoundsAndIsClassified) {
  constexpr int kRuns = 48;
  constexpr int kAtOnce = 8;
  int intact = 0;
  int reported = 0;
  int wrong_file = 0;
  int short_file = 0;
  int sender_failed = 0;
  long bytes_checked = 0;
  int faults = 0;
  for (int first = 0; first < kRuns; first += kAtOnce) {
    struct Run {
      std::unique_ptr<Exchange> x;
      std::string file;
    };
    std::vector<Run> runs;
    for (int i = first; i < first + kAtOnce; ++i) {
      const size_t size = 512 + 256 * static_cast<size_t>(i % 6);
      Run run{std::make_unique<Exchange>(dir_ + "/run" + std::to_string(i)),
              source(size, static_cast<unsigned>(100 + i))};
      ASSERT_TRUE(run.x->ready());
      run.x->start(run.file, "[seed=" + std::to_string(1000 + i) + ",corrupt=1%]", "",
                   dir_ + "/trace" + std::to_string(i));
      runs.push_back(std::move(run));
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
      Run& run = runs[k];
      const Outcome sender = run.x->finish_sender();
      const Outcome receiver = run.x->finish_receiver();
      faults += count_lines_with(read_file(dir_ + "/trace" + std::to_string(first + k)),
                                 "fault: corrupt");
      EXPECT_FALSE(sender.timed_out || receiver.timed_out);
      EXPECT_LT(run.x->sender_time_, 60s);
      EXPECT_TRUE(run.x->no_leftovers());
      if (receiver.status != 0) {
        EXPECT_FALSE(run.x->target_stands()) << "a failed receive left a file";
        ++reported;
        continue;
      }
      const bool same = read_file(run.x->target()) == read_file(run.file);
      bytes_checked += static_cast<long>(fs::file_size(run.file));
      if (!same) {
        ++wrong_file;
        if (fs::file_size(run.x->target()) < fs::file_size(run.file)) ++short_file;
      } else if (sender.status != 0) {
        ++sender_failed;
      } else {
        ++intact;
      }
    }
  }
  std::cout << "runs " << kRuns << ": intact " << intact << ", reported failure with no file "
            << reported << ", receiver success with a wrong file " << wrong_file << " ("
            << short_file << " short)"
            << ", receiver success while the sender failed " << sender_failed
            << "; faults " << faults << ", bytes checked " << bytes_checked << "\n";
  EXPECT_EQ(intact + reported + wrong_file + sender_failed, kRuns);
  EXPECT_EQ(short_file, 0) << "a file reported as received lost its tail";
}

long cpu_ms_of_children() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

TEST_F(LineConditions, ACutLeavesTheFarEndEndingWithinItsBoundAndTheCutEndIdle) {
  const std::string file = source(20000, 14);
  Exchange x(dir_ + "/x");
  ASSERT_TRUE(x.ready());
  x.start(file, "[cut=3000]", "");
  const Outcome receiver = x.finish_receiver();
  EXPECT_EQ(receiver.status, 1);
  EXPECT_NE(receiver.err.find("time-out"), std::string::npos) << receiver.err;
  EXPECT_FALSE(x.target_stands());
  EXPECT_TRUE(x.no_leftovers());
  EXPECT_LT(x.receiver_time_, kFailureBound);
  // The cut end sees CTS off: its flush waits for it, asleep, and is ended here.
  const long before = cpu_ms_of_children();
  x.sender().pump(2000ms);
  x.sender().signal(SIGTERM);
  const Outcome sender = x.finish_sender();
  EXPECT_NE(sender.status, 0);
  EXPECT_LT(cpu_ms_of_children() - before, 500) << "the cut end waited without a busy core";
}

}  // namespace
}  // namespace e2e
