// What qsample1 prints, byte for byte, for the end-to-end tests to compare against.
#pragma once

#include <string>

namespace e2e {

inline const std::string kBanner =
    "\r\nRS232C Sample program" "\x81\x79" "QSAMPLE1.EXE" "\x81\x7A" " Ver. 2.00"
    "\r\nCopyright (C) 2026 The rs232c project authors. All rights reserved."
    "\r\n";

inline const std::string kUsage =
    "\r\nUsage:"
    "\r\n"
    "\r\n  qsample1 [option [option...]]"
    "\r\n"
    "\r\noptions"
    "\r\n"
    "\r\n  -Mn  Machine  n : 0(PC9801), 1(IBMPC), 2(J3100), 3(AX) (default : 0)"
    "\r\n  -Bn  Baudrete  n : 1200, 1800, 2400, 4800, 9600, 19200 (default : 9600)"
    "\r\n  -Ln  Data bit  n : 5, 6, 7, 8 (default : 8)"
    "\r\n  -Pn  Parity  n : 0(NONE), 1(ODD), 3(EVEN) (default : 0)"
    "\r\n  -Sn  Stop bit  n : 0(1bit), 1(1.5bit), 3(2bit) (default : 0)"
    "\r\n";

inline const std::string kInvalid = "\r\nInvalid options";

// The result line of one reply's three fields.
inline std::string result_line(const std::string& x, const std::string& y, const std::string& s) {
  return "XPOS:" + x + ", YPOS:" + y + ", SCORE:" + s + "\n";
}

}  // namespace e2e
