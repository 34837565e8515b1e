// rsterm's loop on the driver's calls: received bytes to the screen, keys and piped input to
// the line (Enter and the line ends mapped as asked, paced when asked), a script before the
// keyboard, "@" to end, and the menu behind the prefix key (break, DTR and RTS, modem lines,
// settings shown and changed, echo, hex, timestamps, log, files). Messages go to standard
// error.
#include "tools/rsterm_session.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <string>

#include "cli/line_option.h"
#include "cli/settings_text.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "tools/rsterm_screen.h"
#include "tools/rsterm_script.h"
#include "tools/rsterm_script_run.h"
#include "tools/rsterm_transfer.h"

namespace rsterm {
namespace {

constexpr uint8_t kEndKey = '@';
constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';
constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kCtrlC = 0x03;
constexpr uint8_t kBackspace = 0x08;
constexpr uint8_t kDelete = 0x7F;
// Received bytes shown per pass, so typing is still read while a stream arrives.
constexpr int kBytesPerPass = 512;
// Bytes waiting to go out before no more keys are read (pasted text under a delay).
constexpr size_t kOutgoingLimit = 4096;
// After input has ended, output that the far end holds back (XOFF, CTS off) for this many
// seconds without a byte leaving ends the session with a failure.
constexpr uint32_t kHeldLimitSeconds = 10;
// The interval timer counts in 10 ms units.
constexpr uint32_t kMsPerTimerUnit = 10;
constexpr uint32_t kMostTimerUnits = 0xFFFF;
// How often a lost line is looked for again.
constexpr uint16_t kReconnectUnits = 50;  // 500 ms
constexpr uint8_t kFirstPrintable = 0x20;
constexpr uint8_t kLastPrintable = 0x7E;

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

struct ModemLines {
  bool cts, dsr, cd, ri, ri_known, held;
};

ModemLines read_modem_lines(int16_t machine) {
  const uint16_t s = rs_line_status();
  if (rs_is_ibm(machine)) {
    return {(s & RS_LSIBM_CTS) != 0, (s & RS_LSIBM_DSR) != 0, (s & RS_LSIBM_CD) != 0,
            (s & RS_LSIBM_RI) != 0,  true, (s & RS_LSIBM_MAY_SEND) == 0};
  }
  return {(s & RS_LS98_CS) != 0, (s & RS_LS98_DSR) != 0, (s & RS_LS98_CD) != 0, false, false,
          (s & RS_LS98_HELD) != 0};
}

const char* on_off(bool on) { return on ? "on" : "off"; }

// Milliseconds as a count of the interval timer, rounded up.
uint16_t timer_units(uint32_t ms) {
  const uint32_t units = (ms + kMsPerTimerUnit - 1) / kMsPerTimerUnit;
  return static_cast<uint16_t>(units < kMostTimerUnits ? units : kMostTimerUnits);
}

class Session final : ScriptLine {
 public:
  Session(const Options& options, const Script& script)
      : options_(options),
        script_(script),
        script_run_(script, *this),
        settings_(options.settings),
        screen_(options.maps, options.hex, options.timestamps, options.gap_ms),
        echo_(options.echo),
        log_path_(options.log_path) {}

  int run();

 private:
  enum class Key { kGoOn, kEnd };
  enum class Prompt { kNone, kSettings, kSendFile, kReceiveFile };

  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool open_port(const AppSettings& s);
  void begin_keyboard();
  void show_received();
  void send_queued();
  void pump_output();
  bool paced() const { return options_.char_delay_ms != 0 || options_.line_delay_ms != 0; }
  bool output_held();
  Key handle_key(uint8_t key);
  Key menu(uint8_t key);
  void send_key(uint8_t key);
  void send_mapped(uint8_t byte);
  void queue(uint8_t byte);
  void set_lines();
  void list_menu();
  void show_modem_lines();
  void show_settings();
  void toggle_log();
  void open_prompt(Prompt prompt);
  void prompt_key(uint8_t key);
  void change_settings(const std::string& text);
  void transfer(Prompt kind, const std::string& path);
  void run_script();
  void start_drain();

  // ScriptLine.
  void send(const std::string& bytes) override;
  bool sending() const override { return !outgoing_.empty() || pacing_; }
  void set_dtr(bool on) override;
  void set_rts(bool on) override;
  void log(const std::string& text) override;
  void send_break() override;
  bool await_line();
  uint32_t bytes_sent() const { return queued_ - ring_count(&rs_port.tx); }

  const Options& options_;
  const Script& script_;
  ScriptRun script_run_;
  AppSettings settings_;
  Screen screen_;
  bool echo_;
  bool menu_open_ = false;
  bool dtr_ = true;
  bool rts_ = true;
  uint32_t received_ = 0;
  uint32_t queued_ = 0;
  std::string log_path_;
  // Bytes to go out, after Enter and the mappings, before they are queued in the ring.
  std::deque<uint8_t> outgoing_;
  bool pacing_ = false;  // the interval timer runs the delay after a byte sent
  bool keyboard_ = false;  // keys are read (the console raw)
  bool scripting_ = false;  // the script runs; the keyboard waits
  // The question asked on standard error and the answer typed so far.
  Prompt prompt_ = Prompt::kNone;
  std::string answer_;
  // The end: input ended (or the script did), the status once failed.
  bool draining_ = false;
  bool ended_ = false;
  int status_ = 0;
  uint32_t held_since_ = 0;
  uint32_t sent_before_ = 0;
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
  return rs_open(s.machine, s.baud, s.data_bits, s.parity, s.stop_bits, s.flow,
                 s.port_index) == 0;
}

void Session::begin_keyboard() {
  console_raw_begin();
  keyboard_ = true;
}

void Session::show_received() {
  for (int i = 0; i < kBytesPerPass && rs_rxcount() != 0; ++i) {
    const uint8_t byte = static_cast<uint8_t>(rs_getc());
    screen_.received(byte);
    ++received_;
    if (scripting_) script_run_.received(byte);
  }
}

bool Session::output_held() {
  const ModemLines lines = read_modem_lines(settings_.machine);
  return lines.held || !lines.cts;
}

// The drain waits without end for clear-to-send, so it is entered only while CTS is on:
// keys and the menu stay live while the far end holds the line.
void Session::send_queued() {
  if (ring_count(&rs_port.tx) == 0 || output_held()) return;
  rs_flush();
}

void Session::queue(uint8_t byte) {
  if (rs_putc(byte)) ++queued_;
}

// Unpaced, what waits goes into the ring as room allows. Paced, one byte at a time: it is
// sent, then the interval timer runs the delay (the line delay too after a line end: LF, or
// CR not followed by LF) before the next.
void Session::pump_output() {
  if (!paced()) {
    while (!outgoing_.empty() && ring_count(&rs_port.tx) + 1 < rs_port.tx.size) {
      queue(outgoing_.front());
      outgoing_.pop_front();
    }
    send_queued();
    return;
  }
  if (pacing_) {
    if (rs_timer_expired() == 0) return;
    pacing_ = false;
  }
  if (ring_count(&rs_port.tx) != 0 || outgoing_.empty()) {
    send_queued();
    return;
  }
  const uint8_t byte = outgoing_.front();
  outgoing_.pop_front();
  queue(byte);
  send_queued();
  const bool line_end =
      byte == kLf || (byte == kCr && (outgoing_.empty() || outgoing_.front() != kLf));
  const uint32_t ms = options_.char_delay_ms + (line_end ? options_.line_delay_ms : 0);
  if (ms != 0) {
    rs_timer_start(timer_units(ms));
    pacing_ = true;
  }
}

void Session::send_mapped(uint8_t byte) {
  if (byte == kCr && options_.maps.ocrnl) {
    outgoing_.push_back(kLf);
  } else if (byte == kLf && options_.maps.onlcrnl) {
    outgoing_.push_back(kCr);
    outgoing_.push_back(kLf);
  } else {
    outgoing_.push_back(byte);
  }
}

void Session::send_key(uint8_t key) {
  if (key == kCr) {
    if (options_.enter != Enter::kLf) send_mapped(kCr);
    if (options_.enter != Enter::kCr) send_mapped(kLf);
  } else {
    send_mapped(key);
  }
  if (echo_) screen_.typed(key);
}

Session::Key Session::handle_key(uint8_t key) {
  if (prompt_ != Prompt::kNone) {
    prompt_key(key);
    return Key::kGoOn;
  }
  // Piped input is data, the end key and the menu key included.
  if (!options_.keys_typed) {
    send_key(key);
    return Key::kGoOn;
  }
  if (menu_open_) {
    menu_open_ = false;
    return menu(key);
  }
  if (key == options_.prefix) {
    menu_open_ = true;
    return Key::kGoOn;
  }
  if (key == kEndKey) return Key::kEnd;
  send_key(key);
  return Key::kGoOn;
}

void Session::set_lines() { rs_set_control_lines(dtr_, rts_); }

void Session::send_break() {
  // The break runs on the interval timer, which a delay in progress gives up.
  pacing_ = false;
  rs_break();
  // The PC-9801 leaves its break in the normal command, with DTR and RTS on.
  if (!dtr_ || !rts_) set_lines();
}

Session::Key Session::menu(uint8_t key) {
  if (key == options_.prefix) {
    send_key(key);
    return Key::kGoOn;
  }
  switch (key) {
    case 'q':
    case 'Q':
      return Key::kEnd;
    case '@':
      send_key(key);
      break;
    case 'b':
    case 'B':
      send_break();
      say("break sent");
      break;
    case 'd':
    case 'D':
      dtr_ = !dtr_;
      set_lines();
      say("DTR %s", on_off(dtr_));
      break;
    case 'r':
    case 'R':
      rts_ = !rts_;
      set_lines();
      say("RTS %s", on_off(rts_));
      break;
    case 'm':
    case 'M':
      show_modem_lines();
      break;
    case 'i':
    case 'I':
      show_settings();
      break;
    case 's':
    case 'S':
      open_prompt(Prompt::kSettings);
      break;
    case 'f':
    case 'F':
      open_prompt(Prompt::kSendFile);
      break;
    case 'g':
    case 'G':
      open_prompt(Prompt::kReceiveFile);
      break;
    case 'e':
    case 'E':
      echo_ = !echo_;
      say("local echo %s", on_off(echo_));
      break;
    case 'h':
    case 'H':
      say("hex view %s", on_off(screen_.toggle_hex()));
      break;
    case 't':
    case 'T':
      say("timestamps %s", on_off(screen_.toggle_timestamps()));
      break;
    case 'l':
    case 'L':
      toggle_log();
      break;
    case '?':
      list_menu();
      break;
    default:
      say("no menu key %s; %s ? lists them", key_name(key).c_str(),
          key_name(options_.prefix).c_str());
      break;
  }
  return Key::kGoOn;
}

void Session::list_menu() {
  const std::string prefix = key_name(options_.prefix);
  say("%s then: q quit, @ send @, b break, d DTR, r RTS, m modem lines, i settings and "
      "counts, s change the settings, f send a file, g receive a file, e local echo, h hex "
      "view, t timestamps, l log file, %s send %s, ? this list; @ alone ends the session",
      prefix.c_str(), prefix.c_str(), prefix.c_str());
}

void Session::show_modem_lines() {
  const ModemLines l = read_modem_lines(settings_.machine);
  say("CTS %s, DSR %s, CD %s, RI %s; DTR %s, RTS %s; output %s", on_off(l.cts), on_off(l.dsr),
      on_off(l.cd), l.ri_known ? on_off(l.ri) : "not reported on the PC-9801", on_off(dtr_),
      on_off(rts_), l.held ? "held by XOFF" : "allowed");
}

void Session::show_settings() {
  const AppSettings& s = settings_;
  const char* enter = options_.enter == Enter::kCr ? "CR" : options_.enter == Enter::kLf
                                                                ? "LF"
                                                                : "CR LF";
  const uint32_t waiting = ring_count(&rs_port.tx) + static_cast<uint32_t>(outgoing_.size());
  say("%s at %s, %s, XON/XOFF %s; Enter sends %s; echo %s, hex %s, timestamps %s, log %s; "
      "received %u bytes, sent %u, %u waiting to be sent",
      cli_line_name(), frame_text(s).c_str(), machine_name(s.machine), on_off(s.flow != 0),
      enter, on_off(echo_), on_off(screen_.hex()), on_off(screen_.timestamps()),
      screen_.logging() ? screen_.log_path().c_str() : "off", static_cast<unsigned>(received_),
      static_cast<unsigned>(bytes_sent()), static_cast<unsigned>(waiting));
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
void Session::open_prompt(Prompt prompt) {
  if (prompt != Prompt::kSettings) {
    const std::string refusal = transfer_refusal(settings_);
    if (!refusal.empty()) {
      say("%s", refusal.c_str());
      return;
    }
  }
  prompt_ = prompt;
  answer_.clear();
  std::fflush(stdout);
  const char* question = prompt == Prompt::kSettings
                             ? "new settings, as 19200 8E1 (Enter applies, Escape keeps): "
                         : prompt == Prompt::kSendFile ? "file to send (Escape: none): "
                                                       : "file to receive into (Escape: none): ";
  std::fprintf(stderr, "%s[rsterm] %s", screen_.at_line_start() ? "" : "\n", question);
  std::fflush(stderr);
}

void Session::prompt_key(uint8_t key) {
  if (key == kEscape || key == kCtrlC) {
    const Prompt was = prompt_;
    prompt_ = Prompt::kNone;
    std::fputc('\n', stderr);
    screen_.mark_line_start();
    say(was == Prompt::kSettings ? "settings kept at %s" : "no file: %s goes on",
        was == Prompt::kSettings ? frame_text(settings_).c_str() : "the session");
    return;
  }
  if (key == kCr || key == kLf) {
    const Prompt was = prompt_;
    prompt_ = Prompt::kNone;
    std::fputc('\n', stderr);
    screen_.mark_line_start();
    if (was == Prompt::kSettings) {
      change_settings(answer_);
    } else {
      transfer(was, answer_);
    }
    return;
  }
  if (key == kBackspace || key == kDelete) {
    if (!answer_.empty()) {
      answer_.pop_back();
      std::fputs("\b \b", stderr);
    }
  } else if (key >= kFirstPrintable && key <= kLastPrintable) {
    answer_ += static_cast<char>(key);
    std::fputc(key, stderr);
  }
  std::fflush(stderr);
}

// New settings take effect by closing the port and opening it again on the same line; what
// still waits in the ring is sent first where the far end allows it.
void Session::change_settings(const std::string& text) {
  AppSettings next = settings_;
  if (!apply_settings_text(text, &next)) {
    say("'%s': give any of a rate (75 to 38400), data bits (5 to 8), parity (N, O, E) and "
        "stop bits (1, 1.5, 2), as 19200 8E1; settings kept at %s",
        text.c_str(), frame_text(settings_).c_str());
    return;
  }
  send_queued();
  pacing_ = false;
  rs_close();
  if (!open_port(next)) {
    if (!open_port(settings_)) {
      say("cannot open the port again");
      ended_ = true;
      status_ = 1;
      return;
    }
    set_lines();
    say("cannot open the port at %s; it stays at %s", frame_text(next).c_str(),
        frame_text(settings_).c_str());
    return;
  }
  settings_ = next;
  if (!dtr_ || !rts_) set_lines();
  say("settings now %s", frame_text(settings_).c_str());
}

void Session::transfer(Prompt kind, const std::string& path) {
  if (path.empty()) {
    say("no file given");
    return;
  }
  // What arrived before belongs to the session; the transfer runs the interval timer itself.
  show_received();
  pacing_ = false;
  std::fflush(stdout);
  const std::string result = kind == Prompt::kSendFile ? send_file(path) : receive_file(path);
  say("%s", result.c_str());
}

void Session::send(const std::string& bytes) {
  for (char byte : bytes) outgoing_.push_back(static_cast<uint8_t>(byte));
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
      ended_ = true;
      status_ = 1;
      return;
    case ScriptRun::State::kDone:
      scripting_ = false;
      if (options_.keys_typed) {
        begin_keyboard();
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
  say("%s; waiting for it to come back (%s q ends the wait)", line_lost_message(),
      prefix.c_str());
  bool menu_key = false;
  for (;;) {
    rs_timer_start(kReconnectUnits);
    while (rs_timer_expired() == 0) {
      // A poll of the port: the machine sleeps until the timer runs out or a key comes.
      rs_rxcount();
      if (console_key_ready() == 0) continue;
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
  draining_ = true;
  held_since_ = clock_seconds();
  sent_before_ = bytes_sent();
}

int Session::run() {
  if (options_.log_from_start) {
    std::string error;
    if (!screen_.start_log(log_path_, &error)) {
      std::fprintf(stderr, "rsterm: %s\n", error.c_str());
      return 1;
    }
  }
  scripting_ = !script_.path.empty();
  // Only a person at a terminal is waited for; a rig ends on a lost line, as the machine does.
  const bool reconnecting = options_.reconnect && options_.keys_typed && !scripting_;
  if (reconnecting) line_loss_to_program();
  if (!options_.baud_note.empty()) {
    std::fprintf(stderr, "rsterm: %s\n", options_.baud_note.c_str());
  }
  if (!open_port(settings_)) {
    std::fprintf(stderr, "rsterm: cannot open the serial port\n");
    return 1;
  }
  std::fprintf(stderr, "rsterm: connected to %s at %s (%s); @ ends the session, %s ? lists "
               "the keys\n",
               cli_line_name(), frame_text(settings_).c_str(), machine_name(settings_.machine),
               key_name(options_.prefix).c_str());

  // The keyboard comes after the script; with input piped, not at all.
  if (!scripting_) begin_keyboard();

  for (;;) {
    show_received();
    pump_output();
    if (ended_) break;
    if (scripting_) {
      run_script();
      continue;
    }
    if (draining_) {
      const uint32_t now = clock_seconds();
      if (outgoing_.empty() && ring_count(&rs_port.tx) == 0 && !pacing_) break;
      if (bytes_sent() != sent_before_) {
        sent_before_ = bytes_sent();
        held_since_ = now;
      } else if (now - held_since_ > kHeldLimitSeconds) {
        say("input ended, but the far end held back the last %u bytes for %u s; they were "
            "not sent",
            static_cast<unsigned>(ring_count(&rs_port.tx) + outgoing_.size()),
            static_cast<unsigned>(kHeldLimitSeconds));
        status_ = 1;
        break;
      }
      continue;
    }
    if (reconnecting && rs_rxcount() == 0 && line_lost() != 0) {
      pacing_ = false;
      if (!await_line()) {
        status_ = 1;
        break;
      }
      continue;
    }
    if (outgoing_.size() >= kOutgoingLimit) continue;
    if (console_key_ready()) {
      if (handle_key(console_read_key()) == Key::kEnd) break;
    } else if (console_input_ended()) {
      start_drain();
    }
  }
  show_received();
  if (keyboard_) console_raw_end();
  rs_close();
  std::fflush(stdout);
  std::fprintf(stderr, screen_.at_line_start() ? "rsterm: session ended\n"
                                               : "\nrsterm: session ended\n");
  return status_;
}

}  // namespace

int run_session(const Options& options, const Script& script) {
  return Session(options, script).run();
}

int run_session(const Options& options) { return run_session(options, Script{}); }

}  // namespace rsterm
