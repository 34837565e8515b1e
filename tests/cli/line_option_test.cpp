// --line reaches the machine's settings record as a copy, and the name shown falls back from
// the record to RS232C_LINE to the built-in unit.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "cli/line_option.h"
#include "platform/settings.h"

namespace {

TEST(LineOption, TheLineGivenIsKeptAsACopyAndNamedBeforeTheEnvironment) {
  *platform_settings() = PlatformSettings{};
  unsetenv("RS232C_LINE");
  EXPECT_STREQ(cli_line_name(), "sim");
  setenv("RS232C_LINE", "loop", 1);
  EXPECT_STREQ(cli_line_name(), "loop");
  std::string given = "tcp:localhost:9";
  EXPECT_EQ(cli_use_line(given.c_str()), 0);
  given = "changed afterwards";
  EXPECT_STREQ(platform_settings()->line, "tcp:localhost:9");
  EXPECT_STREQ(cli_line_name(), "tcp:localhost:9");
  EXPECT_EQ(cli_use_line(""), -1);
  EXPECT_EQ(cli_use_line(nullptr), -1);
  EXPECT_STREQ(cli_line_name(), "tcp:localhost:9");
  unsetenv("RS232C_LINE");
  *platform_settings() = PlatformSettings{};
}

}  // namespace
