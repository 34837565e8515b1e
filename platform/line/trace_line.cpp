// The trace: a line wrapped so that every byte both ways, every modem-line change, break and
// format lands in a file as it happens. As text (the default): one event per line, written
// with one write() each and no lock (so an event of one direction may stand behind one of the
// other stamped a moment later); a setting the line does not apply is marked so.
//
//   # line sim
//   # date 2026-12-24 +0100
//   13:52:24.120001 RX CTS=1 DSR=1 CD=1 RI=0          (the modem inputs found on attaching)
//   13:52:24.123456 TX 47  'G'
//   13:52:24.125012 RX 06  ACK
//   13:52:24.125100 RX 41  'A' parity
//   13:52:24.130000 TX RTS=1 DTR=1
//   13:52:24.130001 RX CTS=0 DSR=1 CD=1 RI=0
//   13:52:24.130002 TX break on (unsupported)
//   13:52:24.131000 RX fault: corrupt 0x41->0x43     (from a line under conditions)
//   13:52:24.431002 -- rfc2217: SET-CONTROL DTR-ON not acknowledged within 300 ms
//   13:52:25.000100 -- lost: connection closed by the server
//
// As pcapng or VCD the same events go through the encoder of that form (platform/trace),
// which keeps state across both directions (bursts, the waveform's time order): they are
// stamped and queued without a lock (trace_queue.h) and encoded and written by a thread of
// the trace's own.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/host/fd.h"
#include "platform/line/faults.h"
#include "platform/line/inbox.h"
#include "platform/line/line_notes.h"
#include "platform/line/lines.h"
#include "platform/line/trace_line.h"
#include "platform/line/trace_queue.h"
#include "platform/trace/encoder.h"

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
  void put(const EventText& other) {
    for (std::size_t i = 0; i < other.size_; ++i) put(other.text_[i]);
  }
  const char* data() const { return text_; }
  std::size_t size() const { return size_; }

 private:
  char text_[160];
  std::size_t size_ = 0;
};

int64_t host_now_us() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

const char* direction_name(trace::Direction direction) {
  return direction == trace::Direction::kTx   ? "TX"
         : direction == trace::Direction::kRx ? "RX"
                                              : "--";
}

class TraceLine final : public Line, public FaultObserver {
 public:
  TraceLine(std::unique_ptr<Line> inner, TraceFile file, TraceClock clock)
      : file_(std::move(file.fd)),
        path_(std::move(file.path)),
        host_clock_(!clock),
        clock_(host_clock_ ? TraceClock(host_now_us) : std::move(clock)),
        tap_(*this),
        notes_(*this),
        inner_(std::move(inner)) {
    const int64_t start_us = clock_();
    const time_t start = static_cast<time_t>(start_us / 1'000'000);
    tm local{};
    char date[40] = "";
    if (localtime_r(&start, &local) != nullptr) {
      utc_offset_ = local.tm_gmtoff;
      strftime(date, sizeof date, "%F %z", &local);
    }
    if (file.form == trace::Form::kText) {
      EventText header;
      header.put("# line ");
      header.put(inner_->name().c_str());
      header.put("\n# date ");
      header.put(date);
      header.put('\n');
      emit(header.data(), header.size());
    } else {
      encoder_ = file.form == trace::Form::kPcapng ? trace::make_pcapng_encoder()
                                                   : trace::make_vcd_encoder();
      queue_ = std::make_unique<TraceQueue>();
      encoder_->begin(inner_->name(), start_us, encoded_);
      writer_ = std::thread([this] { write_events(); });
    }
    if (auto* source = dynamic_cast<NoteSource*>(inner_.get())) source->set_note_sink(&notes_);
  }

  ~TraceLine() override {
    attach(nullptr);
    inner_.reset();
    if (writer_.joinable()) {
      stopping_.store(true, std::memory_order_seq_cst);
      wake_writer();
      writer_.join();
    }
  }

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
    if (refused_ != byte) log_byte(trace::Direction::kTx, byte, 0);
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
      EventText text;
      text.put("format ");
      text.digits(format.baud, 1);
      text.put(' ');
      text.digits(format.data_bits, 1);
      text.put(format.parity == Parity::kNone ? 'N' : format.parity == Parity::kOdd ? 'O' : 'E');
      text.put(format.stop_halves == 3 ? "1.5" : format.stop_halves >= 4 ? "2" : "1");
      trace::Event event;
      event.direction = trace::Direction::kTx;
      event.kind = trace::Kind::kFormat;
      event.format = format;
      record(event, text, result);
    }
    return result;
  }

  SetResult set_modem_outputs(ModemOutputs outputs) override {
    const SetResult result = inner_->set_modem_outputs(outputs);
    if (outputs_ != outputs || result == SetResult::kFailed) {
      outputs_ = outputs;
      EventText text;
      text.flag("RTS", outputs.rts);
      text.put(' ');
      text.flag("DTR", outputs.dtr);
      trace::Event event;
      event.direction = trace::Direction::kTx;
      event.kind = trace::Kind::kOutputs;
      event.outputs = outputs;
      record(event, text, result);
    }
    return result;
  }

  SetResult set_break(bool on) override {
    const SetResult result = inner_->set_break(on);
    EventText text;
    text.put(on ? "break on" : "break off");
    trace::Event event;
    event.direction = trace::Direction::kTx;
    event.kind = trace::Kind::kBreak;
    event.on = on;
    record(event, text, result);
    return result;
  }

  ModemInputs modem_inputs() const override { return inner_->modem_inputs(); }
  // An event of the fault's direction, after the byte's own (the wire's side of it).
  void fault_applied(bool transmit, const char* text) override {
    EventText words;
    words.put(text);
    trace::Event event;
    event.direction = transmit ? trace::Direction::kTx : trace::Direction::kRx;
    event.kind = trace::Kind::kFault;
    record(event, words, SetResult::kOk);
  }
  bool reopen(std::string* error) override { return inner_->reopen(error); }
  std::string name() const override { return inner_->name(); }
  Delivery delivery() const override { return inner_->delivery(); }
  void poll() override { inner_->poll(); }
  WakeWord wake_word() const override { return inner_->wake_word(); }
  WakeFd wake_fd() override { return inner_->wake_fd(); }

 private:
  static constexpr int64_t kTickUs = 1'000;
  static constexpr int64_t kLongestTickUs = 10'000;

  // Watches the machine's inbox on the delivering thread: each byte the inbox takes, and the
  // modem inputs handed over on attaching and each change of them after.
  class Tap final : public InboxTap {
   public:
    explicit Tap(TraceLine& trace) : trace_(trace) {}
    void reset(InboxTap* next) {
      seen_ = false;
      next_ = next;
    }
    InboxTap* next() const { return next_; }
    void taken(uint8_t byte, uint8_t errors) override {
      trace_.log_byte(trace::Direction::kRx, byte, errors);
      if (next_ != nullptr) next_->taken(byte, errors);
    }
    void modem_inputs_stored(ModemInputs inputs) override {
      if (next_ != nullptr) next_->modem_inputs_stored(inputs);
      if (seen_ && inputs == last_) return;
      seen_ = true;
      last_ = inputs;
      EventText text;
      text.flag("CTS", inputs.cts);
      text.put(' ');
      text.flag("DSR", inputs.dsr);
      text.put(' ');
      text.flag("CD", inputs.cd);
      text.put(' ');
      text.flag("RI", inputs.ri);
      trace::Event event;
      event.direction = trace::Direction::kRx;
      event.kind = trace::Kind::kInputs;
      event.inputs = inputs;
      trace_.record(event, text, SetResult::kOk);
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
  void note(const char* prefix, std::string_view text) {
    constexpr std::size_t kLongestNote = 128;
    EventText words;
    words.put(prefix);
    text = text.substr(0, std::min(text.find('\n'), kLongestNote));
    for (char c : text) words.put(c);
    trace::Event event;
    event.direction = trace::Direction::kLine;
    event.kind = trace::Kind::kNote;
    record(event, words, SetResult::kOk);
  }

  void log_byte(trace::Direction direction, uint8_t byte, uint8_t errors) {
    EventText text;
    text.hex(byte);
    text.put("  ");  // two spaces set the form off from the hex ("0C  FF" is not two bytes)
    if (byte < 0x20) {
      text.put(kControlNames[byte]);
    } else if (byte == kDel) {
      text.put("DEL");
    } else if (byte < 0x80) {
      text.put('\'');
      text.put(static_cast<char>(byte));
      text.put('\'');
    } else {
      text.put('.');
    }
    if ((errors & kRxParity) != 0) text.put(" parity");
    if ((errors & kRxFraming) != 0) text.put(" framing");
    if ((errors & kRxOverrun) != 0) text.put(" overrun");
    trace::Event event;
    event.direction = direction;
    event.kind = trace::Kind::kByte;
    event.byte = byte;
    event.errors = errors;
    record(event, text, SetResult::kOk);
  }

  // One event: as a stamped line of text, or through the encoder (a byte's text is the text
  // trace's alone).
  void record(trace::Event& event, EventText& text, SetResult result) {
    if (result == SetResult::kUnsupported) text.put(" (unsupported)");
    if (result == SetResult::kFailed) text.put(" (failed)");
    if (encoder_) {
      const auto fill = [&](TraceQueue::Item& item) {
        item.event = event;
        item.event.time_us = clock_();
        item.text_size = event.kind == trace::Kind::kByte ? 0 : text.size();
        std::memcpy(item.text, text.data(), item.text_size);
      };
      // A full queue waits for the writer, which takes it down within a tick.
      while (!queue_->try_push(fill)) {
        wake_writer();
        std::this_thread::yield();
      }
      // A read-modify-write, as the writer's own: either it sees this item after it, or
      // this sees it asleep.
      if (writer_asleep_.fetch_add(0, std::memory_order_seq_cst) != 0) wake_writer();
      return;
    }
    EventText line = stamp(event.direction);
    line.put(text);
    line.put('\n');
    emit(line.data(), line.size());
  }

  EventText stamp(trace::Direction direction) const {
    EventText event;
    const int64_t now = clock_();
    constexpr long kDay = 86400;
    const long seconds = static_cast<long>(now / 1'000'000);
    const long day_seconds = ((seconds + utc_offset_) % kDay + kDay) % kDay;
    event.digits(day_seconds / 3600, 2);
    event.put(':');
    event.digits(day_seconds / 60 % 60, 2);
    event.put(':');
    event.digits(day_seconds % 60, 2);
    event.put('.');
    event.digits(static_cast<long>(now % 1'000'000), 6);
    event.put(' ');
    event.put(direction_name(direction));
    event.put(' ');
    return event;
  }

  // The binary forms' writer thread, the one user of the encoder: takes the events every
  // tick while they come, writes out what the encoder holds once it is due (a burst quiet for
  // a frame, the waveform up to now), so a reader of a FIFO sees it while the program waits,
  // and sleeps while there is neither. With a test's clock, which does not move by itself,
  // only events write.
  void write_events() {
    // A FIFO whose reader has gone answers EPIPE here rather than ending the program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    write_encoded();
    for (;;) {
      const bool took = take_events();
      if (host_clock_ && !failed_.load(std::memory_order_relaxed)) {
        encoder_->due(clock_(), encoded_);
      }
      write_encoded();
      if (stopping_.load(std::memory_order_seq_cst)) {
        take_events();
        bool complete;
        do {
          complete = failed_.load(std::memory_order_relaxed) || encoder_->end(encoded_);
          write_encoded();
        } while (!complete);
        return;
      }
      const int64_t due = host_clock_ ? encoder_->due_us() : trace::Encoder::kNothingHeld;
      if (took || due != trace::Encoder::kNothingHeld) {
        const int64_t wait = took ? kTickUs : std::clamp(due - clock_(), kTickUs, kLongestTickUs);
        std::this_thread::sleep_for(std::chrono::microseconds(wait));
        continue;
      }
      const uint32_t seen = wake_.load(std::memory_order_seq_cst);
      writer_asleep_.exchange(1, std::memory_order_seq_cst);
      if (queue_->front() == nullptr && !stopping_.load(std::memory_order_seq_cst)) {
        wake_.wait(seen, std::memory_order_seq_cst);
      }
      writer_asleep_.store(0, std::memory_order_relaxed);
    }
  }

  // Writer thread: encodes every event published so far (once the file has failed, takes
  // them only); whether there was one.
  bool take_events() {
    bool took = false;
    while (TraceQueue::Item* item = queue_->front()) {
      if (!failed_.load(std::memory_order_relaxed)) encoder_->add(item->event, encoded_);
      queue_->release();
      took = true;
    }
    return took;
  }

  void wake_writer() {
    wake_.fetch_add(1, std::memory_order_seq_cst);
    wake_.notify_one();
  }

  // Writes out what the encoder made, all of it: the writer thread's.
  void write_encoded() {
    std::size_t done = 0;
    while (done < encoded_.size() && !failed_.load(std::memory_order_relaxed)) {
      const ssize_t n = emit(encoded_.data() + done, encoded_.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    encoded_.clear();
  }

  // A trace that cannot be written (a full disk) stops, said once on standard error; the run
  // goes on without it.
  ssize_t emit(const char* data, std::size_t size) const {
    if (failed_.load(std::memory_order_relaxed)) return -1;
    ssize_t n;
    while ((n = ::write(file_.get(), data, size)) < 0 && errno == EINTR) {
    }
    const int cause = errno;
    if (n >= 0 || failed_.exchange(true)) return n;
    char reason[128];
    const std::string message = std::string(program_invocation_short_name) + ": trace '" +
                                path_ + "': cannot write: " +
                                strerror_r(cause, reason, sizeof reason) +
                                " (the trace stops here)\n";
    while (::write(STDERR_FILENO, message.data(), message.size()) < 0 && errno == EINTR) {
    }
    return n;
  }

  // Destroyed in reverse: the inner line (and its threads) first, the file last.
  host::UniqueFd file_;
  std::string path_;
  const bool host_clock_;
  TraceClock clock_;
  mutable std::atomic<bool> failed_{false};  // either thread that writes events
  long utc_offset_ = 0;
  std::unique_ptr<trace::Encoder> encoder_;  // a binary form; nullptr for text
  std::unique_ptr<TraceQueue> queue_;        // the events on their way to the writer
  std::string encoded_;                      // the writer's
  std::atomic<uint32_t> wake_{0};            // bumped to wake a sleeping writer
  std::atomic<uint32_t> writer_asleep_{0};
  std::atomic<bool> stopping_{false};
  std::thread writer_;
  Tap tap_;
  Notes notes_;  // outlives the inner line, whose thread may note while it closes
  LineInbox* outer_ = nullptr;
  std::optional<uint8_t> refused_;        // CPU thread only
  std::optional<Format> format_;          // CPU thread only
  std::optional<ModemOutputs> outputs_;   // CPU thread only
  std::unique_ptr<Line> inner_;
};

}  // namespace

TraceFile open_trace_file(const std::string& setting, std::string* error) {
  trace::FormAndPath chosen = trace::form_of(setting);
  TraceFile file;
  file.form = chosen.form;
  file.path = std::move(chosen.path);
  file.fd = host::UniqueFd(
      ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (file.fd.get() < 0 && error != nullptr) {
    *error = "trace '" + file.path + "': cannot create: " + std::string(strerror(errno));
  }
  return file;
}

std::unique_ptr<Line> make_trace_line(std::unique_ptr<Line> inner, TraceFile file,
                                      TraceClock clock) {
  return std::make_unique<TraceLine>(std::move(inner), std::move(file), std::move(clock));
}

std::unique_ptr<Line> make_trace_line(std::unique_ptr<Line> inner, const std::string& path,
                                      std::string* error) {
  TraceFile file = open_trace_file(path, error);
  if (file.fd.get() < 0) return nullptr;
  return make_trace_line(std::move(inner), std::move(file));
}

}  // namespace line
