// The "rfc2217:HOST:PORT" line: a serial port behind a network serial server, reached over
// TCP with the Telnet COM-PORT option. The session (platform/rfc2217) speaks the protocol;
// this file runs it on a socket with a thread of its own.
//
//   RequestQueue   what the CPU thread hands the line's thread, in order, without locks
//   Rfc2217Line    the line: send() and setters queue, the thread writes, reads and waits
//                  for answers, and reports the loss of the connection into the inbox; the
//                  receive errors the server reports go with the next byte, and its flow
//                  control suspends our data (send() refuses, the transmitter stays busy)
//   open_rfc2217_line  connect, negotiate within a bound, then hand the session to the line
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/fd.h"
#include "platform/host/socket.h"
#include "platform/line/inbox_slot.h"
#include "platform/line/line_address.h"
#include "platform/line/line_notes.h"
#include "platform/line/modem_wiring.h"
#include "platform/line/openers.h"
#include "platform/rfc2217/rfc2217.h"

namespace line {
namespace {

using rfc2217::Clock;
using std::chrono::milliseconds;

// How long each request waits for the server's answer before it is noted as unanswered: a
// server in front of a device without modem control may never answer SET-CONTROL.
constexpr milliseconds kAckBound{300};
// How long opening waits for the server to agree to COM-PORT-OPTION.
constexpr milliseconds kAgreeBound{1000};
// Bytes for the server beyond this stop the taking of requests until it reads some; the
// queue then fills and send() refuses, which keeps the transmitter busy.
constexpr std::size_t kMaxUnsent = 64 * 1024;
// Notes kept until the first note sink is set.
constexpr std::size_t kMaxEarlyNotes = 16;

// ---- Requests ---------------------------------------------------------------------------

struct Request {
  enum Kind : uint8_t { kData, kFormat, kOutputs, kBreak };
  Kind kind;
  uint8_t byte;   // kData: the byte; kOutputs: RTS bit 0, DTR bit 1; kBreak: on
  Format format;  // kFormat
};

// Single-producer (the CPU thread), single-consumer (the line's thread) queue of requests,
// so that data and settings reach the server in the order the controller made them. Data
// leaves the last kSettingsRoom slots free, so a setting finds room while bytes wait.
class RequestQueue {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::size_t kSettingsRoom = 64;

  bool push(const Request& request) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t used = head - tail_.load(std::memory_order_acquire);
    const std::size_t limit = request.kind == Request::kData ? kCapacity - kSettingsRoom
                                                             : kCapacity;
    if (used >= limit) return false;
    slots_[head % kCapacity] = request;
    // Sequentially consistent, as is empty(): with the thread's polling flag, either the
    // pusher sees the thread about to poll, or the thread sees the request (wake_thread).
    head_.store(head + 1, std::memory_order_seq_cst);
    return true;
  }
  bool empty() const {
    return head_.load(std::memory_order_seq_cst) == tail_.load(std::memory_order_acquire);
  }
  // The next request, left in the queue; nullptr when there is none.
  const Request* front() const {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return nullptr;
    return &slots_[tail % kCapacity];
  }
  bool pop(Request* request) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return false;
    *request = slots_[tail % kCapacity];
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

 private:
  std::array<Request, kCapacity> slots_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

uint8_t parity_value(Parity parity) {
  switch (parity) {
    case Parity::kOdd: return rfc2217::kParityOdd;
    case Parity::kEven: return rfc2217::kParityEven;
    case Parity::kNone: break;
  }
  return rfc2217::kParityNone;
}

uint8_t stop_value(uint8_t stop_halves) {
  if (stop_halves == 3) return rfc2217::kStop1Half;
  return stop_halves >= 4 ? rfc2217::kStop2 : rfc2217::kStop1;
}

// The receive errors of the controller for the line states a server reports: a break is what
// a receiver sees as a framing error (a frame of zeros without its stop bit).
uint8_t rx_errors_of(uint8_t line_errors) {
  uint8_t errors = 0;
  if ((line_errors & (rfc2217::kLineBreak | rfc2217::kLineFraming)) != 0) errors |= kRxFraming;
  if ((line_errors & rfc2217::kLineParity) != 0) errors |= kRxParity;
  if ((line_errors & rfc2217::kLineOverrun) != 0) errors |= kRxOverrun;
  return errors;
}

ModemInputs inputs_of(uint8_t modem_state) {
  return {(modem_state & rfc2217::kModemCts) != 0, (modem_state & rfc2217::kModemDsr) != 0,
          (modem_state & rfc2217::kModemCd) != 0, (modem_state & rfc2217::kModemRi) != 0};
}

// Writes what it can of `unsent` to a non-blocking socket; false when the peer is gone.
bool write_some(int fd, std::string* unsent, std::string* why) {
  while (!unsent->empty()) {
    const ssize_t n = ::send(fd, unsent->data(), unsent->size(), MSG_NOSIGNAL);
    if (n > 0) {
      unsent->erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    *why = std::string("connection lost: ") + strerror(errno);
    return false;
  }
  return true;
}

// Reads what the socket holds into the session; false when the peer is gone.
bool read_some(int fd, rfc2217::Session& session, rfc2217::Output* out, std::string* why) {
  uint8_t buffer[1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      session.receive(buffer, static_cast<std::size_t>(n), Clock::now(), out);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    *why = n == 0 ? "connection closed by the server"
                  : std::string("connection lost: ") + strerror(errno);
    return false;
  }
}

int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// ---- The line ---------------------------------------------------------------------------

class Rfc2217Line final : public Line, public NoteSource, RoomListener {
 public:
  // `settings_go_nowhere`: the server declined COM-PORT-OPTION, so setters are unsupported.
  Rfc2217Line(host::UniqueFd socket, std::string name, host::EventFd wakeup,
              rfc2217::Session session, rfc2217::Output opened, bool settings_go_nowhere)
      : socket_(std::move(socket)),
        name_(std::move(name)),
        wakeup_(std::move(wakeup)),
        session_(std::move(session)),
        settings_go_nowhere_(settings_go_nowhere) {
    const std::optional<uint8_t> state = session_.modem_state();
    inputs_.store(pack_modem_inputs(state ? inputs_of(*state) : kInputsOn));
    unsent_ = std::move(opened.wire);
    for (std::string& text : opened.notes) keep_note(std::move(text));
    thread_ = std::thread([this] { run(); });
  }

  ~Rfc2217Line() override {
    stop_.store(true);
    wakeup_.signal();
    thread_.join();
  }

  // The socket is read from the first attaching on: what the server sends before it waits in
  // the host, not dropped for want of an inbox.
  void attach(LineInbox* inbox) override {
    inbox_.set(inbox, inputs_);
    if (inbox != nullptr && !attached_.exchange(true)) wakeup_.signal();
  }

  // A full queue (the server reads nothing) keeps the byte with the controller; the thread
  // wakes the CPU once it has taken requests. Once the connection is lost bytes go nowhere.
  bool send(uint8_t byte) override {
    if (lost_.load(std::memory_order_acquire)) return true;
    if (suspended_.load(std::memory_order_seq_cst)) {
      // The server suspended our data: the thread wakes the CPU once it resumes it.
      want_room_.store(true, std::memory_order_seq_cst);
      if (suspended_.load(std::memory_order_seq_cst)) return false;
    }
    const Request request{Request::kData, byte, {}};
    if (!queue_.push(request)) {
      want_room_.store(true, std::memory_order_seq_cst);
      if (!queue_.push(request)) return false;
    }
    wake_thread();
    return true;
  }

  SetResult set_format(const Format& format) override {
    return put({Request::kFormat, 0, format});
  }
  SetResult set_modem_outputs(ModemOutputs outputs) override {
    return put({Request::kOutputs,
                static_cast<uint8_t>((outputs.rts ? 1 : 0) | (outputs.dtr ? 2 : 0)),
                {}});
  }
  SetResult set_break(bool on) override {
    return put({Request::kBreak, on ? uint8_t{1} : uint8_t{0}, {}});
  }

  ModemInputs modem_inputs() const override { return unpack_modem_inputs(inputs_.load()); }
  std::string name() const override { return name_; }

  void set_note_sink(NoteSink* sink) override {
    std::lock_guard<std::mutex> hold(notes_mutex_);
    note_sink_ = sink;
    if (sink == nullptr) return;
    for (const std::string& text : early_notes_) sink->note(text);
    early_notes_.clear();
  }

 private:
  // CPU thread: queues a setting; it returns at once, the thread waits for the answer.
  SetResult put(const Request& request) {
    if (settings_go_nowhere_) return SetResult::kUnsupported;
    if (lost_.load(std::memory_order_acquire) || !queue_.push(request)) {
      return SetResult::kFailed;
    }
    wake_thread();
    return SetResult::kOk;
  }

  // CPU thread, after queueing: a system call only when the line's thread waits in poll.
  void wake_thread() {
    if (polling_.load(std::memory_order_seq_cst)) wakeup_.signal();
  }

  void inbox_has_room() override { wakeup_.signal(); }

  void keep_note(std::string text) {
    std::lock_guard<std::mutex> hold(notes_mutex_);
    if (note_sink_ != nullptr) {
      note_sink_->note(text);
    } else if (early_notes_.size() < kMaxEarlyNotes) {
      early_notes_.push_back(std::move(text));
    }
  }

  // Line thread: turns queued requests into wire bytes, in order, while the server keeps up.
  void take_requests(rfc2217::Output* out) {
    Request request{};
    const Clock::time_point now = Clock::now();
    bool took = false;
    while (out->wire.size() + unsent_.size() < kMaxUnsent && request_to_take()) {
      queue_.pop(&request);
      took = true;
      switch (request.kind) {
        case Request::kData:
          rfc2217::Session::escape(&request.byte, 1, &out->wire);
          break;
        case Request::kFormat:
          session_.set_baud(request.format.baud, now, out);
          session_.set_data_size(request.format.data_bits, now, out);
          session_.set_parity(parity_value(request.format.parity), now, out);
          session_.set_stop_size(stop_value(request.format.stop_halves), now, out);
          break;
        case Request::kOutputs:
          session_.set_control((request.byte & 2) ? rfc2217::kDtrOn : rfc2217::kDtrOff, now,
                               out);
          session_.set_control((request.byte & 1) ? rfc2217::kRtsOn : rfc2217::kRtsOff, now,
                               out);
          break;
        case Request::kBreak:
          session_.set_control(request.byte ? rfc2217::kBreakOn : rfc2217::kBreakOff, now,
                               out);
          break;
      }
    }
    if (took && want_room_.exchange(false)) inbox_.wake();
  }

  // Line thread: a request waits that may go now. Data already queued when the server
  // suspended it waits for the resume; settings still go.
  bool request_to_take() const {
    const Request* next = queue_.front();
    return next != nullptr && !(next->kind == Request::kData && session_.output_suspended());
  }

  // Line thread: keeps what a read or a request produced for the inbox and the server.
  void keep(rfc2217::Output& out) {
    for (const rfc2217::LineErrors& reported : out.line_errors) {
      const std::size_t at = held_.size() + reported.at;
      const uint8_t errors = rx_errors_of(reported.errors);
      if (!held_errors_.empty() && held_errors_.back().at == at) {
        held_errors_.back().errors |= errors;
      } else {
        held_errors_.push_back({at, errors});
      }
    }
    held_ += out.data;
    if (suspended_.load(std::memory_order_relaxed) != session_.output_suspended()) {
      suspended_.store(session_.output_suspended(), std::memory_order_seq_cst);
      if (!session_.output_suspended() && want_room_.exchange(false)) inbox_.wake();
    }
    if (const auto state = session_.modem_state()) {
      const uint8_t packed = pack_modem_inputs(inputs_of(*state));
      if (inputs_.exchange(packed) != packed) {
        inbox_.modem_inputs_changed(unpack_modem_inputs(packed));
      }
    }
    for (std::string& text : out.notes) keep_note(std::move(text));
    unsent_ += out.wire;
    out = {};
  }

  // Line thread: offers the data held for the inbox, each byte the server reported errors
  // against with them; true while some still waits for room.
  bool offer_held() {
    const auto* bytes = reinterpret_cast<const uint8_t*>(held_.data());
    std::size_t done = 0;
    while (done < held_.size()) {
      if (!held_errors_.empty() && held_errors_.front().at == done) {
        if (!inbox_.offer_with_errors(bytes[done], held_errors_.front().errors)) break;
        held_errors_.pop_front();
        ++done;
        continue;
      }
      const std::size_t end =
          held_errors_.empty() ? held_.size() : std::min(held_.size(), held_errors_.front().at);
      const std::size_t taken = inbox_.offer(bytes + done, end - done);
      done += taken;
      if (done < end) break;
    }
    held_.erase(0, done);
    for (HeldErrors& held : held_errors_) held.at -= done;
    return !held_.empty();
  }

  void run() {
    std::string why;
    bool open = true;
    bool waiting_for_room = false;
    while (!stop_.load()) {
      if (!held_.empty() && !waiting_for_room && offer_held()) {
        waiting_for_room = inbox_.ask_for_room(this);
        if (!waiting_for_room) continue;  // room came meanwhile: offer again
      }
      if (!open && held_.empty() && !lost_.load()) {
        // Every byte that came before the loss is in the inbox: now the loss.
        lost_.store(true, std::memory_order_release);
        inbox_.report_lost(why);
        if (want_room_.exchange(false)) inbox_.wake();
      }
      const bool reading = open && held_.empty() && attached_.load();
      const short socket_events =
          static_cast<short>((reading ? POLLIN : 0) | (open && !unsent_.empty() ? POLLOUT : 0));
      // A socket that is neither read nor written is left out: its hang-up would wake at once.
      pollfd fds[2] = {{wakeup_.fd(), POLLIN, 0},
                       {socket_events != 0 ? socket_.get() : -1, socket_events, 0}};
      // Told before looking at the queue, so a request queued after the look wakes the poll;
      // requests left while the server was behind are taken as soon as it is not.
      polling_.store(true, std::memory_order_seq_cst);
      const bool more = open && unsent_.size() < kMaxUnsent && request_to_take();
      const int timeout = more ? 0 : open ? poll_timeout(session_.next_deadline()) : -1;
      const int ready = ::poll(fds, 2, timeout);
      polling_.store(false, std::memory_order_relaxed);
      if (ready < 0 && errno != EINTR) break;
      if ((fds[0].revents & POLLIN) != 0) {
        wakeup_.drain();
        waiting_for_room = false;  // room, or look again
      }
      if (!open) continue;
      rfc2217::Output out;
      take_requests(&out);
      if (reading && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        open = read_some(socket_.get(), session_, &out, &why);
      }
      session_.expire(Clock::now(), &out);
      keep(out);
      if (open) open = write_some(socket_.get(), &unsent_, &why);
    }
    if (open) finish();
  }

  // Line thread, on closing: sends what is queued and waits for the answers still due, each
  // within its bound, so that every request ends answered or noted.
  void finish() {
    rfc2217::Output out;
    take_requests(&out);
    keep(out);
    std::string why;
    // The last requests get their whole bound, after at most as long again to send them.
    const auto give_up = Clock::now() + kAckBound + kAckBound;
    while ((!unsent_.empty() || session_.next_deadline()) && Clock::now() < give_up) {
      if (!write_some(socket_.get(), &unsent_, &why)) return;
      pollfd fd{socket_.get(), static_cast<short>(POLLIN | (unsent_.empty() ? 0 : POLLOUT)), 0};
      const auto deadline = session_.next_deadline();
      ::poll(&fd, 1, poll_timeout(deadline && *deadline < give_up ? deadline : give_up));
      if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
          !read_some(socket_.get(), session_, &out, &why)) {
        return;
      }
      session_.expire(Clock::now(), &out);
      keep(out);
    }
  }

  host::UniqueFd socket_;
  std::string name_;
  host::EventFd wakeup_;
  rfc2217::Session session_;  // line thread only, once it runs
  const bool settings_go_nowhere_;
  std::string unsent_;        // line thread only: bytes for the server
  std::string held_;          // line thread only: data the inbox had no room for yet
  // Line thread only: receive errors (RxError bits) for the held byte at `at`; one at
  // held_.size() waits for the next byte to come.
  struct HeldErrors {
    std::size_t at;
    uint8_t errors;
  };
  std::deque<HeldErrors> held_errors_;
  RequestQueue queue_;
  std::atomic<uint8_t> inputs_{0};
  std::atomic<bool> want_room_{false};  // send() found the queue full
  std::atomic<bool> polling_{false};    // the line's thread may be waiting in poll
  std::atomic<bool> lost_{false};       // the connection is gone and reported
  std::atomic<bool> suspended_{false};  // the server suspended our data
  std::atomic<bool> stop_{false};
  std::mutex notes_mutex_;    // notes only, never the CPU thread's path
  NoteSink* note_sink_ = nullptr;
  std::atomic<bool> attached_{false};
  std::vector<std::string> early_notes_;
  InboxSlot inbox_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Line> open_rfc2217_line(std::string_view setting, std::string_view address,
                                        std::string* error) {
  const auto fail = [&](std::string_view reason) -> std::unique_ptr<Line> {
    if (error != nullptr) *error = line_error(setting, reason);
    return nullptr;
  };
  host::UniqueFd socket = connect_line_address(setting, address, "rfc2217:HOST:PORT", error);
  if (!socket.valid()) return nullptr;
  std::string why;
  host::EventFd wakeup;
  if (!wakeup.ok()) return fail(std::string("eventfd: ") + strerror(errno));

  // Negotiate before the machine runs, so that the first setting the driver makes reaches
  // the port before the first byte it sends.
  rfc2217::Session session(rfc2217::Role::kClient, kAckBound);
  rfc2217::Output opened;
  session.start(&opened);
  const auto give_up = Clock::now() + kAgreeBound;
  // Once agreed, the modem state the server reports then is awaited a little too, so the
  // controller starts from the port's handshake lines, not from lines assumed on.
  std::optional<Clock::time_point> state_give_up;
  const auto negotiating = [&] {
    if (session.com_port_refused()) return false;
    if (!session.com_port_agreed()) return Clock::now() < give_up;
    if (!state_give_up) state_give_up = Clock::now() + kAckBound;
    return !session.modem_state() && Clock::now() < *state_give_up;
  };
  while (negotiating()) {
    if (!write_some(socket.get(), &opened.wire, &why)) break;
    pollfd fd{socket.get(), static_cast<short>(POLLIN | (opened.wire.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&fd, 1, poll_timeout(state_give_up.value_or(give_up))) > 0 &&
        !read_some(socket.get(), session, &opened, &why)) {
      break;
    }
  }
  if (!why.empty()) return fail(why);
  if (!session.com_port_agreed() && !session.com_port_refused()) {
    // A server that keeps the connection and says nothing is most often a raw TCP port.
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name,
                 line_error(setting, "the server does not answer RFC 2217 (a raw TCP port is tcp:" +
                                         std::string(address) + ")")
                     .c_str());
    opened.notes.push_back("rfc2217: no answer to COM-PORT-OPTION within " +
                           std::to_string(kAgreeBound.count()) +
                           " ms: settings are held until the server agrees");
  }
  const bool refused = session.com_port_refused();
  opened.data.clear();  // bytes before the machine runs belong to no dialogue of ours
  return std::make_unique<Rfc2217Line>(std::move(socket), std::string(setting),
                                       std::move(wakeup), std::move(session), std::move(opened),
                                       refused);
}

}  // namespace line
