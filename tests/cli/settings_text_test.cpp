// The frame text the tools greet with: rate, data bits, parity and stop bits as the driver
// programs them on each family.
#include <gtest/gtest.h>

#include "cli/setting_options.h"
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
      {{4, 4, 1, 0, 3, 0, 0}, "1200 6N2"},   {{2, 10, 3, 0, 1, 0, 0}, "57600 8N1"},
      {{3, 11, 3, 3, 3, 0, 0}, "115200 8E2"}, {{1, 12, 3, 0, 1, 0, 0}, "? 8N1"},
  };
  for (const Case& c : cases) {
    char text[16];
    cli_frame_text(&c.settings, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(RateTable, TakesEveryRateOfTheDriverAndTheFastOnesOnTheIbmTypeOnly) {
  struct Case {
    const char* text;
    int16_t code;  // -1: no rate of the table
  };
  const Case cases[] = {{"75", 0},     {"9600", 7},   {"38400", 9}, {"57600", 10},
                        {"115200", 11}, {"1800", -1}, {"230400", -1}, {"", -1},
                        {"1152000", -1}, {"11520", -1}};
  for (const Case& c : cases) {
    int16_t code = 99;
    EXPECT_EQ(cli_rate_code(c.text, &code), c.code >= 0 ? 1 : 0) << c.text;
    EXPECT_EQ(code, c.code >= 0 ? c.code : 99) << c.text;
  }
  // The tools' -B: the table, and qsample1's 1800 running at 2400.
  for (const Case& c : {Case{"1800", 5}, Case{"115200", 11}, Case{"57600", 10},
                        Case{"19200", 8}, Case{"1800x", -1}}) {
    AppSettings s = {2, 7, 3, 0, 1, 0, 0};
    EXPECT_EQ(cli::apply_tool_rate(c.text, &s), c.code >= 0) << c.text;
    EXPECT_EQ(s.baud, c.code >= 0 ? c.code : 7) << c.text;
  }
  for (int16_t machine = 1; machine <= 4; ++machine) {
    for (int16_t baud : {0, 9, 10, 11}) {
      const AppSettings s = {machine, baud, 3, 0, 1, 0, 0};
      EXPECT_EQ(cli_rate_fits_machine(&s), baud < 10 || machine != 1)
          << "machine " << machine << " baud " << baud;
    }
  }
}

}  // namespace
