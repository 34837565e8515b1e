// The programs' one rule for numbers: the whole text, decimal, within the bounds.
#include <gtest/gtest.h>

#include <cstdint>

#include "cli/number.h"

namespace {

// Runs cli::parse_number over tables of good and bad texts for a signed, an unsigned and a
// floating type, and checks that a refused text leaves an integer output unchanged.
TEST(Number, WholeNumbersWithinTheBounds) {
  const struct {
    const char* text;
    bool taken;
    long value;
  } cases[] = {
      {"0", true, 0},        {"65535", true, 65535}, {"-32768", true, -32768},
      {"65536", false, 7},   {"-32769", false, 7},   {"", false, 7},
      {"+5", false, 7},      {" 5", false, 7},       {"5 ", false, 7},
      {"0x10", false, 7},    {"1e3", false, 7},      {"99999999999999999999", false, 7},
  };
  for (const auto& c : cases) {
    // The 7 is a marker that refused rows list as their value, so a parser that stored the 1 of
    // "1e3" before refusing it would fail here.
    long value = 7;
    EXPECT_EQ(cli::parse_number<long>(c.text, -32768, 65535, &value), c.taken) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  uint32_t unsigned_value = 3;
  EXPECT_FALSE(cli::parse_number<uint32_t>("-1", 0, 100, &unsigned_value));
  EXPECT_EQ(unsigned_value, 3u);
}

// Both bounds, 0 and 1000, are themselves taken. NaN compares false with either bound, so a test
// of the form v < 0 || v > 1000 would let it through.
TEST(Number, FractionsWithinTheBoundsAndNoNaN) {
  const struct {
    const char* text;
    bool taken;
  } cases[] = {{"0.25", true}, {"1000", true}, {"0", true},     {"1000.5", false},
               {"-1", false},  {"nan", false}, {"inf", false},  {"1.5x", false}};
  for (const auto& c : cases) {
    double value = -7;
    EXPECT_EQ(cli::parse_number<double>(c.text, 0, 1000, &value), c.taken) << c.text;
  }
}

}  // namespace
