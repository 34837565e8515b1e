// XON/XOFF under load as processes (xoff_flow.h): rsterm -X on a pty slave, a far end that
// stops within 16 bytes of an XOFF and goes on at XON, and rsterm's standard output a pipe
// the test drains slower than the far end sends, with pauses, or a small pipe read at its own
// pace. Every byte must come through in order, through many holds. RS232C_FLOW_BYTES sets the
// amount per family of the first (default 1 MiB; RS232C_FLOW_BYTES=10000000 for the longer
// run).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <string>

#include "tests/e2e/xoff_flow.h"

namespace e2e {
namespace {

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
constexpr double kPauseSeconds = 0.1;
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

void expect_every_byte_in_order(const XoffFlowRun& run, const char* name) {
  const XoffFlowFigures f = run_xoff_flow(run);
  ASSERT_TRUE(f.setup_error.empty()) << f.setup_error;
  ::testing::Test::RecordProperty("bytes", std::to_string(run.bytes));
  ::testing::Test::RecordProperty("holds", std::to_string(f.xoffs));
  std::printf("%s: %zu bytes in %.2f s, %d XOFF, %d XON\n", name, f.shown, f.seconds, f.xoffs,
              f.xons);
  EXPECT_EQ(f.first_wrong, run.bytes) << "the byte at " << f.first_wrong
                                      << " is lost or out of order; " << f.missing;
  EXPECT_EQ(f.shown, run.bytes) << "sent " << f.sent << ", held " << f.held_at_end
                                << "; rsterm: " << f.err;
  EXPECT_EQ(f.late_out.size(), 0u) << "more came than was sent, or after a wrong byte";
  EXPECT_EQ(f.xons, f.xoffs) << "every hold released";
  EXPECT_EQ(f.strays, 0);
  EXPECT_FALSE(f.timed_out);
  EXPECT_EQ(f.status, 0) << f.err;
}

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
  XoffFlowRun run;
  run.rsterm = RSTERM_PATH;
  run.machine = GetParam().machine;
  run.bytes = flow_bytes();
  run.peer_rate = kPeerRate;
  run.reader_rate = kReaderRate;
  run.pauses = kPauses;
  run.pause_s = kPauseSeconds;
  expect_every_byte_in_order(run, GetParam().name);
}

// Behind a 4096-byte pipe read at its own pace: the screen keeps up with the reader, not with
// the reader's wake-ups (a poll per byte, which on a pipe whose buffers are all in use reports
// it full although the last one has room, crawled at about 100 bytes a second).
TEST_P(FlowUnderLoad, BehindASmallPipeEveryByteArrivesAtTheReadersPace) {
#ifdef RS_THREAD_SANITIZED
  GTEST_SKIP() << "timing-bound under ThreadSanitizer";
#endif
  XoffFlowRun run;
  run.rsterm = RSTERM_PATH;
  run.machine = GetParam().machine;
  // Well over what the display, the pipe and the ring hold, so the far end is held too.
  run.bytes = size_t{160} << 10;
  run.peer_rate = kPeerRate;
  run.reader_rate = 4.8e4 / kSlowdown;
  run.pipe_size = 4096;
  expect_every_byte_in_order(run, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Families, FlowUnderLoad,
                         ::testing::Values(Family{"pc98", "-M0"}, Family{"ibm", "-M1"}),
                         [](const ::testing::TestParamInfo<Family>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
