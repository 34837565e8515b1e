// The trace: a line wrapped so that every byte both ways, every modem-line change, break and
// format lands in a file, one event per line, written with one write() each and no lock. A
// setting the line does not apply is marked so.
//
//   13:52:24.123456 TX 47  'G'
//   13:52:24.125012 RX 06  ACK
//   13:52:24.125100 RX 41  'A' parity
//   13:52:24.130000 TX RTS=1 DTR=1
//   13:52:24.130001 RX CTS=1 DSR=1 CD=1 RI=0
//   13:52:24.130002 TX break on (unsupported)
//   13:52:24.131000 RX fault: corrupt 0x41->0x43     (from a line under conditions)
//   13:52:24.431002 -- rfc2217: SET-CONTROL DTR-ON not acknowledged within 300 ms
//   13:52:25.000100 -- lost: connection closed by the server
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/host/fd.h"
#include "platform/line/faults.h"
#include "platform/line/inbox.h"
#include "platform/line/line_notes.h"
#include "platform/line/lines.h"

namespace line {
namespace {

constexpr const char* kControlNames[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",       "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "XON(DC1)", "DC2", "XOFF(DC3)", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
constexpr uint8_t kDel = 0x7F;

// One event's text, built in place: the CPU thread's path allocates nothing.
class EventText {
 public:
  void put(char c) {
    if (size_ < sizeof text_) text_[size_++] = c;
  }
  void put(const char* s) {
    while (*s != '\0') put(*s++);
  }
  void digits(long value, int width) {
    char reversed[20];
    int count = 0;
    do {
      reversed[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && count < 20);
    for (int i = count; i < width; ++i) put('0');
    while (count > 0) put(reversed[--count]);
  }
  void hex(uint8_t byte) {
    constexpr char kHex[] = "0123456789ABCDEF";
    put(kHex[byte >> 4]);
    put(kHex[byte & 0x0F]);
  }
  void flag(const char* name, bool on) {
    put(name);
    put(on ? "=1" : "=0");
  }
  const char* data() const { return text_; }
  std::size_t size() const { return size_; }

 private:
  char text_[160];
  std::size_t size_ = 0;
};

class TraceLine final : public Line, public FaultObserver {
 public:
  TraceLine(std::unique_ptr<Line> inner, host::UniqueFd file, std::string path)
      : file_(std::move(file)),
        path_(std::move(path)),
        tap_(*this),
        notes_(*this),
        inner_(std::move(inner)) {
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) utc_offset_ = local.tm_gmtoff;
    EventText header;
    header.put("# line ");
    header.put(inner_->name().c_str());
    header.put('\n');
    emit(header);
    if (auto* source = dynamic_cast<NoteSource*>(inner_.get())) source->set_note_sink(&notes_);
  }

  ~TraceLine() override { attach(nullptr); }

  // The inner line delivers into the machine's inbox itself; the tap logs what it takes.
  void attach(LineInbox* inbox) override {
    inner_->attach(nullptr);
    if (outer_ != nullptr) outer_->set_tap(tap_.next());
    outer_ = inbox;
    if (inbox == nullptr) return;
    tap_.reset(inbox->set_tap(&tap_));
    inner_->attach(inbox);
  }

  // Logged before it goes (a loop delivers inside send), once: a byte the line refused and
  // the controller offers again is not logged again.
  bool send(uint8_t byte) override {
    if (refused_ != byte) log_byte("TX", byte, 0);
    const bool taken = inner_->send(byte);
    refused_.reset();
    if (!taken) refused_ = byte;
    return taken;
  }

  bool flush() override { return inner_->flush(); }

  SetResult set_format(const Format& format) override {
    const SetResult result = inner_->set_format(format);
    if (format_ != format || result != SetResult::kOk) {
      format_ = format;
      EventText event = start("TX");
      event.put("format ");
      event.digits(format.baud, 1);
      event.put(' ');
      event.digits(format.data_bits, 1);
      event.put(format.parity == Parity::kNone ? 'N' : format.parity == Parity::kOdd ? 'O' : 'E');
      event.put(format.stop_halves == 3 ? "1.5" : format.stop_halves >= 4 ? "2" : "1");
      finish(event, result);
    }
    return result;
  }

  SetResult set_modem_outputs(ModemOutputs outputs) override {
    const SetResult result = inner_->set_modem_outputs(outputs);
    if (outputs_ != outputs || result == SetResult::kFailed) {
      outputs_ = outputs;
      EventText event = start("TX");
      event.flag("RTS", outputs.rts);
      event.put(' ');
      event.flag("DTR", outputs.dtr);
      finish(event, result);
    }
    return result;
  }

  SetResult set_break(bool on) override {
    const SetResult result = inner_->set_break(on);
    EventText event = start("TX");
    event.put(on ? "break on" : "break off");
    finish(event, result);
    return result;
  }

  ModemInputs modem_inputs() const override { return inner_->modem_inputs(); }
  // An event of the fault's direction, after the byte's own (the wire's side of it).
  void fault_applied(bool transmit, const char* text) override {
    EventText event = start(transmit ? "TX" : "RX");
    event.put(text);
    event.put('\n');
    emit(event);
  }
  std::string name() const override { return inner_->name(); }
  Delivery delivery() const override { return inner_->delivery(); }
  void poll() override { inner_->poll(); }
  WakeWord wake_word() const override { return inner_->wake_word(); }

 private:
  // Watches the machine's inbox on the delivering thread: each byte the inbox takes, and each
  // change of the modem inputs after the one handed over on attaching.
  class Tap final : public InboxTap {
   public:
    explicit Tap(TraceLine& trace) : trace_(trace) {}
    void reset(InboxTap* next) {
      seen_ = false;
      next_ = next;
    }
    InboxTap* next() const { return next_; }
    void taken(uint8_t byte, uint8_t errors) override {
      trace_.log_byte("RX", byte, errors);
      if (next_ != nullptr) next_->taken(byte, errors);
    }
    void modem_inputs_stored(ModemInputs inputs) override {
      if (next_ != nullptr) next_->modem_inputs_stored(inputs);
      const bool first = !seen_;
      seen_ = true;
      if (first || inputs == last_) {
        last_ = inputs;
        return;
      }
      last_ = inputs;
      EventText event = trace_.start("RX");
      event.flag("CTS", inputs.cts);
      event.put(' ');
      event.flag("DSR", inputs.dsr);
      event.put(' ');
      event.flag("CD", inputs.cd);
      event.put(' ');
      event.flag("RI", inputs.ri);
      trace_.finish(event, SetResult::kOk);
    }
    void line_lost(const char* reason) override {
      if (next_ != nullptr) next_->line_lost(reason);
      trace_.note("lost: ", reason);
    }

   private:
    TraceLine& trace_;
    InboxTap* next_ = nullptr;
    bool seen_ = false;
    ModemInputs last_{};
  };

  // Writes the inner line's notes as events of their own.
  class Notes final : public NoteSink {
   public:
    explicit Notes(TraceLine& trace) : trace_(trace) {}
    void note(std::string_view text) override { trace_.note("", text); }

   private:
    TraceLine& trace_;
  };

  // An event of the line itself, direction "--", cut to one line that fits behind the time.
  void note(const char* prefix, std::string_view text) const {
    constexpr std::size_t kLongestNote = 128;
    EventText event = start("--");
    event.put(prefix);
    text = text.substr(0, std::min(text.find('\n'), kLongestNote));
    for (char c : text) event.put(c);
    finish(event, SetResult::kOk);
  }

  EventText start(const char* direction) const {
    EventText event;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    constexpr long kDay = 86400;
    const long day_seconds = static_cast<long>(((now.tv_sec + utc_offset_) % kDay + kDay) % kDay);
    event.digits(day_seconds / 3600, 2);
    event.put(':');
    event.digits(day_seconds / 60 % 60, 2);
    event.put(':');
    event.digits(day_seconds % 60, 2);
    event.put('.');
    event.digits(now.tv_nsec / 1000, 6);
    event.put(' ');
    event.put(direction);
    event.put(' ');
    return event;
  }

  void log_byte(const char* direction, uint8_t byte, uint8_t errors) const {
    EventText event = start(direction);
    event.hex(byte);
    event.put("  ");  // two spaces set the form off from the hex ("0C  FF" is not two bytes)
    if (byte < 0x20) {
      event.put(kControlNames[byte]);
    } else if (byte == kDel) {
      event.put("DEL");
    } else if (byte < 0x80) {
      event.put('\'');
      event.put(static_cast<char>(byte));
      event.put('\'');
    } else {
      event.put('.');
    }
    if ((errors & kRxParity) != 0) event.put(" parity");
    if ((errors & kRxFraming) != 0) event.put(" framing");
    if ((errors & kRxOverrun) != 0) event.put(" overrun");
    finish(event, SetResult::kOk);
  }

  void finish(EventText& event, SetResult result) const {
    if (result == SetResult::kUnsupported) event.put(" (unsupported)");
    if (result == SetResult::kFailed) event.put(" (failed)");
    event.put('\n');
    emit(event);
  }

  // A trace that cannot be written (a full disk) stops, said once on standard error; the run
  // goes on without it.
  void emit(const EventText& event) const {
    if (failed_.load(std::memory_order_relaxed)) return;
    ssize_t n;
    while ((n = ::write(file_.get(), event.data(), event.size())) < 0 && errno == EINTR) {
    }
    const int cause = errno;
    if (n >= 0 || failed_.exchange(true)) return;
    char reason[128];
    const std::string message = std::string(program_invocation_short_name) + ": trace '" +
                                path_ + "': cannot write: " +
                                strerror_r(cause, reason, sizeof reason) +
                                " (the trace stops here)\n";
    while (::write(STDERR_FILENO, message.data(), message.size()) < 0 && errno == EINTR) {
    }
  }

  // Destroyed in reverse: the inner line (and its threads) first, the file last.
  host::UniqueFd file_;
  std::string path_;
  mutable std::atomic<bool> failed_{false};  // either thread that writes events
  long utc_offset_ = 0;
  Tap tap_;
  Notes notes_;  // outlives the inner line, whose thread may note while it closes
  LineInbox* outer_ = nullptr;
  std::optional<uint8_t> refused_;        // CPU thread only
  std::optional<Format> format_;          // CPU thread only
  std::optional<ModemOutputs> outputs_;   // CPU thread only
  std::unique_ptr<Line> inner_;
};

}  // namespace

std::unique_ptr<Line> make_trace_line(std::unique_ptr<Line> inner, const std::string& path,
                                      std::string* error) {
  host::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    if (error != nullptr) {
      *error = "trace '" + path + "': cannot create: " + std::string(strerror(errno));
    }
    return nullptr;
  }
  return std::make_unique<TraceLine>(std::move(inner), std::move(file), path);
}

}  // namespace line
