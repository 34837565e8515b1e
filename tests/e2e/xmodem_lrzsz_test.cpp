// rsxfer's XMODEM, XMODEM-1K and YMODEM against the real lrzsz over a socat pty pair, in
// every direction (sx, sx -k, sb into rsxfer; rsxfer into rx, rx -c, rb), files of the sizes
// around the block edges and 1 MiB of random bytes, compared byte for byte; and the block
// protocol's sender meeting an XMODEM receiver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "serial/ascii.h"
#include "tests/e2e/files.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kRsxfer = RSXFER_PATH;
constexpr const char* kSocat = "/usr/bin/socat";
constexpr const char* kShell = "/bin/sh";
constexpr char kSub = ASCII_SUB;
constexpr std::chrono::seconds kLimit{120};
constexpr int kPeerAborted = 128 + SIGABRT;  // as the shell reports a peer ended by abort()

// What the received file must be: the bytes sent, or them followed by the SUB fill of the
// last block (shorter than `block`), as XMODEM carries a file.
enum class Expect { kExact, kPadded };

struct Direction {
  const char* name;
  bool rsxfer_sends;
  std::vector<std::string> rsxfer_options;
  const char* peer;  // the lrzsz command, run in the folder, its standard I/O on the line b
  Expect expect;
  size_t block;
};

const Direction kDirections[] = {
    {"sx_to_xmodem", false, {"--protocol", "xmodem"}, "sx source <b >b", Expect::kPadded, 128},
    {"sx_k_to_xmodem_1k", false, {"--protocol", "xmodem-1k"}, "sx -k source <b >b",
     Expect::kPadded, 1024},
    {"sx_to_xmodem_trim", false, {"--protocol", "xmodem", "--trim"}, "sx source <b >b",
     Expect::kExact, 0},
    {"sb_to_ymodem", false, {"--protocol", "ymodem"}, "sb source <b >b", Expect::kExact, 0},
    {"xmodem_to_rx", true, {"--protocol", "xmodem"}, "rx received <b >b", Expect::kPadded, 128},
    {"xmodem_to_rx_c", true, {"--protocol", "xmodem"}, "rx -c received <b >b", Expect::kPadded,
     128},
    {"xmodem_1k_to_rx_c", true, {"--protocol", "xmodem-1k"}, "rx -c received <b >b",
     Expect::kPadded, 1024},
    {"ymodem_to_rb", true, {"--protocol", "ymodem"}, "mkdir in && cd in && rb <../b >../b",
     Expect::kExact, 0},
};

const size_t kSizes[] = {0, 1, 127, 128, 129, 1024, 1025, 1u << 20};

// Random bytes whose last is not SUB, so that --trim gives back exactly what was sent.
std::string random_file(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  if (n > 0 && bytes.back() == kSub) bytes.back() = 'x';
  return bytes;
}

// 1 when `pid` holds the terminal at `path` open: the line is open, and what comes now is
// not dropped by its opening.
bool holds_open(pid_t pid, const std::string& path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return false;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::read_symlink(fd.path(), error) == real) return true;
  }
  return false;
}

class XmodemLrzsz : public testing::TestWithParam<std::tuple<Direction, size_t>> {
 protected:
  void SetUp() override {
    RS_REQUIRE_PEER(peers::have_program(kSocat), "socat");
    RS_REQUIRE_PEER(peers::have_program("/usr/bin/sx") && peers::have_program("/usr/bin/rb"),
                    "lrzsz");
    ASSERT_FALSE(dir_.path().empty());
    socat_ = std::make_unique<Child>(
        kSocat,
        std::vector<std::string>{"pty,raw,echo=0,link=" + dir_ / "a",
                                 "pty,raw,echo=0,link=" + dir_ / "b"},
        Environment{});
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!(fs::exists(dir_ / "a") && fs::exists(dir_ / "b")) &&
           std::chrono::steady_clock::now() < give_up) {
      usleep(10 * 1000);
    }
    ASSERT_TRUE(fs::exists(dir_ / "a") && fs::exists(dir_ / "b")) << "socat made no pty pair";
    // lrzsz ends as soon as it has written its last ACK; were b then closed by all, socat
    // would see the hang-up and could end before it carries that ACK across.
    hold_b_ = open((dir_ / "b").c_str(), O_RDWR | O_NOCTTY);
  }
  void TearDown() override {
    if (hold_b_ >= 0) close(hold_b_);
  }

  TempDir dir_;
  int hold_b_ = -1;
  std::unique_ptr<Child> socat_;
};

TEST_P(XmodemLrzsz, CarriesTheFileByteForByte) {
  const auto& [d, size] = GetParam();
  const std::string data = random_file(size, static_cast<unsigned>(size) + 7);
  write_file(dir_ / "source", data);

  // lrzsz asks again after 10 s when a block or an answer goes missing on a loaded host: the
  // time-out outlasts two of those.
  std::vector<std::string> args{d.rsxfer_sends ? "send" : "recv", "-M1", "-B115200", "-T30",
                                "--line", dir_ / "a"};
  args.insert(args.end(), d.rsxfer_options.begin(), d.rsxfer_options.end());
  args.push_back(d.rsxfer_sends ? dir_ / "source" : dir_ / "received");
  const std::string peer = "cd " + dir_.path() + " && " + d.peer;
  Outcome peer_end;
  Outcome ours;
  // lrzsz's rb can abort at its end on a loaded host (glibc finds a double free in it, after
  // the file is written): that run is the peer's fault, and the transfer is made once more.
  for (int run = 0; run < 2; ++run) {
    std::error_code error;
    fs::remove_all(dir_ / "in", error);
    Child rsxfer(kRsxfer, args, Environment{});
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!holds_open(rsxfer.pid(), dir_ / "a") && std::chrono::steady_clock::now() < give_up) {
      usleep(2 * 1000);
    }
    Child lrzsz(kShell, {"-c", peer}, Environment{});
    peer_end = lrzsz.finish(kLimit);
    ours = rsxfer.finish(kLimit);
    if (peer_end.status != kPeerAborted) break;
  }
  const size_t tail = peer_end.err.size() > 300 ? peer_end.err.size() - 300 : 0;
  EXPECT_EQ(ours.status, 0) << ours.err << "\nthe peer said: " << peer_end.err.substr(tail);
  EXPECT_EQ(peer_end.status, 0) << peer_end.err;

  const std::string got =
      read_file(d.rsxfer_sends && d.expect == Expect::kExact ? dir_ / "in/source"
                                                             : dir_ / "received");
  ASSERT_GE(got.size(), data.size());
  EXPECT_TRUE(got.compare(0, data.size(), data) == 0) << "the data bytes differ";
  if (d.expect == Expect::kExact) {
    EXPECT_EQ(got.size(), data.size());
  } else {
    const std::string fill = got.substr(data.size());
    EXPECT_EQ(fill, std::string(fill.size(), kSub));
    EXPECT_EQ(got.size() % 128, 0u) << got.size();
    EXPECT_LT(fill.size(), d.block) << "more than one block of fill";
  }
}

std::string case_name(const testing::TestParamInfo<std::tuple<Direction, size_t>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EveryDirection, XmodemLrzsz,
                         testing::Combine(testing::ValuesIn(kDirections),
                                          testing::ValuesIn(kSizes)),
                         case_name);

// The block protocol's opening ENQ reaching an XMODEM receiver, which asks for its first block
// with NAK (checksum) or 'C' (CRC): named as such, not as a refusal.
TEST(XmodemHint, BlockSenderToAnXmodemReceiverSaysWhatItMet) {
  RS_REQUIRE_PEER(peers::have_program(kSocat), "socat");
  RS_REQUIRE_PEER(peers::have_program("/usr/bin/rx"), "lrzsz");
  for (const char* rx : {"rx received <b >b", "rx -c received <b >b"}) {
    TempDir dir;
    write_file(dir / "source", random_file(300, 1));
    Child socat(kSocat, {"pty,raw,echo=0,link=" + dir / "a", "pty,raw,echo=0,link=" + dir / "b"},
                Environment{});
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!(fs::exists(dir / "a") && fs::exists(dir / "b")) &&
           std::chrono::steady_clock::now() < give_up) {
      usleep(10 * 1000);
    }
    Child rsxfer(kRsxfer, {"send", "-T15", "--line", dir / "a", dir / "source"}, Environment{});
    while (!holds_open(rsxfer.pid(), dir / "a") && std::chrono::steady_clock::now() < give_up) {
      usleep(2 * 1000);
    }
    Child peer(kShell, {"-c", "cd " + dir.path() + " && exec " + rx}, Environment{});
    const Outcome o = rsxfer.finish(kLimit);
    EXPECT_EQ(o.status, 1) << rx;
    EXPECT_EQ(o.err,
              "rsxfer: send '" + dir / "source" +
                  "': the far end answered NAK: an XMODEM receiver? (try --protocol xmodem)\n")
        << rx;
  }
}

}  // namespace
}  // namespace e2e
