// A line: what a serial controller's wire is plugged into. The controller hands it the bytes
// it transmits, the frame format it was programmed with, its modem outputs and break; the
// line hands the machine the bytes and modem inputs that arrive from the far end, through the
// machine's line inbox (inbox.h), the only object of the machine a line ever touches.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace line {

class LineInbox;

enum class Parity : uint8_t { kNone, kOdd, kEven };

// The frame as the controller was programmed: baud rate, 5..8 data bits, parity, and stop
// bits counted in halves (2 = 1, 3 = 1.5, 4 = 2).
struct Format {
  uint32_t baud = 9600;
  uint8_t data_bits = 8;
  Parity parity = Parity::kNone;
  uint8_t stop_halves = 2;
  friend bool operator==(const Format&, const Format&) = default;
};

struct ModemOutputs {
  bool rts = false;
  bool dtr = false;
  friend bool operator==(const ModemOutputs&, const ModemOutputs&) = default;
};

struct ModemInputs {
  bool cts = false;
  bool dsr = false;
  bool cd = false;
  bool ri = false;
  friend bool operator==(const ModemInputs&, const ModemInputs&) = default;
};

// Receive errors a byte can carry from the wire (bit set).
enum RxError : uint8_t {
  kRxParity = 0x01,
  kRxFraming = 0x02,
  kRxOverrun = 0x04,
};

// What a setter did: applied, not something this line has (a socket has no speed), or tried
// and refused by the host. The machine carries on either way; the trace shows refusals.
enum class SetResult : uint8_t { kOk, kUnsupported, kFailed };

// Who delivers into the inbox. Exactly one thread does, for the whole attachment:
//   kOwnThread  a thread of the line (a host reader, the built-in unit, a test's far end);
//   kCpuThread  nobody but the CPU thread: the line delivers inside send() or setters (the
//               loopback plug) or when the machine calls poll() at the start of every
//               platform call (a line over shared memory); it gives the idle a wake word.
enum class Delivery : uint8_t { kOwnThread, kCpuThread };

// A word the parked CPU also waits on: it sleeps only while `*word == seen`, and whoever
// changes the word wakes it (FUTEX_WAKE, a shared one when `shared`: another process may).
struct WakeWord {
  const std::atomic<uint32_t>* word = nullptr;
  uint32_t seen = 0;
  bool shared = false;
};

// A host descriptor the parked CPU also waits on (in ppoll), for `events` (POLLIN, POLLOUT);
// fd -1: none. The wait adds what it saw ready to `*seen` (when given), so the line knows
// without asking the kernel again.
struct WakeFd {
  int fd = -1;
  short events = 0;
  std::atomic<short>* seen = nullptr;
};

// What a kCpuThread line's poll() waits for, so that a platform call can leave the call out:
// while `(*word & mask) == 0` the poll has nothing to do but to count, and the machine then
// calls it only once in kShutGatePollPeriod of its calls (none: `word` nullptr, a call each).
struct PollGate {
  const std::atomic<short>* word = nullptr;
  short mask = 0;
};
constexpr unsigned kShutGatePollPeriod = 64;

class Line {
 public:
  virtual ~Line() = default;

  // Connects the machine's inbox, or with nullptr disconnects it. Attaching writes the
  // modem inputs as they stand into the inbox before any later change can reach it, so none
  // is lost between the two. Detaching returns only once a delivery in flight is done: the
  // inbox is never touched afterwards. The inbox must outlive the attachment.
  virtual void attach(LineInbox* inbox) = 0;

  // One byte out on the wire, already masked to the data bits. false: the line cannot take
  // it now (the host is full); the controller keeps its transmitter busy and offers it again
  // later, and the line calls LineInbox::wake() once it can take one. A line may gather the
  // bytes it takes and put them on the wire together at flush(), and always does before a
  // format, modem-line or break change, so the wire sees everything in the order given.
  virtual bool send(uint8_t byte) = 0;
  // Puts the gathered bytes on the wire, as far as the host takes them now; true when none
  // is left gathered (the rest go at a later flush() or send(), and the line calls
  // LineInbox::wake() once the host has room). The machine calls it whenever the program
  // plainly polls and at least every few milliseconds of machine time while it runs; a line
  // that wraps another passes it on.
  virtual bool flush() { return true; }
  virtual SetResult set_format(const Format& format) = 0;
  virtual SetResult set_modem_outputs(ModemOutputs outputs) = 0;
  virtual SetResult set_break(bool on) = 0;

  // The modem inputs as they stand now (inputs a device lacks read as on).
  virtual ModemInputs modem_inputs() const = 0;

  // After a loss: opens the wire again as it was first opened, attached to the same inbox,
  // with the format, modem outputs and break last given (CPU thread). false, with `error`,
  // when it cannot be had now or the line cannot be opened again; a wrapper passes it on.
  virtual bool reopen(std::string* error) {
    if (error != nullptr) *error = "the line cannot be opened again";
    return false;
  }

  // A short description for messages and traces ("loop", "/dev/pts/3", "tcp:localhost:9000").
  virtual std::string name() const = 0;

  virtual Delivery delivery() const { return Delivery::kOwnThread; }
  // kCpuThread lines: moves what has arrived into the attached inbox. Called on the CPU
  // thread at the start of every platform call; must be cheap (memory reads).
  virtual void poll() {}
  // kCpuThread lines that need poll() only once the inbox is empty (they read into an empty
  // inbox and keep what did not fit): the machine leaves the call out while bytes wait.
  virtual bool polls_only_into_empty_inbox() const { return false; }
  // kCpuThread lines whose poll() mostly finds nothing said: the word that says when it will
  // not. Asked when the line is attached and again after reopen(); a line that wraps another
  // passes it on.
  virtual PollGate poll_gate() const { return {}; }
  // kCpuThread lines that hear from elsewhere: the word the idle waits on besides its own.
  // Taken before the machine looks for input, so a change after it ends the wait.
  virtual WakeWord wake_word() const { return {}; }
  // kCpuThread lines over a host descriptor: the descriptor the idle waits on besides its own
  // signal, for what the line wants of it now. Taken before the machine looks for input.
  virtual WakeFd wake_fd() { return {}; }
};

// "line 'SETTING': REASON", the form of every failure of a line: one that cannot be opened,
// one lost for good.
std::string line_error(std::string_view setting, std::string_view reason);

}  // namespace line
