// The trace: a line wrapped so that every byte both ways, every modem-line change, break and
// format lands in a file as it happens. As text (the default, platform/trace/text.h): one
// event per line, written with one write() each and no lock (so an event of one direction may
// stand behind one of the other stamped a moment later); a setting the line does not apply is
// marked so.
//
// As pcapng or VCD the same events go through the encoder of that form (platform/trace),
// which keeps state across both directions (bursts, the waveform's time order): they are
// stamped and queued without a lock (trace_queue.h) and encoded and written by a thread of
// the trace's own.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "platform/trace/text.h"

namespace line {
namespace {

using EventText = trace::TextLine;

int64_t host_now_us() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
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
    struct stat found {};
    pipe_ = ::fstat(file_.get(), &found) == 0 && S_ISFIFO(found.st_mode);
    const int64_t start_us = clock_();
    if (file.form == trace::Form::kText) {
      const std::string head = trace::text_head(inner_->name(), start_us, &utc_offset_);
      emit(head.data(), head.size());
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
      text.format_words(format);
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
      text.outputs_words(outputs);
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
    text.break_words(on);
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
  bool polls_only_into_empty_inbox() const override {
    return inner_->polls_only_into_empty_inbox();
  }
  PollGate poll_gate() const override { return inner_->poll_gate(); }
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
      text.inputs_words(inputs);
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
    text.byte_words(byte, errors);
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
      // A full queue drops the event: a slow reader of the trace never holds the line. The
      // writer notes how many were lost once it catches up.
      if (!queue_->try_push(fill)) {
        lost_.fetch_add(1, std::memory_order_relaxed);
        wake_writer();
        return;
      }
      // A read-modify-write, as the writer's own: either it sees this item after it, or
      // this sees it asleep.
      if (writer_asleep_.fetch_add(0, std::memory_order_seq_cst) != 0) wake_writer();
      return;
    }
    EventText line;
    line.stamp(clock_(), utc_offset_, event.direction);
    line.put(text.view());
    line.put('\n');
    emit(line.data(), line.size());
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
    note_lost();
    return took;
  }

  // Writer thread: the events dropped while the queue was full, one note in the trace each
  // time it falls behind; on standard error the first time.
  void note_lost() {
    const uint64_t lost = lost_.exchange(0, std::memory_order_relaxed);
    if (lost == 0 || failed_.load(std::memory_order_relaxed)) return;
    const std::string words = "trace fell behind: " + std::to_string(lost) + " events lost";
    trace::Event event;
    event.time_us = clock_();
    event.direction = trace::Direction::kLine;
    event.kind = trace::Kind::kNote;
    event.text = words;
    encoder_->add(event, encoded_);
    if (said_behind_) return;
    said_behind_ = true;
    say(std::string(program_invocation_short_name) + ": trace '" + path_ +
        "' fell behind: " + std::to_string(lost) + " events lost\n");
  }

  static void say(const std::string& message) {
    while (::write(STDERR_FILENO, message.data(), message.size()) < 0 && errno == EINTR) {
    }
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

  // A trace that cannot be written (a full disk, a FIFO whose reader has gone) stops, said
  // once on standard error; the run goes on without it.
  ssize_t emit(const char* data, std::size_t size) const {
    if (failed_.load(std::memory_order_relaxed)) return -1;
    ssize_t n;
    if (pipe_) {
      n = write_to_pipe(data, size);
    } else {
      while ((n = ::write(file_.get(), data, size)) < 0 && errno == EINTR) {
      }
    }
    const int cause = errno;
    if (n >= 0 || failed_.exchange(true)) return n;
    char reason[128];
    say(std::string(program_invocation_short_name) + ": trace '" + path_ +
        "': cannot write: " + strerror_r(cause, reason, sizeof reason) +
        " (the trace stops here)\n");
    return n;
  }

  // A write to a FIFO or a pipe with SIGPIPE held back on this thread, so that a reader gone
  // answers EPIPE rather than ending the program; the signal it raised is taken off again.
  ssize_t write_to_pipe(const char* data, std::size_t size) const {
    sigset_t pipe_signal, before, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    while ((n = ::write(file_.get(), data, size)) < 0 && errno == EINTR) {
    }
    const int cause = errno;
    if (n < 0 && cause == EPIPE && !was_pending) {
      const timespec at_once{};
      while (sigtimedwait(&pipe_signal, nullptr, &at_once) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = cause;
    return n;
  }

  // Destroyed in reverse: the inner line (and its threads) first, the file last.
  host::UniqueFd file_;
  std::string path_;
  const bool host_clock_;
  TraceClock clock_;
  mutable std::atomic<bool> failed_{false};  // either thread that writes events
  bool pipe_ = false;                        // the file is a FIFO or a pipe
  std::atomic<uint64_t> lost_{0};            // binary forms: dropped on a full queue
  bool said_behind_ = false;                 // the writer's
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
