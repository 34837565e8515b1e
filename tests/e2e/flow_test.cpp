// XON/XOFF under load as processes: rsterm -X on a pty slave, the test on the master as a far
// end that stops within 16 bytes of an XOFF and goes on at XON, and rsterm's standard output a
// pipe the test drains slower than it sends, with pauses. Every byte must come through in
// order, whether the far end is held by XOFF or by the pty. RS232C_FLOW_BYTES sets the
// amount per family (default 1 MiB; RS232C_FLOW_BYTES=10000000 for the longer run).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
// The far end sends at most this many bytes after it has seen an XOFF, as a UART with a
// 16-byte FIFO does: it writes chunks of this size, each once the line has read the one
// before, and looks for XOFF before each.
constexpr size_t kChunk = 16;
// Sanitized programs take the line's bytes many times slower: the paces are cut to match, as
// a far end faster than the machine takes bytes would only fill the line's inbox.
// The reader there is slower still against the far end, so that what the pipe to it holds
// does not absorb the difference.
// A program that waits for its screen takes no bytes off an unpaced wire, so the far end is
// held by the pty's own buffer as often as by XOFF: the holds are counted, not required.
#ifdef RS_SANITIZED
constexpr double kSlowdown = 4;
constexpr double kReaderShare = 0.4;
#else
constexpr double kSlowdown = 1;
constexpr double kReaderShare = 0.64;
#endif
// The reader's pace, in bytes per second.
constexpr double kReaderRate = 2.5e5 * kReaderShare / kSlowdown;
// The reader's pauses: eight in a run, each this long.
constexpr size_t kPauses = 8;
constexpr auto kPause = 100ms;
// The far end's pace, in bytes per second (about 2.5 Mbaud): faster than the reader, and slow
// enough that what it has sent before it sees an XOFF stays within the quarter of the ring
// above the XOFF mark even when a loaded host keeps the CPU thread from running for several
// milliseconds (unpaced, the pty and the line's inbox lie between the far end and the
// controller).
constexpr double kPeerRate = 2.5e5 / kSlowdown;

size_t flow_bytes() {
  const char* text = std::getenv("RS232C_FLOW_BYTES");
  if (text != nullptr && std::strtoull(text, nullptr, 10) != 0) {
    return std::strtoull(text, nullptr, 10);
  }
#ifdef RS_SANITIZED
  return size_t{256} << 10;  // sanitized programs run many times slower
#else
  return size_t{1} << 20;
#endif
}

// A reproducible pseudo-random stream without the two flow-control bytes, which the receive
// interrupt takes out of the data.
std::vector<uint8_t> make_stream(size_t size) {
  std::vector<uint8_t> stream(size);
  uint32_t state = 2463534242u;
  for (uint8_t& byte : stream) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state >> 24);
    if (byte == kXon || byte == kXoff) byte ^= 0x80;
  }
  return stream;
}

// For a failure: how many bytes are missing at `at`, found by where what came next stands in
// the stream (a ring that overran drops a run).
std::string missing_run(const std::vector<uint8_t>& stream, size_t at, std::vector<uint8_t> next,
                        const std::string& rest) {
  next.insert(next.end(), rest.begin(), rest.end());
  if (next.size() < 16) return "too little came after it to tell";
  const auto found = std::search(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end(),
                                 next.begin(), next.begin() + 16);
  if (found == stream.end()) return "what came next is not in the stream";
  return std::to_string(found - stream.begin() - static_cast<std::ptrdiff_t>(at)) +
         " bytes missing there";
}

struct OwnedFd {
  explicit OwnedFd(int descriptor) : fd(descriptor) {}
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  const int fd;
};

struct Family {
  const char* name;
  const char* machine;
};

class FlowUnderLoad : public ::testing::TestWithParam<Family> {};

TEST_P(FlowUnderLoad, EveryByteArrivesInOrderThroughManyHolds) {
#ifdef RS_THREAD_SANITIZED
  // Under ThreadSanitizer the CPU thread runs so much slower, and so unevenly on a loaded
  // host, that an unpaced far end outruns the room above the XOFF mark; the races of these
  // paths are checked there by the driver's in-process flow test.
  GTEST_SKIP() << "timing-bound under ThreadSanitizer";
#endif
  const size_t total = flow_bytes();
  const std::vector<uint8_t> stream = make_stream(total);
  PtyMaster master(true);
  ASSERT_GE(master.fd(), 0);
  Child rsterm(RSTERM_PATH, {"-X", GetParam().machine, "-B9600", master.slave_path()}, {},
               Input::kHeldOpen);
  ASSERT_TRUE(rsterm.await_err_line("rsterm: connected to ", kChildLimit).has_value())
      << "rsterm did not come up";
  ASSERT_EQ(fcntl(rsterm.out_fd(), F_SETFL, O_NONBLOCK), 0);
  // The test's own view of the slave: how much of what it sent the line has not read yet.
  const OwnedFd slave(open(master.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(slave.fd, 0);

  size_t sent = 0;
  size_t shown = 0;
  size_t first_wrong = total;
  std::vector<uint8_t> after_wrong;  // what came from the first wrong byte on
  bool held = false;
  int xoffs = 0;
  int xons = 0;
  int strays = 0;  // bytes from rsterm that are neither XOFF nor XON
  const Clock::time_point start = Clock::now();
  // Bounded: at the reader's pace the run takes total / kReaderRate; twice that, and twenty
  // seconds more, before the run is given up with the figures so far. The loop spins: the
  // far end's chunks are due every few microseconds.
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(2.0 * static_cast<double>(total) / kReaderRate)) +
      20s;
  std::vector<uint8_t> buffer(64 * 1024);
  // The far end's wire: the next chunk is due once the one before has had its time at
  // kPeerRate, and once the line has taken it from the pty; a hold does not save up time.
  Clock::time_point peer_due = start;
  const size_t pause_every = total / kPauses;
  size_t next_pause = pause_every;
  Clock::time_point paused_until = start;
  while (shown < total && Clock::now() < deadline) {
    // Held, the loop waits for the XON; sending, it spins, as chunks are due microseconds apart.
    pollfd wait_for_xon{master.fd(), POLLIN, 0};
    if (held) poll(&wait_for_xon, 1, 1);
    const Clock::time_point now = Clock::now();
    // What rsterm sends: the flow-control bytes, seen before the next chunk goes out.
    ssize_t n = read(master.fd(), buffer.data(), buffer.size());
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == kXoff && !held) {
        held = true;
        ++xoffs;
      } else if (buffer[i] == kXon && held) {
        held = false;
        ++xons;
      } else if (buffer[i] != kXoff && buffer[i] != kXon) {
        ++strays;
      }
    }
    int queued = 0;
    if (!held && sent < total && now >= peer_due && ioctl(slave.fd, FIONREAD, &queued) == 0 &&
        queued == 0) {
      n = write(master.fd(), stream.data() + sent, std::min(kChunk, total - sent));
      if (n > 0) {
        sent += static_cast<size_t>(n);
        peer_due = std::max(peer_due, now - 1ms) +
                   std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(n) / kPeerRate));
      }
    }

    // The slow reader: no more than its pace allows since the start, and at every
    // eighth of the run a pause, as a pager's reader makes: rsterm's output then stays full
    // for a while, with the far end still sending.
    if (shown >= next_pause) {
      next_pause += pause_every;
      paused_until = now + kPause;
    }
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const size_t allowed = std::min(total, static_cast<size_t>(elapsed * kReaderRate));
    if (allowed > shown && now >= paused_until) {
      n = read(rsterm.out_fd(), buffer.data(), std::min(allowed - shown, buffer.size()));
      if (n == 0) break;  // rsterm ended
      for (ssize_t i = 0; i < n && first_wrong == total; ++i) {
        if (shown + i >= total || buffer[i] != stream[shown + i]) {
          first_wrong = shown + i;
          after_wrong.assign(buffer.begin() + i, buffer.begin() + n);
        }
      }
      if (n > 0) shown += static_cast<size_t>(n);
      if (first_wrong < total) break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rsterm.close_input();
  Outcome o = rsterm.finish();

  RecordProperty("bytes", std::to_string(total));
  RecordProperty("holds", std::to_string(xoffs));
  std::printf("%s: %zu bytes in %.2f s, %d XOFF, %d XON\n", GetParam().name, shown, seconds,
              xoffs, xons);
  EXPECT_EQ(first_wrong, total) << "the byte at " << first_wrong << " is lost or out of order; "
                                << missing_run(stream, first_wrong, after_wrong, o.out);
  EXPECT_EQ(shown, total) << "sent " << sent << ", held " << held << "; rsterm: " << o.err;
  EXPECT_EQ(o.out.size(), 0u) << "more came than was sent, or after a wrong byte";
  EXPECT_EQ(xons, xoffs) << "every hold released";
  EXPECT_EQ(strays, 0);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.status, 0) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Families, FlowUnderLoad,
                         ::testing::Values(Family{"pc98", "-M0"}, Family{"ibm", "-M1"}),
                         [](const ::testing::TestParamInfo<Family>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
