// The null-modem cable between two processes on this machine ("cable:PATH:A|B"): a file at
// PATH mapped by both ends, read by the CPU thread at every platform call with no system call,
// and a shared futex word per end that moves on each of its changes, so a parked CPU wakes.
//
// The file: a header (magic, version, ring size), one block per end written only by that end
// (its word, the head of its ring towards the other end, the tail of the other's ring), and one
// byte ring per direction. An end's word carries the session of the process holding it, a
// change count, "present", DTR and RTS, written in one store; it is also the futex word the
// other end's CPU sleeps on, so every change of it (outputs, a byte sent, room made) wakes it.
//
// Each end is held by an open-file-description lock on a byte of its own in PATH (byte 1 for
// A, byte 2 for B); byte 0 is held exclusively while an end sets the file up. These locks go
// with the process, as flock's do, and the other end can test one without taking it. An end
// whose word says present but whose lock is free died: it reads as all outputs off and data
// sent to it is dropped. A cable file truncated under a running end is a lost line, found by
// the size at each liveness check or by the SIGBUS of an access past its end.
//
// Nothing in the file is trusted: a count of the other end's that lies beyond the ring, a
// field out of its range, or one of this end's own fields not as it left them (another
// process wrote over the file) makes the cable damaged, a lost line, as a truncated one is.
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/host/fd.h"
#include "platform/line/inbox.h"
#include "platform/line/modem_wiring.h"
#include "platform/line/lines.h"
#include "platform/line/openers.h"

namespace line {
namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free);

constexpr uint32_t kMagic = 0x52534342;  // "RSCB"
constexpr uint32_t kVersion = 2;
constexpr uint32_t kRingSize = 16384;  // bytes per direction, a power of two

// The word of an end.
constexpr uint32_t kRts = 0x01;
constexpr uint32_t kDtr = 0x02;
constexpr uint32_t kPresent = 0x04;
constexpr uint32_t kOutputBits = kRts | kDtr;
constexpr uint32_t kUnusedWordBits = 0xF8;  // bits 3..7: never set by an end
constexpr uint32_t kChangeUnit = 0x100;  // bits 8..15 count changes that are no output change
constexpr uint32_t kChangeMask = 0xFF00;
constexpr int kSessionShift = 16;
constexpr uint32_t kSessionMask = 0xFFFF;
constexpr uint32_t kNoSession = UINT32_MAX;  // never a session (sessions have 16 bits)

// The lock bytes in PATH.
constexpr off_t kSetupByte = 0;
constexpr off_t kEndByte[2] = {1, 2};

// The liveness of the other end is tested once in this many polls (a system call), and
// whenever the CPU is about to sleep.
constexpr uint32_t kPollsPerLivenessCheck = 4096;
// Polls that find nothing new from the other end before this end gives up its core for a
// moment: a handler spinning for the other end's next handshake step would otherwise hold
// the core that the other end's process may be waiting for, for a whole time slice. With both
// stations on one core a 2048-byte message took 3.4 s after 1024 such polls, 0.25 s after 64;
// on cores of their own the link ran at the same rate either way (a yield with nothing else
// to run is a short system call), and after 8 at half of it.
constexpr uint32_t kQuietPollsBeforeYield = 64;

struct Header {
  uint32_t magic;
  uint32_t version;
  uint32_t ring_size;
};

// What one end writes; the other only reads it (but for `parked`, which the other end clears
// when it wakes this one).
struct alignas(64) EndBlock {
  std::atomic<uint32_t> word;         // session << 16 | changes << 8 | kPresent | kDtr | kRts
  std::atomic<uint32_t> head;         // bytes put into this end's ring, towards the other
  std::atomic<uint32_t> tail;         // bytes taken from the other end's ring
  std::atomic<uint32_t> room_wanted;  // this end waits for room in its ring
  alignas(64) std::atomic<uint32_t> parked;  // this end's CPU is about to sleep
};

struct alignas(64) CableFile {
  Header header;
  EndBlock ends[2];
  uint8_t rings[2][kRingSize];  // rings[e]: from end e to the other
};

bool lock_byte(int fd, off_t byte, short type, bool wait) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0;
}

// Whether an open file description holds a lock on `byte` (never this one's own: a
// description's own locks do not conflict with it).
bool byte_locked(int fd, off_t byte) {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;  // cannot tell: count it alive
  return lock.l_type != F_UNLCK;
}

// The mappings of this process's cable ends, for the SIGBUS handler: an access past the end
// of a truncated file faults, and the handler puts private zero pages in place of that
// mapping and marks it, so the access goes on and the end's next poll reports the line lost.
// A fault anywhere else goes to the action found before.
struct Mapping {
  std::atomic<uintptr_t> begin{0};
  std::atomic<bool> lost{false};
};
constexpr int kMaxMappings = 8;
Mapping mappings[kMaxMappings];
struct sigaction previous_bus_action;
std::once_flag bus_handler_once;

// Async-signal-safe: a system call and atomic stores.
void drop_mapping(Mapping& mapping) {
  mmap(reinterpret_cast<void*>(mapping.begin.load()), sizeof(CableFile), PROT_READ | PROT_WRITE,
       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  mapping.lost.store(true);
}

void on_bus_error(int signo, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Mapping& mapping : mappings) {
    const uintptr_t begin = mapping.begin.load();
    if (begin != 0 && address >= begin && address < begin + sizeof(CableFile)) {
      drop_mapping(mapping);
      return;
    }
  }
  const struct sigaction& previous = previous_bus_action;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    previous.sa_sigaction(signo, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signo);
    return;
  }
  // The default action: a fault comes again on the return and ends the process; a SIGBUS sent
  // by kill is raised again.
  signal(signo, SIG_DFL);
  if (info->si_code <= 0) raise(signo);
}

// The slot of a new mapping, or nullptr when all are taken (that end then has no guard).
Mapping* guard_mapping(CableFile* file) {
  std::call_once(bus_handler_once, [] {
    struct sigaction action{};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_bus_action);
  });
  for (Mapping& mapping : mappings) {
    uintptr_t none = 0;
    if (mapping.begin.compare_exchange_strong(none, reinterpret_cast<uintptr_t>(file))) {
      mapping.lost.store(false);
      return &mapping;
    }
  }
  return nullptr;
}

void futex_wake_shared(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

class CableLine final : public Line {
 public:
  CableLine(host::UniqueFd fd, CableFile* file, int end, std::string name)
      : fd_(std::move(fd)),
        file_(file),
        mapping_(guard_mapping(file)),
        end_(end),
        name_(std::move(name)) {
    EndBlock& self = own();
    word_ = self.word.load();
    session_ = ((word_ >> kSessionShift) + 1) & kSessionMask;
    head_ = self.head.load();
    // Bytes left in the ring towards this end by a process that held it before are stale.
    tail_ = other().head.load(std::memory_order_acquire);
    self.tail.store(tail_, std::memory_order_release);
    self.room_wanted.store(0);
    publish(0);
    check_other();
  }

  ~CableLine() override {
    store_word((session_ << kSessionShift) | ((word_ + kChangeUnit) & kChangeMask));
    munmap(file_, sizeof(CableFile));
    if (mapping_ != nullptr) mapping_->begin.store(0);
  }

  void attach(LineInbox* inbox) override {
    inbox_ = inbox;
    if (inbox_ == nullptr) return;
    inputs_bits_ = pack_modem_inputs(modem_inputs());
    inbox_->set_modem_inputs(unpack_modem_inputs(inputs_bits_));
  }

  bool send(uint8_t byte) override {
    // Nobody on the other end, or a damaged cable: the byte is lost on the wire.
    if (damaged_ || !other_alive()) return true;
    EndBlock& self = own();
    const uint32_t in_ring = head_ - other().tail.load(std::memory_order_acquire);
    if (in_ring > kRingSize) {
      damaged_ = true;
      return true;
    }
    if (in_ring == kRingSize) {
      // Full: ask to be woken when the other end takes bytes, then look once more so a take
      // just before the request is not missed.
      self.room_wanted.store(1, std::memory_order_seq_cst);
      if (head_ - other().tail.load(std::memory_order_seq_cst) == kRingSize) return false;
    }
    if (self.room_wanted.load(std::memory_order_relaxed) != 0) self.room_wanted.store(0);
    file_->rings[end_][head_ % kRingSize] = byte;
    ++head_;
    self.head.store(head_, std::memory_order_release);
    count_change();
    return true;
  }

  // The cable carries whole bytes unpaced: the frame is the two controllers' affair.
  SetResult set_format(const Format&) override { return SetResult::kOk; }

  SetResult set_modem_outputs(ModemOutputs outputs) override {
    publish((outputs.rts ? kRts : 0) | (outputs.dtr ? kDtr : 0));
    return SetResult::kOk;
  }

  SetResult set_break(bool) override { return SetResult::kUnsupported; }

  ModemInputs modem_inputs() const override {
    return inputs_from(other().word.load(std::memory_order_acquire));
  }

  std::string name() const override { return name_; }
  Delivery delivery() const override { return Delivery::kCpuThread; }

  void poll() override {
    if (++polls_ == kPollsPerLivenessCheck) {
      polls_ = 0;
      check_other();
    }
    if (inbox_ == nullptr || lost_reported_) return;
    if (mapping_ != nullptr && mapping_->lost.load(std::memory_order_relaxed)) {
      report_lost("the cable file was truncated");
      return;
    }
    if (damaged_) {
      report_lost("the cable file is damaged");
      return;
    }
    // One sample of the other end, its word and its ring's head in one cache line: as they
    // were at the last poll, nothing has happened there.
    const EndBlock& from = other();
    const uint32_t word = from.word.load(std::memory_order_acquire);
    const uint32_t head = from.head.load(std::memory_order_acquire);
    if (word == seen_word_ && head == tail_) {
      if (++quiet_polls_ == kQuietPollsBeforeYield) {
        quiet_polls_ = 0;
        sched_yield();
      }
      return;
    }
    quiet_polls_ = 0;
    if (head - tail_ > kRingSize || word_damaged(word)) {
      report_lost("the cable file is damaged");
      return;
    }
    if (word != seen_word_) {
      seen_word_ = word;
      const uint8_t bits = pack_modem_inputs(inputs_from(word));
      if (bits != inputs_bits_) {
        inputs_bits_ = bits;
        inbox_->set_modem_inputs(unpack_modem_inputs(bits));
      }
    }
    if (tail_ == head) return;
    const uint8_t* ring = file_->rings[1 - end_];
    while (tail_ != head && inbox_->offer(ring[tail_ % kRingSize], 0)) ++tail_;
    own().tail.store(tail_, std::memory_order_seq_cst);
    if (from.room_wanted.load(std::memory_order_seq_cst) != 0) count_change();
  }

  WakeWord wake_word() const override {
    check_other();
    const std::atomic<uint32_t>& word = other().word;
    file_->ends[end_].parked.store(1, std::memory_order_seq_cst);
    return {&word, word.load(std::memory_order_seq_cst), true};
  }

 private:
  EndBlock& own() { return file_->ends[end_]; }
  const EndBlock& own() const { return file_->ends[end_]; }
  EndBlock& other() { return file_->ends[1 - end_]; }
  const EndBlock& other() const { return file_->ends[1 - end_]; }

  // This end's outputs and presence, in one store.
  void publish(uint32_t outputs) {
    store_word((session_ << kSessionShift) | (word_ & kChangeMask) | kPresent | outputs);
  }
  // A byte sent or room made: the word moves so that a sleeping other end wakes.
  void count_change() {
    store_word((word_ & ~kChangeMask) | ((word_ + kChangeUnit) & kChangeMask));
  }
  // Stores the word; a system call only when the other end's CPU is about to sleep on it.
  void store_word(uint32_t word) {
    std::atomic<uint32_t>& shared = own().word;
    word_ = word;
    shared.store(word, std::memory_order_seq_cst);
    std::atomic<uint32_t>& parked = other().parked;
    if (parked.load(std::memory_order_seq_cst) != 0 && parked.exchange(0) != 0) {
      futex_wake_shared(&shared);
    }
  }

  void report_lost(const char* reason) {
    lost_reported_ = true;
    inbox_->report_lost(reason);
  }

  // This end's inputs from the other end's word: all off when it is absent, its process died
  // or the word has bits that no end sets.
  ModemInputs inputs_from(uint32_t word) const {
    const bool counts = live(word) && !word_damaged(word);
    const uint32_t outputs = counts ? word & kOutputBits : 0;
    return wired_inputs({(outputs & kRts) != 0, (outputs & kDtr) != 0});
  }
  // A word of a present end whose process lives.
  bool live(uint32_t word) const {
    return (word & kPresent) != 0 && word >> kSessionShift != dead_session_;
  }
  // A live end's word with bits no end sets (what a gone end left is not looked at).
  bool word_damaged(uint32_t word) const {
    return live(word) && (word & kUnusedWordBits) != 0;
  }
  bool other_alive() const { return live(other().word.load(std::memory_order_acquire)); }

  // An end takes its lock before it publishes a new session, so a session read before its
  // lock is found free belongs to a process that is gone. The next poll takes the other end's
  // word afresh, as its meaning may have changed here.
  void check_other() const {
    check_size();
    check_fields();
    const uint32_t word = other().word.load(std::memory_order_seq_cst);
    seen_word_ = ~word;
    if (!live(word)) return;
    if (!byte_locked(fd_.get(), kEndByte[1 - end_])) dead_session_ = word >> kSessionShift;
  }

  // A file cut shorter than the cable: its mapping is dropped before an access faults.
  void check_size() const {
    struct stat st{};
    if (mapping_ == nullptr || mapping_->lost.load() || fstat(fd_.get(), &st) != 0) return;
    if (st.st_size < static_cast<off_t>(sizeof(CableFile))) drop_mapping(*mapping_);
  }

  // Every field of the file against its range, and this end's own fields against what it
  // last stored: anything else is another process writing over the cable.
  void check_fields() const {
    if (mapping_ != nullptr && mapping_->lost.load()) return;
    const Header& header = file_->header;
    const auto field = [](const uint32_t& value) {
      return std::atomic_ref<const uint32_t>(value).load(std::memory_order_relaxed);
    };
    const EndBlock& self = own();
    const bool sound =
        field(header.magic) == kMagic && field(header.version) == kVersion &&
        field(header.ring_size) == kRingSize && self.word.load() == word_ &&
        self.head.load() == head_ && self.tail.load() == tail_ &&
        self.room_wanted.load() <= 1 && self.parked.load() <= 1 &&
        other().room_wanted.load() <= 1 && other().parked.load() <= 1 &&
        !word_damaged(other().word.load());
    if (!sound) damaged_ = true;
  }

  host::UniqueFd fd_;
  CableFile* file_;
  Mapping* mapping_;
  int end_;
  std::string name_;
  uint32_t session_ = 0;
  uint32_t word_ = 0;  // this end's word as last stored
  uint32_t head_ = 0;  // bytes put into this end's ring, as last stored
  uint32_t tail_ = 0;  // bytes taken from the other end's ring, as last stored
  mutable uint32_t dead_session_ = kNoSession;
  mutable bool damaged_ = false;
  mutable uint32_t seen_word_ = 0;  // the other end's word at the last poll
  LineInbox* inbox_ = nullptr;
  uint8_t inputs_bits_ = 0;
  uint32_t polls_ = 0;
  uint32_t quiet_polls_ = 0;
  bool lost_reported_ = false;
};

std::string errno_text() { return std::strerror(errno); }

// Under the setup lock: a missing or empty file, or a cable of an older version, is set up
// afresh; a cable of this version is taken as it is; anything else is not ours to overwrite
// (a user's file named by mistake) and is refused.
bool set_up_file(int fd, const std::string& path, CableFile** mapped, std::string* reason) {
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    *reason = "cannot read the cable file: " + errno_text();
    return false;
  }
  Header header{};
  const bool has_header =
      S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(sizeof header) &&
      pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  const bool current = has_header && st.st_size == static_cast<off_t>(sizeof(CableFile)) &&
                       header.magic == kMagic && header.version == kVersion &&
                       header.ring_size == kRingSize;
  const bool older = has_header && header.magic == kMagic && header.version < kVersion;
  const bool fresh = S_ISREG(st.st_mode) && (st.st_size == 0 || older);
  if (!current && !fresh) {
    *reason = path + " is not a cable file";
    return false;
  }
  if (fresh && ftruncate(fd, 0) != 0) {
    *reason = "cannot size the cable file: " + errno_text();
    return false;
  }
  if (fresh && ftruncate(fd, static_cast<off_t>(sizeof(CableFile))) != 0) {
    *reason = "cannot size the cable file: " + errno_text();
    return false;
  }
  void* memory = mmap(nullptr, sizeof(CableFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    *reason = "cannot map the cable file: " + errno_text();
    return false;
  }
  auto* file = static_cast<CableFile*>(memory);
  if (fresh) {
    const std::atomic_ref<uint32_t> magic(file->header.magic);
    file->header.version = kVersion;
    file->header.ring_size = kRingSize;
    magic.store(kMagic);
  }
  *mapped = file;
  return true;
}

}  // namespace

std::unique_ptr<Line> open_cable_line(std::string_view setting, std::string_view argument,
                                      std::string* error) {
  const auto fail = [&](std::string_view reason) -> std::unique_ptr<Line> {
    if (error != nullptr) *error = line_error(setting, reason);
    return nullptr;
  };
  const std::size_t colon = argument.rfind(':');
  if (colon == std::string_view::npos || colon == 0 ||
      (argument.substr(colon + 1) != "A" && argument.substr(colon + 1) != "B")) {
    return fail("expected cable:PATH:A or cable:PATH:B");
  }
  const std::string path(argument.substr(0, colon));
  const int end = argument.back() == 'A' ? 0 : 1;
  host::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail("cannot open '" + path + "': " + errno_text());
  if (!lock_byte(fd.get(), kSetupByte, F_WRLCK, true)) {
    return fail("cannot lock '" + path + "': " + errno_text());
  }
  if (!lock_byte(fd.get(), kEndByte[end], F_WRLCK, false)) {
    const bool held = errno == EAGAIN || errno == EACCES;
    return fail(held ? std::string("end ") + argument.back() + " is held by another process"
                     : "cannot lock '" + path + "': " + errno_text());
  }
  CableFile* file = nullptr;
  std::string reason;
  if (!set_up_file(fd.get(), path, &file, &reason)) return fail(reason);
  lock_byte(fd.get(), kSetupByte, F_UNLCK, false);
  return std::make_unique<CableLine>(std::move(fd), file, end, std::string(setting));
}

}  // namespace line
