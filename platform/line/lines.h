// Opening lines by their setting: "loop", a host terminal device by path, "tcp:HOST:PORT",
// "rfc2217:HOST:PORT", "cable:PATH:A|B", and the kinds a caller adds of its own (the default
// machine's built-in unit "sim[:OPTIONS]", unitsim's "pty" and "listen:PORT"). The setting
// names the wiring, as a cable does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/line/conditions.h"
#include "platform/line/line.h"

namespace line {

// How a kind's setting looks.
enum class SettingForm {
  kWord,          // "word" alone
  kWordOptions,   // "word" or "word:ARG"
  kWordArgument,  // "word:ARG"
  kPath,          // a path: "/...", "./...", "../..."
};

// Opens a line of one kind: the whole setting (for messages and the line's name) and its
// argument (the part after "word:", or the path); on failure nullptr and `error` set.
using LineOpener = std::function<std::unique_ptr<Line>(
    std::string_view setting, std::string_view argument, std::string* error)>;

// A row of the table of line kinds.
struct LineKind {
  std::string_view word;   // the scheme word; unused for kPath
  SettingForm form;
  std::string_view shown;  // how the accepted form is named in messages; empty: not offered
  LineOpener open;
};

// Opens the line that `setting` names. The caller's `own_kinds` are tried first, in order,
// then the kinds of the host; an own kind of the same word (or a path) takes the host's
// place. "[CONDITIONS]LINE" opens LINE, and the conditions of a real wire (conditions.h) go to
// `*conditions`, for whoever drives the line to run it through (pc::Config); with `conditions`
// nullptr such a setting is refused. On failure: nullptr, and `error` holds one line that
// names the setting and the reason.
std::unique_ptr<Line> open_line(std::string_view setting, std::string* error,
                                std::optional<Conditions>* conditions = nullptr,
                                std::span<const LineKind> own_kinds = {});

// Wraps `opened`, the line that `setting` opened (with `own_kinds`), so that Line::reopen
// opens the setting again after a loss, attaches the new line to the same inbox and gives it
// the format, modem outputs and break the old one was last given. Everything else passes
// through.
std::unique_ptr<Line> make_reopenable_line(std::string setting, std::unique_ptr<Line> opened,
                                           std::vector<LineKind> own_kinds = {});

// A loopback plug: TX to RX, RTS to CTS, DTR to DSR and CD; RI stays off. Synchronous: a
// byte sent reaches the inbox before send() returns (a full inbox refuses it, and the
// controller keeps it in its transmitter). Break and format go nowhere.
std::unique_ptr<Line> make_loop_line();

// Wraps `inner` so that every byte both ways and every modem-line change is written to the
// trace file at `path` (timestamp, direction, hex, printable form, control names), one
// event per line, or in the binary form its name chooses (trace_line.h). The line made is also
// a FaultObserver (faults.h), which writes the faults a conditioned wire applies among the
// events. On failure to create the file: nullptr (`inner` is closed) and `error` names the path
// and the reason.
std::unique_ptr<Line> make_trace_line(std::unique_ptr<Line> inner, const std::string& path,
                                      std::string* error);


// A line over an open host descriptor (a terminal device, a pty master, a socket); takes
// ownership of `fd` and makes it non-blocking (which its duplicates share). For a terminal, the programmed format is applied with termios and the
// settings found are put back on destruction and on every way out of the process. A wire
// that ends (a read of 0, a hang-up, a read error) is reported lost into the inbox after the
// bytes read before it; bytes sent after go nowhere. nullptr (and `fd` closed) only when no
// eventfd can be made.
std::unique_ptr<Line> make_fd_line(int fd, std::string name, bool is_terminal);

}  // namespace line
