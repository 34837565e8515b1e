// A console that nobody types on, for benchmarks that touch no keyboard or screen.
#pragma once

#include "platform/pc/pc.h"

namespace bench {

class QuietConsole final : public pc::Console {
 public:
  bool key_ready() override { return false; }
  uint8_t read_key() override { return 0; }
  void put_byte(uint8_t) override {}
  void raw_begin() override {}
  void raw_end() override {}
};

}  // namespace bench
