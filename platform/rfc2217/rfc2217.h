// The Telnet COM-PORT option (RFC 2217) as bytes in and bytes out: data escaping, the
// negotiation of BINARY, SGA and COM-PORT-OPTION, the port settings with their
// acknowledgements, and the modem state. No descriptors and no clock: the line that runs a
// client and the program that serves one feed it bytes and the time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rfc2217 {

using Clock = std::chrono::steady_clock;

// Telnet commands (RFC 854) and the options this code negotiates.
inline constexpr uint8_t kIac = 255;   // interpret as command; doubled in data
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;    // subnegotiation begins
inline constexpr uint8_t kSe = 240;    // subnegotiation ends
inline constexpr uint8_t kOptionBinary = 0;
inline constexpr uint8_t kOptionEcho = 1;
inline constexpr uint8_t kOptionSga = 3;     // suppress go-ahead
inline constexpr uint8_t kOptionComPort = 44;

// COM-PORT-OPTION commands as the client sends them; the server answers with the code plus
// kServerOffset.
enum Command : uint8_t {
  kSignature = 0,
  kSetBaudrate = 1,
  kSetDatasize = 2,
  kSetParity = 3,
  kSetStopsize = 4,
  kSetControl = 5,
  kNotifyLinestate = 6,
  kNotifyModemstate = 7,
  kFlowcontrolSuspend = 8,
  kFlowcontrolResume = 9,
  kSetLinestateMask = 10,
  kSetModemstateMask = 11,
  kPurgeData = 12,
};
inline constexpr uint8_t kServerOffset = 100;

// Values of SET-PARITY and SET-STOPSIZE; 0 asks for the current value.
inline constexpr uint8_t kAsk = 0;
inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kParityOdd = 2;
inline constexpr uint8_t kParityEven = 3;
inline constexpr uint8_t kParityMark = 4;
inline constexpr uint8_t kParitySpace = 5;
inline constexpr uint8_t kStop1 = 1;
inline constexpr uint8_t kStop2 = 2;
inline constexpr uint8_t kStop1Half = 3;

// Values of SET-CONTROL.
inline constexpr uint8_t kAskFlow = 0;
inline constexpr uint8_t kFlowNone = 1;
inline constexpr uint8_t kFlowXonXoff = 2;
inline constexpr uint8_t kFlowHardware = 3;
inline constexpr uint8_t kAskBreak = 4;
inline constexpr uint8_t kBreakOn = 5;
inline constexpr uint8_t kBreakOff = 6;
inline constexpr uint8_t kAskDtr = 7;
inline constexpr uint8_t kDtrOn = 8;
inline constexpr uint8_t kDtrOff = 9;
inline constexpr uint8_t kAskRts = 10;
inline constexpr uint8_t kRtsOn = 11;
inline constexpr uint8_t kRtsOff = 12;
inline constexpr uint8_t kAskInboundFlow = 13;
inline constexpr uint8_t kInboundNone = 14;
inline constexpr uint8_t kInboundHardware = 16;
inline constexpr uint8_t kLastControl = 19;  // 17..19: DCD, DTR and DSR flow control

// NOTIFY-MODEMSTATE bits: the lines in the high nibble, their changes in the low one.
inline constexpr uint8_t kModemCd = 0x80;
inline constexpr uint8_t kModemRi = 0x40;
inline constexpr uint8_t kModemDsr = 0x20;
inline constexpr uint8_t kModemCts = 0x10;
inline constexpr uint8_t kModemLines = 0xF0;

// NOTIFY-LINESTATE bits: the receive errors of the server's port. A client asks for these
// with SET-LINESTATE-MASK.
inline constexpr uint8_t kLineBreak = 0x10;
inline constexpr uint8_t kLineFraming = 0x08;
inline constexpr uint8_t kLineParity = 0x04;
inline constexpr uint8_t kLineOverrun = 0x02;
inline constexpr uint8_t kLineErrors = kLineBreak | kLineFraming | kLineParity | kLineOverrun;

enum class Role { kClient, kServer };

// A serial port's settings as the server holds them.
struct PortSettings {
  uint32_t baud = 9600;
  uint8_t data_size = 8;
  uint8_t parity = kParityNone;
  uint8_t stop_size = kStop1;
  uint8_t flow = kFlowNone;
  uint8_t inbound_flow = kInboundNone;
  bool dtr = false;
  bool rts = false;
  bool break_on = false;
  friend bool operator==(const PortSettings&, const PortSettings&) = default;
};

// Receive errors the server reported (kLine* bits), for the data byte at offset `at` of
// Output::data: the byte that came next. `at` == data.size() is a byte still to come.
struct LineErrors {
  std::size_t at;
  uint8_t errors;
};

// What one call produced: bytes for the peer (escaped), data bytes received (unescaped), the
// receive errors the server reported against them, and notes for the trace (requests refused
// or not acknowledged, options refused, line states and flow control from the server).
struct Output {
  std::string wire;
  std::string data;
  std::vector<LineErrors> line_errors;
  std::vector<std::string> notes;
};

// One side of a Telnet connection carrying a serial port. Not thread safe: one owner feeds it.
class Session {
 public:
  // `ack_bound` is how long a client waits for each acknowledgement before it notes the
  // request as unacknowledged. `signature` is what the server answers a signature query with.
  Session(Role role, std::chrono::milliseconds ack_bound, std::string signature = {});

  // The option requests that open the connection.
  void start(Output* out);

  // Data for the peer: IAC doubled.
  static void escape(const uint8_t* bytes, std::size_t count, std::string* wire);

  // Bytes from the peer: data into out->data, answers to its negotiation into out->wire,
  // acknowledgements matched to the requests they answer (`now` for nothing else), a
  // server's settings taken and acknowledged.
  void receive(const uint8_t* bytes, std::size_t count, Clock::time_point now, Output* out);

  // True once the peer agreed to COM-PORT-OPTION in either direction.
  bool com_port_agreed() const { return com_port_agreed_; }
  // The server declined COM-PORT-OPTION both ways: settings go nowhere.
  bool com_port_refused() const;

  // ---- Client ----
  // Requests a setting. A request equal to the last one of its kind is not repeated; one made
  // before the server agreed to COM-PORT-OPTION is held (the latest of each kind) and sent on
  // agreement. Each sent request awaits its acknowledgement until now + ack_bound.
  void set_baud(uint32_t baud, Clock::time_point now, Output* out);
  void set_data_size(uint8_t bits, Clock::time_point now, Output* out);
  void set_parity(uint8_t parity, Clock::time_point now, Output* out);
  void set_stop_size(uint8_t stop_size, Clock::time_point now, Output* out);
  void set_control(uint8_t value, Clock::time_point now, Output* out);

  // Requests whose acknowledgement is overdue at `now`: one note each, then forgotten.
  void expire(Clock::time_point now, Output* out);
  // The earliest acknowledgement deadline, if any request awaits one.
  std::optional<Clock::time_point> next_deadline() const;

  // The modem lines (kModem* bits of the high nibble) the server last reported, if any.
  std::optional<uint8_t> modem_state() const { return modem_state_; }
  // The server asked us to stop sending data (FLOWCONTROL-SUSPEND) and has not resumed it.
  bool output_suspended() const { return output_suspended_; }

  // ---- Server ----
  const PortSettings& settings() const { return settings_; }
  // The modem lines (kModem* bits) to report; sent at once when they change after agreement.
  void set_modem_lines(uint8_t lines, Output* out);

  // The name of a SET-CONTROL value ("DTR-ON"), or nullptr for one outside the table.
  static const char* control_name(uint8_t value);

 private:
  enum class OptionState : uint8_t { kOff, kRequested, kOn };
  struct OptionSide {
    OptionState local = OptionState::kOff;   // we WILL
    OptionState remote = OptionState::kOff;  // they WILL (we DO)
  };
  struct Pending {
    uint8_t command;
    std::string value;
    Clock::time_point deadline;
  };
  // The kinds of request a client holds one latest value of.
  enum Kind : uint8_t { kBaud, kDataSize, kParity, kStopSize, kFlow, kInbound, kBreak, kDtr,
                        kRts, kKinds };

  void read(uint8_t byte, Clock::time_point now, Output* out);
  void negotiate(uint8_t verb, uint8_t option, Clock::time_point now, Output* out);
  void subnegotiation(Clock::time_point now, Output* out);
  void client_answer(uint8_t command, std::string_view value, Output* out);
  void server_request(uint8_t command, std::string_view value, Output* out);
  void on_agreement(Clock::time_point now, Output* out);
  void request(Kind kind, uint8_t command, std::string value, Clock::time_point now,
               Output* out);
  void send_request(uint8_t command, const std::string& value, Clock::time_point now,
                    Output* out);
  void send_subnegotiation(uint8_t code, std::string_view value, Output* out) const;
  void send_modem_state(Output* out) const;

  Role role_;
  std::chrono::milliseconds ack_bound_;
  std::string signature_;

  enum class Reading : uint8_t { kData, kIac, kVerb, kSub, kSubIac };
  Reading reading_ = Reading::kData;
  uint8_t verb_ = 0;
  std::string sub_;
  bool sub_overflow_ = false;

  OptionSide binary_;
  OptionSide sga_;
  OptionSide com_port_;
  bool com_port_agreed_ = false;

  // Client.
  std::optional<std::string> last_[kKinds];  // the latest request of each kind
  bool held_[kKinds] = {};                   // made before agreement, not sent yet
  std::deque<Pending> pending_;
  std::optional<uint8_t> modem_state_;
  bool output_suspended_ = false;

  // Server.
  PortSettings settings_;
  uint8_t modem_lines_ = 0;
  uint8_t modemstate_mask_ = 0xFF;
};

}  // namespace rfc2217
