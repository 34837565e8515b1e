// rsterm's loop on the driver's calls: received bytes to the screen, keys and piped input to
// the outgoing part, a script before the keyboard, and the menu behind the prefix key, a
// table of keys (break, DTR and RTS, modem lines, settings shown and changed, echo, hex,
// timestamps, log, files). Messages go to standard error.
#include "tools/rsterm_session.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "cli/line_option.h"
#include "cli/settings_text.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "tools/rsterm_exec.h"
#include "tools/rsterm_outgoing.h"
#include "tools/rsterm_prompt.h"
#include "tools/rsterm_receive_watch.h"
#include "tools/rsterm_screen.h"
#include "tools/rsterm_script.h"
#include "tools/rsterm_script_run.h"
#include "tools/rsterm_share.h"
#include "tools/rsterm_transfer.h"

namespace rsterm {
namespace {

// The key that ends the session of the library's terminal loop, kept for --at-quits.
constexpr uint8_t kAtKey = '@';
constexpr uint8_t kTab = '\t';
// Received bytes shown per pass, so typing is still read while a stream arrives.
constexpr int kBytesPerPass = 512;
// After input has ended, output that the far end holds back (XOFF, CTS off) for this many
// seconds without a byte leaving ends the session with a failure.
constexpr uint32_t kHeldLimitSeconds = 10;
// How often a lost line is looked for again.
constexpr uint16_t kReconnectUnits = 50;  // 500 ms

const char* machine_name(int16_t machine) {
  switch (machine) {
    case RS_MACHINE_IBMPC: return "IBM PC";
    case RS_MACHINE_J3100: return "J3100";
    case RS_MACHINE_AX: return "AX";
    default: return "PC-9801";
  }
}

std::string frame_text(const AppSettings& s) {
  char text[16];
  cli_frame_text(&s, text, sizeof text);
  return text;
}

const char* on_off(bool on) { return on ? "on" : "off"; }

class Session final : ScriptLine {
 public:
  Session(const Options& options, const Script& script)
      : options_(options),
        script_(script),
        script_run_(script, *this),
        settings_(options.settings),
        screen_(options.maps, options.hex, options.timestamps, options.timestamp_format,
                options.gap_ms),
        outgoing_(options),
        protocol_(options.protocol),
        echo_(options.echo),
        dtr_(options.dtr),
        rts_(options.rts),
        log_path_(options.log_path) {}

  int run();

 private:
  int open_session();
  void pass_until_ended(bool reconnecting);
  int close_session(bool scripting);

  // What the session does with its pass: run the script (the keyboard waits), read keys,
  // take the key after the prefix, type the answer to a question, send what is left after
  // the input ended, or nothing more.
  enum class Mode { kScript, kKeys, kMenuKey, kAnswer, kDrain, kEnded };
  // The question an answer is typed to.
  enum class Question { kSettings, kSendFile, kReceiveFile, kCommand };
  struct MenuKey {
    char key;
    const char* listed;  // what the list of keys says of it
    void (Session::*act)();
  };
  static const MenuKey kMenu[];

  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool open_port(const AppSettings& s);
  void begin_keys();
  // Shows what the ring holds, at most `most` bytes; whether any came.
  bool show_received(int most);
  void take_key(uint8_t key);
  void menu_key(uint8_t key);
  void send_key(uint8_t key);
  void set_lines();
  void end(int status);
  void drain();
  bool await_line();
  void run_script();
  void start_drain();

  // The menu's keys.
  void quit() { end(status_); }
  void send_at() { send_key(kAtKey); }
  void break_key();
  void toggle_dtr();
  void toggle_rts();
  void show_modem_lines();
  void show_settings();
  void ask_settings() { ask(Question::kSettings); }
  void ask_send_file() { ask(Question::kSendFile); }
  void ask_receive_file() { ask(Question::kReceiveFile); }
  void ask_command() { ask(Question::kCommand); }
  // Runs `command` on the line; its end as the shell's status.
  int run_command(const std::string& command);
  void toggle_echo();
  void toggle_hex();
  void toggle_timestamps();
  void toggle_log();
  void pulse_dtr();
  void list_menu();
  void watch_quiet(bool received);
  // The socket's clients served; true when anything moved.
  bool serve_share();
  // With the line shared, the interval timer wakes the loop every tick while nothing else
  // has it, since a client's bytes wake no emulated machine.
  void tick_for_share(bool moved);

  void ask(Question question);
  void answer_key(uint8_t key);
  std::string question_text() const;
  void change_settings(const std::string& text);
  void transfer(Question kind, const std::string& path);

  // ScriptLine.
  void send(const std::string& bytes) override { outgoing_.bytes(bytes); }
  bool sending() const override { return outgoing_.sending(); }
  void set_dtr(bool on) override;
  void set_rts(bool on) override;
  void log(const std::string& text) override;
  void send_break() override;

  const Options& options_;
  const Script& script_;
  ScriptRun script_run_;
  AppSettings settings_;
  Screen screen_;
  Outgoing outgoing_;
  Mode mode_ = Mode::kKeys;
  Question question_ = Question::kSettings;
  Protocol protocol_;  // of Ctrl-T f and g
  PromptLine prompt_;
  bool raw_ = false;  // the console is raw; put back at the end
  bool echo_;
  bool dtr_;
  bool rts_;
  bool quiet_timing_ = false;  // the interval timer measures the line's quiet (--exit-after)
  LineShare share_;
  bool ticking_ = false;       // the interval timer runs a tick for the share
  uint32_t quiet_ms_ = 0;      // with the line shared: the quiet counted in ticks
  uint32_t received_ = 0;
  uint32_t lost_ = 0;  // received bytes the full ring dropped
  std::string log_path_;
  int status_ = 0;
  // While draining: when a byte last left, and how many had by then.
  uint32_t held_since_ = 0;
  uint32_t sent_before_ = 0;
};

const Session::MenuKey Session::kMenu[] = {
    {'q', "quit", &Session::quit},
    {'@', "send @", &Session::send_at},
    {'b', "break", &Session::break_key},
    {'d', "DTR", &Session::toggle_dtr},
    {'r', "RTS", &Session::toggle_rts},
    {'m', "modem lines", &Session::show_modem_lines},
    {'i', "settings and counts", &Session::show_settings},
    {'s', "change the settings", &Session::ask_settings},
    {'f', "send a file", &Session::ask_send_file},
    {'g', "receive a file", &Session::ask_receive_file},
    {'e', "local echo", &Session::toggle_echo},
    {'h', "hex view", &Session::toggle_hex},
    {'t', "timestamps", &Session::toggle_timestamps},
    {'l', "log file", &Session::toggle_log},
    {'p', "pulse DTR", &Session::pulse_dtr},
    {'x', "run a command on the line", &Session::ask_command},
    {'?', "this list", &Session::list_menu},
};

void Session::say(const char* format, ...) {
  std::fflush(stdout);
  std::fputs(screen_.at_line_start() ? "[rsterm] " : "\n[rsterm] ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  screen_.mark_line_start();
}

bool Session::open_port(const AppSettings& s) {
  if (rs_open(s.machine, s.baud, s.data_bits, s.parity, s.stop_bits, s.flow, s.port_index) != 0) {
    return false;
  }
  watch_receive_ring();
  outgoing_.set_settings(s);
  return true;
}

void Session::begin_keys() {
  console_raw_begin();
  raw_ = true;
  mode_ = Mode::kKeys;
}

bool Session::show_received(int most) {
  int i = 0;
  for (; i < most && rs_rxcount() != 0; ++i) {
    const uint8_t byte = static_cast<uint8_t>(rs_getc());
    screen_.received(byte);
    ++received_;
    if (mode_ == Mode::kScript) script_run_.received(byte);
    if (share_.listening()) share_.received(byte);
  }
  lost_ += take_lost_bytes();
  return i != 0;
}

// --exit-after on the interval timer, restarted by every byte received, while nothing else
// (the script, a delay between bytes sent) has the timer.
void Session::watch_quiet(bool received) {
  if (options_.exit_after_ms == 0 || share_.listening()) return;
  if (mode_ == Mode::kScript || outgoing_.sending()) {
    quiet_timing_ = false;
    return;
  }
  if (received || !quiet_timing_) {
    rs_timer_start(timer_units(options_.exit_after_ms));
    quiet_timing_ = true;
  } else if (rs_timer_expired() != 0) {
    say("the line was quiet for %u ms", static_cast<unsigned>(options_.exit_after_ms));
    end(status_);
  }
}

void Session::send_key(uint8_t key) {
  outgoing_.key(key);
  if (echo_) screen_.typed(key);
}

void Session::end(int status) {
  status_ = status;
  mode_ = Mode::kEnded;
}

// Piped input is data, the end key and the menu key included.
void Session::take_key(uint8_t key) {
  if (mode_ == Mode::kAnswer) {
    answer_key(key);
  } else if (!options_.keys_typed) {
    send_key(key);
  } else if (mode_ == Mode::kMenuKey) {
    mode_ = Mode::kKeys;
    menu_key(key);
  } else if (key == options_.prefix) {
    mode_ = Mode::kMenuKey;
  } else if (key == kAtKey && options_.at_quits) {
    end(status_);
  } else {
    send_key(key);
  }
}

void Session::menu_key(uint8_t key) {
  if (key == options_.prefix) {
    send_key(key);
    return;
  }
  const char lower = static_cast<char>(std::tolower(key));
  for (const MenuKey& entry : kMenu) {
    if (entry.key == lower) {
      (this->*entry.act)();
      return;
    }
  }
  say("no menu key %s; %s ? lists them", key_name(key).c_str(), key_name(options_.prefix).c_str());
}

void Session::set_lines() { rs_set_control_lines(dtr_, rts_); }

void Session::send_break() {
  // The break runs on the interval timer, which a delay in progress gives up.
  outgoing_.stop_pacing();
  rs_break();
  // The PC-9801 leaves its break in the normal command, with DTR and RTS on.
  if (!dtr_ || !rts_) set_lines();
}

void Session::break_key() {
  send_break();
  say("break sent");
}

void Session::toggle_dtr() {
  set_dtr(!dtr_);
  say("DTR %s", on_off(dtr_));
}

void Session::toggle_rts() {
  set_rts(!rts_);
  say("RTS %s", on_off(rts_));
}

bool Session::serve_share() {
  std::string to_line;
  std::vector<std::string> notes;
  const bool moved = share_.pass(&to_line, &notes);
  for (const std::string& note : notes) say("%s", note.c_str());
  outgoing_.bytes(to_line);
  return moved;
}

void Session::tick_for_share(bool moved) {
  // The IBM type's interval runs in 55 ms ticks.
  const uint32_t tick_ms = rs_is_ibm(settings_.machine) ? 55 : 10;
  if (moved) quiet_ms_ = 0;
  if (mode_ == Mode::kScript || outgoing_.sending()) {
    ticking_ = false;
    return;
  }
  if (ticking_) {
    if (rs_timer_expired() == 0) return;
    ticking_ = false;
    quiet_ms_ += tick_ms;
    if (options_.exit_after_ms != 0 && quiet_ms_ >= options_.exit_after_ms) {
      say("the line was quiet for %u ms", static_cast<unsigned>(options_.exit_after_ms));
      end(status_);
      return;
    }
  }
  rs_timer_start(1);
  ticking_ = true;
}

// DTR turned over for --pulse milliseconds (a board's reset), received bytes shown meanwhile.
void Session::pulse_dtr() {
  outgoing_.stop_pacing();
  quiet_timing_ = false;
  ticking_ = false;
  set_dtr(!dtr_);
  rs_timer_start(timer_units(options_.pulse_ms));
  while (rs_timer_expired() == 0) show_received(kBytesPerPass);
  set_dtr(!dtr_);
  say("DTR pulsed %s for %u ms", on_off(!dtr_), static_cast<unsigned>(options_.pulse_ms));
}

void Session::toggle_echo() {
  echo_ = !echo_;
  say("local echo %s", on_off(echo_));
}

void Session::toggle_hex() { say("hex view %s", on_off(screen_.toggle_hex())); }

void Session::toggle_timestamps() { say("timestamps %s", on_off(screen_.toggle_timestamps())); }

void Session::list_menu() {
  const std::string prefix = key_name(options_.prefix);
  std::string keys;
  for (const MenuKey& entry : kMenu) {
    keys += std::string(keys.empty() ? "" : ", ") + entry.key + " " + entry.listed;
    if (entry.key == 'l') keys += ", " + prefix + " send " + prefix;
  }
  say("%s then: %s; %s", prefix.c_str(), keys.c_str(),
      options_.at_quits ? "@ alone also ends the session" : "@ alone is sent as any key");
}

void Session::show_modem_lines() {
  const ModemLines l = read_modem_lines(settings_.machine);
  say("CTS %s, DSR %s, CD %s, RI %s; DTR %s, RTS %s; output %s", on_off(l.cts), on_off(l.dsr),
      on_off(l.cd), l.ri_known ? on_off(l.ri) : "not reported on the PC-9801", on_off(dtr_),
      on_off(rts_), l.held ? "held by XOFF" : "allowed");
}

void Session::show_settings() {
  const AppSettings& s = settings_;
  const char* enter = options_.enter == Enter::kCr   ? "CR"
                      : options_.enter == Enter::kLf ? "LF"
                                                     : "CR LF";
  say("%s at %s, %s, XON/XOFF %s; Enter sends %s; echo %s, hex %s, timestamps %s, log %s; "
      "received %u bytes, sent %u, %u waiting to be sent",
      cli_line_name(), frame_text(s).c_str(), machine_name(s.machine), on_off(s.flow != 0),
      enter, on_off(echo_), on_off(screen_.hex()), on_off(screen_.timestamps()),
      screen_.logging() ? screen_.log_path().c_str() : "off", static_cast<unsigned>(received_),
      static_cast<unsigned>(outgoing_.sent()), static_cast<unsigned>(outgoing_.waiting()));
}

void Session::toggle_log() {
  if (screen_.logging()) {
    screen_.stop_log();
    say("log %s closed", screen_.log_path().c_str());
    return;
  }
  if (log_path_.empty()) log_path_ = default_log_path();
  std::string error;
  if (screen_.start_log(log_path_, &error)) {
    say("logging received bytes to %s", log_path_.c_str());
  } else {
    say("%s", error.c_str());
  }
}

// The question goes on an [rsterm] line of standard error and the answer is typed after it.
void Session::ask(Question question) {
  if (question == Question::kSendFile || question == Question::kReceiveFile) {
    const std::string refusal = transfer_refusal(settings_);
    if (!refusal.empty()) {
      say("%s", refusal.c_str());
      return;
    }
  }
  question_ = question;
  mode_ = Mode::kAnswer;
  prompt_.ask(question_text().c_str(), screen_.at_line_start());
}

std::string Session::question_text() const {
  // A file goes by the protocol the question names; Tab names the next.
  const std::string by = std::string(" by ") + protocol_name(protocol_) +
                         " (Tab: another protocol; Escape: none): ";
  switch (question_) {
    case Question::kSendFile: return "file to send" + by;
    case Question::kReceiveFile: return "file to receive into" + by;
    case Question::kCommand: return "command to run on the line (Escape: none): ";
    default: return "new settings, as 19200 8E1 (Enter applies, Escape keeps): ";
  }
}

void Session::answer_key(uint8_t key) {
  const bool file = question_ == Question::kSendFile || question_ == Question::kReceiveFile;
  if (key == kTab && file) {
    protocol_ = protocol_ == Protocol::kYmodem
                    ? Protocol::kBlock
                    : static_cast<Protocol>(static_cast<int>(protocol_) + 1);
    prompt_.restate(question_text().c_str());
    return;
  }
  const PromptLine::Result result = prompt_.key(key);
  if (result == PromptLine::Result::kTyping) return;
  mode_ = Mode::kKeys;
  screen_.mark_line_start();
  if (result == PromptLine::Result::kWithdrawn) {
    if (question_ == Question::kSettings) {
      say("settings kept at %s", frame_text(settings_).c_str());
    } else if (question_ == Question::kCommand) {
      say("no command: the session goes on");
    } else {
      say("no file: the session goes on");
    }
  } else if (question_ == Question::kSettings) {
    change_settings(prompt_.answer());
  } else if (question_ == Question::kCommand) {
    if (prompt_.answer().empty()) {
      say("no command given");
    } else {
      run_command(prompt_.answer());
    }
  } else {
    transfer(question_, prompt_.answer());
  }
}

// New settings take effect in place, once what waits in the ring has gone where the far end
// allows it: the rate and the frame are reprogrammed, the port stays open and DTR and RTS
// stay as they are (the PC-9801's USART needs a reset for a new frame, which its next
// command undoes at once).
void Session::change_settings(const std::string& text) {
  AppSettings next = settings_;
  if (!apply_settings_text(text, &next)) {
    say("'%s': give any of a rate (75 to 38400; 57600 and 115200 on the IBM type), data "
        "bits (5 to 8), parity (N, O, E) and stop bits (1, 1.5, 2), as 19200 8E1; settings "
        "kept at %s",
        text.c_str(), frame_text(settings_).c_str());
    return;
  }
  outgoing_.send_ring();
  outgoing_.stop_pacing();
  show_received(kBytesPerPass);
  if (next.baud != settings_.baud && rs_set_rate(next.baud) != 0) {
    say("the port cannot run at %s; it stays at %s", frame_text(next).c_str(),
        frame_text(settings_).c_str());
    return;
  }
  if (next.data_bits != settings_.data_bits || next.parity != settings_.parity ||
      next.stop_bits != settings_.stop_bits) {
    rs_set_frame(next.data_bits, next.parity, next.stop_bits, dtr_, rts_);
  }
  settings_ = next;
  outgoing_.set_settings(settings_);
  say("settings now %s", frame_text(settings_).c_str());
}

void Session::transfer(Question kind, const std::string& path) {
  if (path.empty()) {
    say("no file given");
    return;
  }
  // What arrived before belongs to the session; the transfer runs the interval timer itself.
  show_received(kBytesPerPass);
  outgoing_.stop_pacing();
  std::fflush(stdout);
  quiet_timing_ = false;
  ticking_ = false;
  const std::string result = kind == Question::kSendFile
                                 ? send_file(path, protocol_)
                                 : receive_file(path, protocol_, options_.trim);
  say("%s", result.c_str());
}

// What arrived before belongs to the session, what waits to be sent goes first; the command
// then has the line, and the interval timer, to itself.
int Session::run_command(const std::string& command) {
  show_received(kBytesPerPass);
  outgoing_.stop_pacing();
  outgoing_.send_ring();
  quiet_timing_ = false;
  ticking_ = false;
  const bool keys = options_.keys_typed && !options_.read_only;
  if (keys) {
    say("running '%s' on the line; %s q stops it", command.c_str(),
        key_name(options_.prefix).c_str());
  } else {
    say("running '%s' on the line", command.c_str());
  }
  const CommandEnd end = run_on_line(command, options_.prefix, keys, outgoing_.step());
  lost_ += take_lost_bytes();
  say("'%s' %s", command.c_str(), end.text.c_str());
  return end.status;
}

void Session::set_dtr(bool on) {
  dtr_ = on;
  set_lines();
}

void Session::set_rts(bool on) {
  rts_ = on;
  set_lines();
}

void Session::log(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s%s\n", screen_.at_line_start() ? "" : "\n", text.c_str());
  screen_.mark_line_start();
}

// At the script's end the keyboard follows at a terminal; piped input is not read at all.
void Session::run_script() {
  switch (script_run_.step()) {
    case ScriptRun::State::kRunning:
      return;
    case ScriptRun::State::kFailed:
      std::fflush(stdout);
      std::fputs(screen_.at_line_start() ? "" : "\n", stderr);
      std::fputs(script_run_.failure().c_str(), stderr);
      screen_.mark_line_start();
      end(1);
      return;
    case ScriptRun::State::kDone:
      if (options_.read_only) {
        mode_ = Mode::kKeys;
      } else if (options_.keys_typed) {
        begin_keys();
      } else {
        start_drain();
      }
      return;
  }
}

// The line is lost: say so once, then try it again every 500 ms until it opens (true) or
// the menu's quit ends the wait (false). The line comes back as it stood: rate, frame,
// modem outputs.
bool Session::await_line() {
  const std::string prefix = key_name(options_.prefix);
  if (options_.read_only) {
    say("%s; waiting for it to come back", line_lost_message());
  } else {
    say("%s; waiting for it to come back (%s q ends the wait)", line_lost_message(),
        prefix.c_str());
  }
  bool menu_key = false;
  quiet_timing_ = false;
  ticking_ = false;
  for (;;) {
    rs_timer_start(kReconnectUnits);
    while (rs_timer_expired() == 0) {
      // A poll of the port: the machine sleeps until the timer runs out or a key comes.
      rs_rxcount();
      if (options_.read_only || console_key_ready() == 0) continue;
      const uint8_t key = console_read_key();
      if (menu_key && (key == 'q' || key == 'Q')) {
        rs_timer_cancel();
        return false;
      }
      menu_key = key == options_.prefix && !menu_key;
    }
    if (line_reopen() == 0) {
      say("line '%s' is back at %s", cli_line_name(), frame_text(settings_).c_str());
      return true;
    }
  }
}

void Session::start_drain() {
  mode_ = Mode::kDrain;
  held_since_ = clock_seconds();
  sent_before_ = outgoing_.sent();
}

// After the input ended: the session ends once all has left, or fails when the far end has
// held it back too long.
void Session::drain() {
  if (!outgoing_.sending()) {
    end(status_);
    return;
  }
  const uint32_t now = clock_seconds();
  if (outgoing_.sent() != sent_before_) {
    sent_before_ = outgoing_.sent();
    held_since_ = now;
  } else if (now - held_since_ > kHeldLimitSeconds) {
    say("input ended, but the far end held back the last %u bytes for %u s; they were not "
        "sent",
        static_cast<unsigned>(outgoing_.waiting()), static_cast<unsigned>(kHeldLimitSeconds));
    end(1);
  }
}

// Opens what the session needs before its first pass and greets: 0, or the exit status.
int Session::open_session() {
  if (options_.log_from_start) {
    std::string error;
    if (!screen_.start_log(log_path_, &error)) {
      std::fprintf(stderr, "rsterm: %s\n", error.c_str());
      return 1;
    }
  }
  if (!options_.baud_note.empty()) {
    std::fprintf(stderr, "rsterm: %s\n", options_.baud_note.c_str());
  }
  if (!options_.socket_address.empty()) {
    std::string error;
    if (!share_.listen(options_.socket_address, &error)) {
      std::fprintf(stderr, "rsterm: --socket %s\n", error.c_str());
      return 1;
    }
  }
  if (!open_port(settings_)) {
    std::fprintf(stderr, "rsterm: cannot open the serial port\n");
    return 1;
  }
  if (!dtr_ || !rts_) set_lines();
  const std::string prefix = key_name(options_.prefix);
  if (options_.read_only) {
    std::fprintf(stderr, "rsterm: connected to %s at %s (%s); read-only\n", cli_line_name(),
                 frame_text(settings_).c_str(), machine_name(settings_.machine));
  } else {
    std::fprintf(stderr, "rsterm: connected to %s at %s (%s); %s%s q ends the session, %s ? "
                 "lists the keys\n",
                 cli_line_name(), frame_text(settings_).c_str(), machine_name(settings_.machine),
                 options_.at_quits ? "@ or " : "", prefix.c_str(), prefix.c_str());
  }
  return 0;
}

// The passes until the session ends: what came is shown, what waits is sent, then the mode's
// step.
void Session::pass_until_ended(bool reconnecting) {
  while (mode_ != Mode::kEnded) {
    const bool received = show_received(kBytesPerPass);
    const bool served = share_.listening() && serve_share();
    outgoing_.pump();
    watch_quiet(received);
    if (share_.listening()) tick_for_share(received || served);
    if (mode_ == Mode::kEnded) break;
    if (mode_ == Mode::kScript) {
      run_script();
    } else if (mode_ == Mode::kDrain) {
      drain();
    } else if (reconnecting && rs_rxcount() == 0 && line_lost() != 0) {
      outgoing_.stop_pacing();
      if (!await_line()) end(1);
    } else if (outgoing_.full() || options_.read_only) {
      continue;
    } else if (console_key_ready()) {
      take_key(console_read_key());
    } else if (console_input_ended()) {
      start_drain();
    }
  }
}

// What the ring still holds was received before the end: it is shown; then the port closes
// and what was lost is said.
int Session::close_session(bool scripting) {
  show_received(static_cast<int>(rs_port.rx.size));
  if (raw_) console_raw_end();
  rs_close();
  std::fflush(stdout);
  if (!screen_.at_line_start()) std::fputc('\n', stderr);
  if (lost_ != 0) {
    std::fprintf(stderr, "rsterm: %u received bytes were lost: the receive ring was full\n",
                 static_cast<unsigned>(lost_));
    if (scripting) status_ = 1;
  }
  std::fputs("rsterm: session ended\n", stderr);
  return status_;
}

int Session::run() {
  const bool scripting = !script_.path.empty();
  // Only a person at a terminal, or a capture, is waited for; a rig ends on a lost line, as
  // the machine does.
  const bool reconnecting =
      options_.reconnect && (options_.keys_typed || options_.read_only) && !scripting;
  if (reconnecting) line_loss_to_program();
  if (const int status = open_session(); status != 0) return status;

  // A command given to run is the session; the keyboard comes after the script; with input
  // piped, not at all.
  if (!options_.exec_command.empty()) {
    if (options_.keys_typed && !options_.read_only) {
      console_raw_begin();
      raw_ = true;
    }
    end(run_command(options_.exec_command));
  } else if (scripting) {
    mode_ = Mode::kScript;
  } else if (!options_.read_only) {
    begin_keys();
  }
  pass_until_ended(reconnecting);
  return close_session(scripting);
}

}  // namespace

int run_session(const Options& options, const Script& script) {
  return Session(options, script).run();
}

int run_session(const Options& options) { return run_session(options, Script{}); }

}  // namespace rsterm
