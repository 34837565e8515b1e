// A console nobody types on and nobody reads, for programs and tests that use no console.
#pragma once

#include "platform/pc/console.h"

namespace pc {

class NullConsole final : public Console {
 public:
  bool key_ready() override { return false; }
  uint8_t read_key() override { return 0; }
  void put_byte(uint8_t) override {}
  void raw_begin() override {}
  void raw_end() override {}
};

}  // namespace pc
