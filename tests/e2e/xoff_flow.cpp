// The XON/XOFF run as processes: the far end on the pty master sends in chunks of 16 bytes at
// its pace, each once the line has read the one before, and looks for XOFF before each; the
// reader takes rsterm's output at its own pace, with pauses, checking every byte.
#include "tests/e2e/xoff_flow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "serial/ascii.h"
#include "tests/e2e/process.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t kXon = ASCII_XON;
constexpr uint8_t kXoff = ASCII_XOFF;
// The far end sends at most this many bytes after it has seen an XOFF, as a UART with a
// 16-byte FIFO does.
constexpr size_t kChunk = 16;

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

}  // namespace

XoffFlowFigures run_xoff_flow(const XoffFlowRun& run) {
  XoffFlowFigures f;
  const size_t total = run.bytes;
  f.first_wrong = total;
  const std::vector<uint8_t> stream = make_stream(total);
  PtyMaster master(true);
  if (master.fd() < 0) return f.setup_error = "no pty", f;
  Child rsterm(run.rsterm, {"-X", run.machine, "-B9600", master.slave_path()}, {},
               Input::kHeldOpen);
  if (!rsterm.await_err_line("rsterm: connected to ", kChildLimit)) {
    return f.setup_error = "rsterm did not come up", f;
  }
  if (run.pipe_size > 0 && fcntl(rsterm.out_fd(), F_SETPIPE_SZ, run.pipe_size) < run.pipe_size) {
    return f.setup_error = "the pipe size was refused", f;
  }
  if (fcntl(rsterm.out_fd(), F_SETFL, O_NONBLOCK) != 0) return f.setup_error = "fcntl", f;
  // The far end's own view of the slave: how much of what it sent the line has not read yet.
  const OwnedFd slave(open(master.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.fd < 0) return f.setup_error = "cannot open the slave", f;

  size_t& sent = f.sent;
  size_t& shown = f.shown;
  size_t& first_wrong = f.first_wrong;
  std::vector<uint8_t> after_wrong;  // what came from the first wrong byte on
  bool& held = f.held_at_end;
  int& xoffs = f.xoffs;
  int& xons = f.xons;
  int& strays = f.strays;
  const Clock::time_point start = Clock::now();
  // Bounded: at the reader's pace the run takes total / run.reader_rate; twice that, and twenty
  // seconds more, before the run is given up with the figures so far. The loop spins: the
  // far end's chunks are due every few microseconds.
  const double reader_s = static_cast<double>(total) / run.reader_rate;
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(2.0 * reader_s)) + 20s;
  std::vector<uint8_t> buffer(64 * 1024);
  // The far end's wire: the next chunk is due once the one before has had its time at
  // run.peer_rate, and once the line has taken it from the pty; a hold does not save up time.
  Clock::time_point peer_due = start;
  const size_t pause_every = run.pauses > 0 ? total / run.pauses : total + 1;
  size_t next_pause = pause_every;
  const auto pause = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(run.pause_s));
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
                       std::chrono::duration<double>(static_cast<double>(n) / run.peer_rate));
      }
    }

    // The slow reader: no more than its pace allows since the start, and at every
    // eighth of the run a pause, as a pager's reader makes: rsterm's output then stays full
    // for a while, with the far end still sending.
    if (shown >= next_pause) {
      next_pause += pause_every;
      paused_until = now + pause;
    }
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const size_t allowed = std::min(total, static_cast<size_t>(elapsed * run.reader_rate));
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
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rsterm.close_input();
  Outcome o = rsterm.finish();
  if (first_wrong < total) f.missing = missing_run(stream, first_wrong, after_wrong, o.out);
  f.late_out = o.out;
  f.err = o.err;
  f.status = o.status;
  f.timed_out = o.timed_out;
  return f;
}


}  // namespace e2e
