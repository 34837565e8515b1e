// The frame text the tools greet with: rate, data bits, parity and stop bits as the driver
// programs them on each family.
#include <gtest/gtest.h>

#include "cli/settings_text.h"

namespace {

TEST(FrameText, ShowsTheFrameTheDriverProgramsOnEachFamily) {
  struct Case {
    AppSettings settings;  // machine, baud, data bits, parity, stop bits, flow, port
    const char* text;
  };
  const Case cases[] = {
      {{1, 7, 3, 0, 1, 0, 0}, "9600 8N1"},   {{1, 0, 0, 1, 3, 0, 0}, "75 5O2"},
      {{1, 9, 2, 3, 2, 0, 0}, "38400 7E1.5"}, {{2, 8, 2, 3, 2, 0, 0}, "19200 7E1"},
      {{4, 4, 1, 0, 3, 0, 0}, "1200 6N2"},   {{1, 10, 3, 0, 1, 0, 0}, "? 8N1"},
  };
  for (const Case& c : cases) {
    char text[16];
    cli_frame_text(&c.settings, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

}  // namespace
