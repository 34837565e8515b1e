// Host terminal settings shared by the lines and the tools: the standard speeds, raw mode,
// and the character frame.
#pragma once

#include <termios.h>

#include <cstdint>

namespace host {

// The termios speed nearest to `baud` among the standard ones (50 to 921600).
speed_t nearest_speed(uint32_t baud);
// Whether `baud` is exactly one of the standard speeds.
bool is_standard_speed(uint32_t baud);

// Raw 8-bit bytes: no line discipline, no modem-control hang-ups, reads return each byte.
void make_raw(termios* settings);
// Sets the terminal on `fd` raw and, unless `baud` is 0, to the nearest standard speed; false
// (errno set) when the host refuses.
bool set_raw(int fd, uint32_t baud);

// Character size (5..8), parity ('N', 'O', 'E'), two stop bits or one, and the nearest speed;
// other flags stay.
void set_frame(termios* settings, uint32_t baud, uint8_t data_bits, char parity,
               bool two_stop_bits);

}  // namespace host
