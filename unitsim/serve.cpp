// The `unitsim` program's serving: LINE opened through the line table (with `pty` and
// `listen:PORT` as rows of the program's own), and the unit pumped onto it; listen: serves
// every connection at once, each on a thread of its own.
#include "unitsim/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/host/exit_signals.h"
#include "platform/host/fd.h"
#include "platform/host/socket.h"
#include "platform/host/terminal_mode.h"
#include "platform/line/conditions.h"
#include "platform/line/lines.h"
#include "platform/line/pacing.h"
#include "unitsim/pump.h"
#include "unitsim/recording.h"
#include "unitsim/reply_runner.h"

namespace unitsim {
namespace {

using Clock = FarEnd::Clock;
using host::UniqueFd;

constexpr int kListenBacklog = SOMAXCONN;
// Connections listen: serves at once, a thread each. At the limit a new client first closes
// a connection that has never had a command answered, else the one silent longest.
constexpr std::size_t kMaxConnections = 256;
// Connections of one source address at once: beyond it the newest of its own is refused.
constexpr std::size_t kMaxConnectionsPerAddress = 64;

std::string reason() { return std::strerror(errno); }

void say(const std::string& text) { std::fprintf(stderr, "unitsim: %s\n", text.c_str()); }

int fail(const std::string& message) {
  say(message);
  return 1;
}

// What the program serves: the options, and the recorded unit when one is played.
struct Service {
  const ProgramOptions& options;
  std::optional<Recording> recording;

  // A fresh unit, for the line or for one connection.
  std::unique_ptr<FarEnd> make_unit() const {
    if (recording) {
      return std::make_unique<ReplayRunner>(*recording, options.replay_options, say, Clock::now());
    }
    return std::make_unique<ReplyRunner>(options.scenario);
  }
};

// A pty's master as the line, its slave held open for the whole run: the raw settings stay
// put between clients, and the master sees no hang-up when a client closes.
class PtyLine final : public line::Line {
 public:
  PtyLine(std::unique_ptr<line::Line> master, UniqueFd slave)
      : master_(std::move(master)), slave_(std::move(slave)) {}
  void attach(line::LineInbox* inbox) override { master_->attach(inbox); }
  bool send(uint8_t byte) override { return master_->send(byte); }
  bool flush() override { return master_->flush(); }
  line::SetResult set_format(const line::Format& format) override {
    return master_->set_format(format);
  }
  line::SetResult set_modem_outputs(line::ModemOutputs outputs) override {
    return master_->set_modem_outputs(outputs);
  }
  line::SetResult set_break(bool on) override { return master_->set_break(on); }
  line::ModemInputs modem_inputs() const override { return master_->modem_inputs(); }
  std::string name() const override { return master_->name(); }
  line::Delivery delivery() const override { return master_->delivery(); }
  void poll() override { master_->poll(); }
  bool polls_only_into_empty_inbox() const override {
    return master_->polls_only_into_empty_inbox();
  }
  line::PollGate poll_gate() const override { return master_->poll_gate(); }
  line::WakeWord wake_word() const override { return master_->wake_word(); }
  line::WakeFd wake_fd() override { return master_->wake_fd(); }

 private:
  std::unique_ptr<line::Line> master_;
  UniqueFd slave_;
};

std::unique_ptr<line::Line> open_pty(std::string_view setting, std::string* error) {
  const auto failed = [&](const std::string& why) {
    *error = line::line_error(setting, why);
    return nullptr;
  };
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return failed("posix_openpt: " + reason());
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
    return failed("grantpt/unlockpt: " + reason());
  }
  char path[256];
  if (ptsname_r(master.get(), path, sizeof path) != 0) return failed("ptsname: " + reason());
  UniqueFd slave(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return failed(std::string(path) + ": " + reason());
  if (!host::set_raw(slave.get(), 0))
    return failed(std::string(path) + ": cannot set raw mode: " + reason());
  std::unique_ptr<line::Line> line = line::make_fd_line(master.release(), path, false);
  if (line == nullptr) return failed("eventfd: " + reason());
  return std::make_unique<PtyLine>(std::move(line), std::move(slave));
}

// What `listen:PORT` opens: the listening socket. Not a wire itself: its connections are.
class ListeningLine final : public line::Line {
 public:
  explicit ListeningLine(UniqueFd socket) : socket_(std::move(socket)) {}
  int fd() const { return socket_.get(); }
  void attach(line::LineInbox*) override {}
  bool send(uint8_t) override { return false; }
  line::SetResult set_format(const line::Format&) override { return line::SetResult::kUnsupported; }
  line::SetResult set_modem_outputs(line::ModemOutputs) override {
    return line::SetResult::kUnsupported;
  }
  line::SetResult set_break(bool) override { return line::SetResult::kUnsupported; }
  line::ModemInputs modem_inputs() const override { return {}; }
  std::string name() const override { return host::local_address(socket_.get()); }

 private:
  UniqueFd socket_;
};

// The program's own rows of the line table. `listening` is set when listen: was opened.
std::array<line::LineKind, 3> own_kinds(const ProgramOptions& options, ListeningLine** listening) {
  return {{
      {"pty", line::SettingForm::kWord, "pty",
       [](std::string_view setting, std::string_view, std::string* error) {
         return open_pty(setting, error);
       }},
      {"listen", line::SettingForm::kWordArgument, "listen:PORT",
       [&options, listening](std::string_view setting, std::string_view port,
                             std::string* error) -> std::unique_ptr<line::Line> {
         if (!host::is_port(port, 0)) {
           *error = line::line_error(setting,
                                     "bad port '" + std::string(port) + "' (expected 0 to 65535)");
           return nullptr;
         }
         std::string why;
         UniqueFd socket = host::listen_tcp(options.bind, std::string(port), kListenBacklog, &why);
         if (!socket.valid()) {
           *error = line::line_error(setting, why);
           return nullptr;
         }
         auto line = std::make_unique<ListeningLine>(std::move(socket));
         *listening = line.get();
         return line;
       }},
      // A loopback plug would hand the unit its own replies, without end.
      {"loop", line::SettingForm::kWordOptions, "",
       [](std::string_view setting, std::string_view, std::string* error) {
         *error = line::line_error(setting, "a loopback plug has no far end to serve");
         return std::unique_ptr<line::Line>();
       }},
  }};
}

// The conditions the program carries out: pacing, which spaces the unit's bytes at the
// line's character time (the faults belong to a machine's wire).
bool only_paced(const line::Conditions& conditions) {
  line::Conditions paced;
  paced.paced = conditions.paced;
  paced.seed = conditions.seed;
  return conditions == paced;
}

PumpSettings pump_settings(const ProgramOptions& options) {
  PumpSettings settings;
  if (options.baud != 0) {
    line::Format format;
    format.baud = static_cast<uint32_t>(options.baud);
    settings.format = format;
  }
  return settings;
}

std::chrono::microseconds byte_time(const PumpSettings& settings) {
  const uint64_t ns = line::byte_time_ns(settings.format.value_or(line::Format{}));
  return std::chrono::microseconds((ns + 999) / 1000);
}

// A tcp: peer that closes or resets the connection ends the service, as a client's end.
bool closed_by_peer(const std::string& why) {
  return why == "connection closed by the peer" ||
         why == std::string("connection lost: ") + std::strerror(ECONNRESET);
}

int serve_line(const Service& service, line::Line& wire, bool paced) {
  const std::unique_ptr<FarEnd> unit = service.make_unit();
  const PumpSettings settings = pump_settings(service.options);
  if (paced) unit->set_byte_delay(byte_time(settings));
  Pump pump(wire, *unit, settings);
  std::string why;
  switch (pump.run(&why)) {
    case PumpEnd::kStrict:
      return 1;
    case PumpEnd::kLost:
      if (service.options.line.kind == LineSpec::Kind::kTcp && closed_by_peer(why)) return 0;
      return fail(line::line_error(service.options.line_text, why));
    case PumpEnd::kIdle:
    case PumpEnd::kStopped:
      return 0;
  }
  return 1;
}

// The connections that listen: serves, each a fresh dialogue with a fresh unit on a thread of
// its own, so a client that says nothing holds no other back. Each thread ends the process
// on an ending signal; the destructor joins them all.
class Connections {
 public:
  explicit Connections(const Service& service) : service_(service) {}
  ~Connections() {
    for (Served& served : served_) {
      served.pump->stop();
      served.thread.join();
    }
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  int ended_fd() const { return ended_.fd(); }
  bool strict_failure() const { return strict_failure_.load(); }

  // Serves `connection` from `source` (its address without the port). Room is made first when
  // the source or the whole are at their bound (stop_one); a source whose connections have
  // all been answered is refused the new one.
  void start(UniqueFd connection, const std::string& source) {
    std::size_t from_source = 0;
    for (const Served& served : served_) {
      from_source += served.source == source && !served.done.load() ? 1 : 0;
    }
    if (from_source >= kMaxConnectionsPerAddress && !stop_one(&source)) {
      say("refused a connection from " + host::peer_address(connection.get()) + ": " +
          std::to_string(kMaxConnectionsPerAddress) + " answered ones of " + source + " are open");
      return;
    }
    if (served_.size() >= kMaxConnections) stop_one(nullptr);
    const std::string peer = host::peer_address(connection.get());
    std::unique_ptr<line::Line> wire = line::make_fd_line(connection.release(), peer, false);
    if (wire == nullptr) return;
    served_.emplace_back();
    Served& served = served_.back();
    served.source = source;
    served.unit = service_.make_unit();
    served.wire = std::move(wire);
    PumpSettings settings;
    settings.telnet = service_.options.rfc2217 ? &served.telnet : nullptr;
    settings.pace = service_.options.pace;
    settings.idle = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(service_.options.idle_seconds));
    served.pump = std::make_unique<Pump>(*served.wire, *served.unit, settings);
    served.thread = std::thread([this, &served, peer] {
      std::string why;
      const PumpEnd end = served.pump->run(&why);
      if (end == PumpEnd::kStrict) strict_failure_.store(true);
      if (end == PumpEnd::kIdle) say("closed the connection from " + peer + ": silent too long");
      if (end == PumpEnd::kStopped) say("closed the connection from " + peer + ": " + served.why);
      served.done.store(true);
      ended_.signal();
    });
  }

  // Joins the threads whose connection ended.
  void reap() {
    ended_.drain();
    for (auto it = served_.begin(); it != served_.end();) {
      if (!it->done.load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = served_.erase(it);
    }
  }

 private:
  struct Served {
    std::string source;
    std::string why;  // why it was stopped, written before
    Rfc2217Service telnet;
    std::unique_ptr<FarEnd> unit;
    std::unique_ptr<line::Line> wire;
    std::unique_ptr<Pump> pump;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // Closes one connection to make room (of `source` only, when given) and waits for it, so
  // the count stays at the bound: the one silent longest of those never answered, else, for
  // the whole only, the one silent longest. false when none may be closed.
  bool stop_one(const std::string* source) {
    Served* chosen = nullptr;
    const auto before = [](const Served& a, const Served& b) {
      if (a.pump->answered() != b.pump->answered()) return !a.pump->answered();
      return a.pump->last_heard() < b.pump->last_heard();
    };
    for (Served& served : served_) {
      if (served.done.load() || (source != nullptr && served.source != *source)) continue;
      if (chosen == nullptr || before(served, *chosen)) chosen = &served;
    }
    if (chosen == nullptr || (source != nullptr && chosen->pump->answered())) return false;
    chosen->why = chosen->pump->answered() ? "silent longest, making room for a new one"
                                           : "never answered, silent longest, making room for "
                                             "a new one";
    chosen->pump->stop();
    chosen->thread.join();
    served_.remove_if([chosen](const Served& served) { return &served == chosen; });
    return true;
  }

  const Service& service_;
  host::EventFd ended_;
  std::atomic<bool> strict_failure_{false};
  std::list<Served> served_;
};

int serve_listening(const Service& service, ListeningLine& listening) {
  std::fprintf(stderr, "unitsim: listening on %s\n", listening.name().c_str());
  std::fflush(stderr);
  Connections connections(service);
  const int end_fd = host::end_wake_descriptor();
  while (true) {
    host::end_if_signalled();
    connections.reap();
    if (connections.strict_failure()) return 1;
    pollfd fds[3] = {
        {listening.fd(), POLLIN, 0}, {end_fd, POLLIN, 0}, {connections.ended_fd(), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + reason());
    }
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd connection(accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    const std::string peer = host::peer_address(connection.get());
    connections.start(std::move(connection), peer.substr(0, peer.rfind(':')));
  }
}

}  // namespace

int run_program(const ProgramOptions& options) {
  Service service{options, std::nullopt};
  if (!options.replay.empty()) {
    Recording recording;
    std::string error;
    if (!load_recording(options.replay, &recording, &error)) {
      // A directory is refused as every program refuses one: "unitsim: DIR: Is a directory".
      const bool directory = error == options.replay + ": " + std::strerror(EISDIR);
      std::fprintf(stderr, directory ? "unitsim: %s\n" : "unitsim: replay %s\n", error.c_str());
      return 1;
    }
    service.recording = std::move(recording);
  }
  // A peer that closes mid-write is a closed peer, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  host::end_signals_in_order();
  ListeningLine* listening = nullptr;
  const auto kinds = own_kinds(options, &listening);
  std::string error;
  std::optional<line::Conditions> conditions;
  std::unique_ptr<line::Line> wire = line::open_line(options.line_text, &error, &conditions, kinds);
  if (wire == nullptr) return fail(error);
  if (conditions && !only_paced(*conditions)) {
    return fail(line::line_error(options.line_text, "unitsim takes only paced of the conditions"));
  }
  if (listening != nullptr) return serve_listening(service, *listening);
  if (options.line.kind == LineSpec::Kind::kPty) {
    std::fprintf(stderr, "unitsim: serving %s\n", wire->name().c_str());
    std::fflush(stderr);
  }
  return serve_line(service, *wire, conditions && conditions->paced);
}

}  // namespace unitsim
