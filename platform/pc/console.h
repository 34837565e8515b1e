// The console the PC's keyboard and screen are wired to. The default is the host's standard
// input and output (raw mode between raw_begin and raw_end when they are terminals).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/line/inbox.h"

namespace pc {

class Console {
 public:
  virtual ~Console() = default;
  virtual bool key_ready() = 0;
  virtual uint8_t read_key() = 0;
  virtual void put_byte(uint8_t byte) = 0;
  // The screen's side of a write that must not hold up the machine: takes the byte when the
  // screen has room now and returns true; false when it has none (its display is full and
  // the host has not taken it yet), and the caller waits in await_room and tries again. A
  // console that can always take a byte keeps these defaults.
  virtual bool try_put_byte(uint8_t byte) {
    put_byte(byte);
    return true;
  }
  // Waits at most `limit_ms` milliseconds for the screen to take a byte again.
  virtual void await_room(int limit_ms) { (void)limit_ms; }
  // The program waits: what it has shown goes to the host now.
  virtual void flush() {}
  virtual void raw_begin() = 0;
  virtual void raw_end() = 0;
  // The idle CPU, while the program polls the keyboard: the next key to arrive after this
  // call signals `wake` once. A console whose keys come from nowhere does nothing.
  virtual void wake_on_key(line::WakeSignal*) {}
  // True once input has ended and every key has been read; a console that cannot end keeps
  // this default.
  virtual bool input_ended() { return false; }
};

// The host console: keys are the bytes of standard input (key_ready never blocks; after the
// end of input no key is ready, read_key returns 0xFF and input_ended is true). The screen is
// the process's display on standard output (host_screen.h), shared with formatted output and
// buffered while the console exists: put_byte and try_put_byte fill it, flush and every
// read_key hand it to the host, and the console's end delivers it. A terminal on standard
// input is raw between raw_begin and raw_end (no echo, no line editing, ISIG off so Ctrl-C is
// a key) and is restored on every way out. A key wakes the idle CPU through a watcher thread
// that only polls standard input and never reads it.
std::unique_ptr<Console> make_host_console();

}  // namespace pc
