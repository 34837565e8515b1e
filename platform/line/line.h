// A line: what a serial controller's wire is plugged into. The controller hands it the bytes
// it transmits, the frame format it was programmed with, its modem outputs and break; the
// line hands the controller the bytes and modem inputs that arrive from the far end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace line {

enum class Parity : uint8_t { kNone, kOdd, kEven };

// The frame as the controller was programmed: baud rate, 5..8 data bits, parity, and stop
// bits counted in halves (2 = 1, 3 = 1.5, 4 = 2).
struct Format {
  uint32_t baud = 9600;
  uint8_t data_bits = 8;
  Parity parity = Parity::kNone;
  uint8_t stop_halves = 2;
  friend bool operator==(const Format&, const Format&) = default;
};

struct ModemOutputs {
  bool rts = false;
  bool dtr = false;
  friend bool operator==(const ModemOutputs&, const ModemOutputs&) = default;
};

struct ModemInputs {
  bool cts = false;
  bool dsr = false;
  bool cd = false;
  bool ri = false;
  friend bool operator==(const ModemInputs&, const ModemInputs&) = default;
};

// Receive errors a byte can carry from the wire (bit set).
enum RxError : uint8_t {
  kRxParity = 0x01,
  kRxFraming = 0x02,
  kRxOverrun = 0x04,
};

// The controller side of a line. Called from the line's own thread (or from the caller of
// Line::send for lines without one); implementations hand over without blocking the CPU.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void receive(uint8_t byte, uint8_t errors) = 0;
  virtual void modem_inputs_changed(ModemInputs inputs) = 0;
};

// Where a line that alters its traffic on purpose (line conditions) reports each alteration:
// whether it concerns the bytes the controller sends (`transmit`) or receives, and one line
// of text. Called from the line's own thread; must not block.
class FaultReport {
 public:
  virtual ~FaultReport() = default;
  virtual void fault(bool transmit, const char* text) = 0;
};

class Line {
 public:
  virtual ~Line() = default;

  // Connects the controller before any traffic; nullptr disconnects. The sink must outlive
  // the connection. Bytes that arrive with no sink attached are dropped, as on an open wire.
  virtual void attach(LineSink* sink) = 0;

  // One byte out on the wire, already masked to the data bits.
  virtual void send(uint8_t byte) = 0;
  virtual void set_format(const Format& format) = 0;
  virtual void set_modem_outputs(ModemOutputs outputs) = 0;
  virtual void set_break(bool on) = 0;

  // The modem inputs as they stand now (inputs a device lacks read as on).
  virtual ModemInputs modem_inputs() const = 0;

  // Connects the report of the faults this line applies; nullptr disconnects. Lines that
  // apply none ignore it.
  virtual void set_fault_report(FaultReport* report) { (void)report; }

  // A short description for messages and traces ("loop", "/dev/pts/3", "tcp:localhost:9000").
  virtual std::string name() const = 0;
};

}  // namespace line
