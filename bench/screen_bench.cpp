// The screen as a whole process, behind a slow reader and a fast one: rsterm -X on a pty, a
// far end that stops within 16 bytes of an XOFF, and rsterm's output read at 20 kB/s through a
// 4096-byte pipe (every byte in order, at the reader's pace), then a 1 MiB burst shown
// through a default pipe read as fast as it comes.
// Usage: bench_screen [BYTES] (the slow reader's amount; default 2 MiB)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/e2e/xoff_flow.h"

namespace {

bool row(const char* what, const e2e::XoffFlowRun& run) {
  const e2e::XoffFlowFigures f = e2e::run_xoff_flow(run);
  if (!f.setup_error.empty()) {
    std::printf("%-40s could not run: %s\n", what, f.setup_error.c_str());
    return false;
  }
  const bool whole = f.shown == run.bytes && f.first_wrong == run.bytes && f.late_out.empty();
  std::printf("%-40s %8zu of %8zu bytes in order, %7.2f s, %9.0f B/s, %d XOFF%s\n", what,
              f.shown, run.bytes, f.seconds, static_cast<double>(f.shown) / f.seconds, f.xoffs,
              whole ? "" : "  (NOT ALL)");
  return whole && f.status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  e2e::XoffFlowRun slow;
  slow.rsterm = RSTERM_PATH;
  slow.bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : size_t{2} << 20;
  slow.peer_rate = 2.5e5;
  slow.reader_rate = 2e4;
  slow.pipe_size = 4096;
  std::printf("reader's pace %.0f B/s\n", slow.reader_rate);
  bool ok = row("rsterm -X, 4096-byte pipe read at 20 kB/s", slow);

  e2e::XoffFlowRun burst;
  burst.rsterm = RSTERM_PATH;
  burst.bytes = size_t{1} << 20;
  // 2 MB/s: what the line takes today without overrunning the ring above its XOFF mark, so
  // what is measured is whether the screen keeps up.
  burst.peer_rate = 2e6;
  burst.reader_rate = 1e12;
  ok = row("rsterm -X, 1 MiB burst, default pipe", burst) && ok;
  return ok ? 0 : 1;
}
