// The serial wiring: which controller's wire is plugged into the line (the 8251 once it is
// given an asynchronous mode byte, an 8250 once its LCR or divisor latch is written), and the
// line inbox through which the line hands over bytes and modem inputs. The machine stops and
// destroys its line (stop()) before anything the line feeds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/line/inbox.h"
#include "platform/line/line.h"
#include "platform/pc/uart8250.h"
#include "platform/pc/usart8251.h"

namespace pc {

enum class Wire : uint8_t { kNone, kUsart, kCom1, kCom2 };

// What a controller drives onto the line.
struct LineSetup {
  std::optional<line::Format> format;  // none until the controller is fully programmed
  line::ModemOutputs outputs;
  bool break_on = false;
};

class SerialWiring {
 public:
  // `line` nullptr: an unplugged port (nothing arrives, every modem input off).
  SerialWiring(std::unique_ptr<line::Line> line, Usart8251& usart, Uart8250& com1,
               Uart8250& com2);
  ~SerialWiring() { stop(); }
  SerialWiring(const SerialWiring&) = delete;
  SerialWiring& operator=(const SerialWiring&) = delete;

  // Detaches the line (a delivery in flight is waited out) and destroys it.
  void stop();

  // At every platform call: a thread-less line's poll, then the modem inputs as they stand,
  // a byte the line refused offered again, and the next received byte into an empty receive
  // register. A port with no controller programmed, or an 8251 with its receiver off, loses
  // what arrives. Returns whether anything reached a controller.
  bool take_input();
  // Would take_input() move something now?
  bool input_waiting() const;
  // The line was reported lost and everything it delivered before has reached the program's
  // side: the inbox is empty, no byte waits in the plugged controller's receive register and
  // none for the line. nullptr while that is not so; else why the line was lost.
  const char* lost_and_drained() const;

  // A byte the program wrote to the transmitter of `from`.
  void transmit(Wire from, uint8_t byte);
  // `wire`'s controller was programmed: it is plugged in (if it was not) and its setup goes
  // to the line, all of it when it has just been plugged in, else only what changed.
  void plug(Wire wire, const LineSetup& setup);
  // `wire`'s setup changed: the changes go to the line when it is the plugged one.
  void sync(Wire wire, const LineSetup& setup);

  Wire wired() const { return wired_; }
  // A controller that is not plugged into the line sees every modem input off.
  line::ModemInputs inputs_for(Wire wire) const;
  line::Line& line() { return *line_; }
  line::LineInbox& inbox() { return inbox_; }

 private:
  Uart8250* uart(Wire wire);
  void set_transmitter_busy(Wire wire, bool busy);
  void push_setup(const LineSetup& setup, bool force);

  Usart8251& usart_;
  Uart8250& com1_;
  Uart8250& com2_;
  line::LineInbox inbox_;
  std::unique_ptr<line::Line> line_;  // after the inbox: destroyed (stopped) first
  bool polled_ = false;               // the line delivers on the CPU thread
  Wire wired_ = Wire::kNone;
  uint8_t seen_modem_bits_ = 0;
  std::optional<uint8_t> held_;  // a byte the line could not take yet
  Wire held_from_ = Wire::kNone;
  std::optional<line::Format> pushed_format_;
  line::ModemOutputs pushed_outputs_;
  bool pushed_break_ = false;
};

}  // namespace pc
