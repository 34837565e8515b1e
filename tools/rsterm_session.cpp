// rsterm's loop on the driver's calls: received bytes to the screen, keys to the line (Enter
// as asked), "@" to end, and the menu behind the prefix key (break, DTR and RTS, modem lines,
// settings and counts, echo, hex, timestamps, log). Messages go to standard error.
#include "tools/rsterm_session.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "cli/line_option.h"
#include "cli/settings_text.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "tools/rsterm_screen.h"

namespace rsterm {
namespace {

constexpr uint8_t kEndKey = '@';
constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';
// Received bytes shown per pass, so typing is still read while a stream arrives.
constexpr int kBytesPerPass = 512;
// Room kept in the transmit ring before a key is read: Enter may become CR LF.
constexpr uint16_t kKeyRoom = 4;
// After piped input has ended, output that the far end holds back (XOFF, CTS off) for this
// many seconds without a byte leaving ends the session with a failure.
constexpr uint32_t kHeldLimitSeconds = 10;

// Line-status bits (rs_line_status), per family.
constexpr uint16_t kPc98Cd = 0x0001;
constexpr uint16_t kPc98Cts = 0x0002;
constexpr uint16_t kPc98Held = 0x0040;
constexpr uint16_t kPc98Dsr = 0x0080;
constexpr uint16_t kIbmCts = 0x0010;
constexpr uint16_t kIbmDsr = 0x0020;
constexpr uint16_t kIbmRi = 0x0040;
constexpr uint16_t kIbmCd = 0x0080;
constexpr uint16_t kIbmAllowed = 0x0800;

bool is_ibm(int16_t machine) { return machine >= RS_MACHINE_IBMPC && machine <= RS_MACHINE_AX; }

const char* machine_name(int16_t machine) {
  switch (machine) {
    case RS_MACHINE_IBMPC: return "IBM PC";
    case RS_MACHINE_J3100: return "J3100";
    case RS_MACHINE_AX: return "AX";
    default: return "PC-9801";
  }
}

std::string frame_text(const LineSettings& s) {
  char text[16];
  cli_frame_text(&s, text, sizeof text);
  return text;
}

struct ModemLines {
  bool cts, dsr, cd, ri, ri_known, held;
};

ModemLines read_modem_lines(int16_t machine) {
  const uint16_t s = rs_line_status();
  if (is_ibm(machine)) {
    return {(s & kIbmCts) != 0, (s & kIbmDsr) != 0, (s & kIbmCd) != 0,
            (s & kIbmRi) != 0,  true,               (s & kIbmAllowed) == 0};
  }
  return {(s & kPc98Cts) != 0, (s & kPc98Dsr) != 0, (s & kPc98Cd) != 0, false, false,
          (s & kPc98Held) != 0};
}

const char* on_off(bool on) { return on ? "on" : "off"; }

class Session {
 public:
  explicit Session(const Options& options)
      : options_(options),
        screen_(options.lf_as_crlf, options.hex, options.timestamps),
        echo_(options.echo),
        log_path_(options.log_path) {}

  int run();

 private:
  enum class Key { kGoOn, kEnd };

  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void show_received();
  void send_queued();
  bool output_held();
  Key handle_key(uint8_t key);
  Key menu(uint8_t key);
  void send_key(uint8_t key);
  void queue(uint8_t byte);
  void list_menu();
  void show_modem_lines();
  void show_settings();
  void toggle_log();
  uint32_t bytes_sent() const { return queued_ - ring_count(&rs_port.tx); }

  const Options& options_;
  Screen screen_;
  bool echo_;
  bool menu_open_ = false;
  bool dtr_ = true;
  bool rts_ = true;
  uint32_t received_ = 0;
  uint32_t queued_ = 0;
  std::string log_path_;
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

void Session::show_received() {
  for (int i = 0; i < kBytesPerPass && rs_rxcount() != 0; ++i) {
    screen_.received(static_cast<uint8_t>(rs_getc()));
    ++received_;
  }
}

bool Session::output_held() {
  const ModemLines lines = read_modem_lines(options_.settings.machine);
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

void Session::send_key(uint8_t key) {
  if (key == kCr) {
    if (options_.enter != Enter::kLf) queue(kCr);
    if (options_.enter != Enter::kCr) queue(kLf);
  } else {
    queue(key);
  }
  if (echo_) screen_.typed(key);
}

Session::Key Session::handle_key(uint8_t key) {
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
      rs_break();
      // The PC-9801 leaves its break in the normal command, with DTR and RTS on.
      if (!dtr_ || !rts_) rs_set_control_lines(dtr_, rts_);
      say("break sent");
      break;
    case 'd':
    case 'D':
      dtr_ = !dtr_;
      rs_set_control_lines(dtr_, rts_);
      say("DTR %s", on_off(dtr_));
      break;
    case 'r':
    case 'R':
      rts_ = !rts_;
      rs_set_control_lines(dtr_, rts_);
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
      "counts, e local echo, h hex view, t timestamps, l log file, %s send %s, ? this list; "
      "@ alone ends the session",
      prefix.c_str(), prefix.c_str(), prefix.c_str());
}

void Session::show_modem_lines() {
  const ModemLines l = read_modem_lines(options_.settings.machine);
  say("CTS %s, DSR %s, CD %s, RI %s; DTR %s, RTS %s; output %s", on_off(l.cts), on_off(l.dsr),
      on_off(l.cd), l.ri_known ? on_off(l.ri) : "not reported on the PC-9801", on_off(dtr_),
      on_off(rts_), l.held ? "held by XOFF" : "allowed");
}

void Session::show_settings() {
  const LineSettings& s = options_.settings;
  const char* enter = options_.enter == Enter::kCr ? "CR" : options_.enter == Enter::kLf
                                                                ? "LF"
                                                                : "CR LF";
  say("%s at %s, %s, XON/XOFF %s; Enter sends %s; echo %s, hex %s, timestamps %s, log %s; "
      "received %u bytes, sent %u, %u waiting to be sent",
      tool_line_name(), frame_text(s).c_str(), machine_name(s.machine), on_off(s.flow != 0),
      enter, on_off(echo_), on_off(screen_.hex()), on_off(screen_.timestamps()),
      screen_.logging() ? screen_.log_path().c_str() : "off", static_cast<unsigned>(received_),
      static_cast<unsigned>(bytes_sent()), static_cast<unsigned>(ring_count(&rs_port.tx)));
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

int Session::run() {
  if (options_.log_from_start) {
    std::string error;
    if (!screen_.start_log(log_path_, &error)) {
      std::fprintf(stderr, "rsterm: %s\n", error.c_str());
      return 1;
    }
  }
  const LineSettings& s = options_.settings;
  if (rs_open(s.machine, s.baud, s.data_bits, s.parity, s.stop_bits, s.flow, s.port_index) != 0) {
    std::fprintf(stderr, "rsterm: cannot open the serial port\n");
    return 1;
  }
  std::fprintf(stderr, "rsterm: connected to %s at %s (%s); @ ends the session, %s ? lists "
               "the keys\n",
               tool_line_name(), frame_text(s).c_str(), machine_name(s.machine),
               key_name(options_.prefix).c_str());
  console_raw_begin();

  int status = 0;
  bool input_ended = false;
  uint32_t held_since = 0;
  uint32_t sent_before = 0;
  for (;;) {
    show_received();
    send_queued();
    if (input_ended) {
      const uint32_t now = clock_seconds();
      if (ring_count(&rs_port.tx) == 0) break;
      if (bytes_sent() != sent_before) {
        sent_before = bytes_sent();
        held_since = now;
      } else if (now - held_since > kHeldLimitSeconds) {
        say("input ended, but the far end held back the last %u bytes for %u s; they were "
            "not sent",
            static_cast<unsigned>(ring_count(&rs_port.tx)),
            static_cast<unsigned>(kHeldLimitSeconds));
        status = 1;
        break;
      }
      continue;
    }
    if (ring_count(&rs_port.tx) + kKeyRoom >= rs_port.tx.size) continue;
    if (console_key_ready()) {
      if (handle_key(console_read_key()) == Key::kEnd) break;
    } else if (console_input_ended()) {
      input_ended = true;
      held_since = clock_seconds();
      sent_before = bytes_sent();
    }
  }
  show_received();
  console_raw_end();
  rs_close();
  std::fflush(stdout);
  std::fprintf(stderr, screen_.at_line_start() ? "rsterm: session ended\n"
                                               : "\nrsterm: session ended\n");
  return status;
}

}  // namespace

int run_session(const Options& options) { return Session(options).run(); }

}  // namespace rsterm
