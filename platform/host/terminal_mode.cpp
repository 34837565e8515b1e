// The standard speed table and the raw-mode and frame flags of a host terminal.
#include "platform/host/terminal_mode.h"

namespace host {
namespace {

struct Speed {
  uint32_t baud;
  speed_t code;
};

constexpr Speed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// Takes the smaller from the larger, since an unsigned difference would otherwise wrap.
uint32_t gap(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

tcflag_t size_flag(uint8_t data_bits) {
  switch (data_bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    // Anything but 5, 6 or 7 becomes eight bits.
    default: return CS8;
  }
}

}  // namespace

speed_t nearest_speed(uint32_t baud) {
  const Speed* best = &kSpeeds[0];
  for (const Speed& speed : kSpeeds) {
    // Strictly smaller, so a tie keeps the earlier, lower speed: 1500 is 300 away from both 1200
    // and 1800 and gives 1200.
    if (gap(speed.baud, baud) < gap(best->baud, baud)) best = &speed;
  }
  return best->code;
}

bool is_standard_speed(uint32_t baud) {
  for (const Speed& speed : kSpeeds) {
    if (speed.baud == baud) return true;
  }
  return false;
}

void make_raw(termios* settings) {
  cfmakeraw(settings);
  // CLOCAL ignores the modem control lines and CREAD enables receiving.
  settings->c_cflag |= CLOCAL | CREAD;
  // With VMIN 1 and VTIME 0 a blocking read waits for at least one byte, with no timeout.
  settings->c_cc[VMIN] = 1;
  settings->c_cc[VTIME] = 0;
}

bool set_raw(int fd, uint32_t baud) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  make_raw(&settings);
  // A baud of 0 keeps the speed tcgetattr reported.
  if (baud != 0) {
    const speed_t speed = nearest_speed(baud);
    if (cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0) return false;
  }
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

void set_frame(termios* settings, uint32_t baud, uint8_t data_bits, char parity,
               bool two_stop_bits) {
  // The old frame is cleared first because the lines below only add bits: 7 data bits with 'E' end
  // as CS7 and PARENB, and 'O' adds PARODD. Only the structure changes; the caller applies it.
  settings->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  settings->c_cflag |= size_flag(data_bits);
  if (parity != 'N') settings->c_cflag |= PARENB;
  if (parity == 'O') settings->c_cflag |= PARODD;
  if (two_stop_bits) settings->c_cflag |= CSTOPB;
  const speed_t speed = nearest_speed(baud);
  cfsetispeed(settings, speed);
  cfsetospeed(settings, speed);
}

}  // namespace host
