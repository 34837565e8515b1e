// A run of rsterm -X on a pty slave against a far end on the master that stops within 16
// bytes of an XOFF and goes on at XON, with rsterm's standard output a pipe read at a chosen
// pace, with pauses. Shared by the flow tests and the screen benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct XoffFlowRun {
  const char* rsterm = nullptr;  // the program's path
  const char* machine = "-M0";
  size_t bytes = 1 << 20;
  double peer_rate = 2.5e5;   // the far end's pace, bytes per second
  double reader_rate = 1.6e5;  // the reader's pace, bytes per second
  size_t pauses = 0;          // pauses of the reader in a run, evenly spread
  double pause_s = 0.1;       // each this long
  int pipe_size = 0;          // rsterm's output pipe (F_SETPIPE_SZ); 0: the default
};

struct XoffFlowFigures {
  size_t shown = 0;         // bytes read from rsterm's output in order
  size_t first_wrong = 0;   // where the output first differs from the stream (== bytes: nowhere)
  std::string missing;      // for a failure: what is missing at first_wrong
  size_t sent = 0;
  bool held_at_end = false;
  int xoffs = 0;
  int xons = 0;
  int strays = 0;           // bytes from rsterm that are neither XOFF nor XON
  double seconds = 0;       // from the first byte sent to the last read or the bound
  std::string late_out;     // what rsterm wrote after the run (nothing, in a good run)
  std::string err;
  int status = -1;
  bool timed_out = false;
  std::string setup_error;  // the run could not start
};

// Runs to the end of the stream, or to a bound of twice the reader's time and 20 s more.
XoffFlowFigures run_xoff_flow(const XoffFlowRun& run);

}  // namespace e2e
