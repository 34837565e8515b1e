// How the PC's screen shows on a host terminal: the bracket conversion and the locale test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pc/render.h"

namespace pc_test {
namespace {

struct ConvertCase {
  std::vector<std::string> writes;
  std::string shown;
};

class BracketConverterTest : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(BracketConverterTest, ConvertsOnlyTheTwoBracketPairs) {
  pc::BracketConverter converter;
  std::string out;
  for (const std::string& chunk : GetParam().writes) converter.feed(chunk, out);
  converter.release(out);
  EXPECT_EQ(out, GetParam().shown);
}

constexpr const char* kConvertNames[] = {"banner",           "split_pair",
                                         "pair_after_lead",  "other_characters",
                                         "lone_lead_byte",   "held_then_released",
                                         "plain_ascii"};

INSTANTIATE_TEST_SUITE_P(
    Pairs, BracketConverterTest,
    ::testing::Values(
        ConvertCase{{"\x81\x79RS232C Sample program\x81\x7A\r\n"},
                    "\xE3\x80\x90RS232C Sample program\xE3\x80\x91\r\n"},
        ConvertCase{{"ab\x81", "\x7A", "c"}, "ab\xE3\x80\x91" "c"},        // split pair
        ConvertCase{{"\x81\x81\x79"}, "\x81\x81\x79"},                   // 0x79 after a whole pair
        ConvertCase{{"\x81\x40\x81\x7B"}, "\x81\x40\x81\x7B"},           // other characters
        ConvertCase{{"x\x81", "\n"}, "x\x81\n"},                          // lone lead byte
        ConvertCase{{"end\x81"}, "end\x81"},                              // held, then released
        ConvertCase{{"plain ASCII\n"}, "plain ASCII\n"}),
    [](const auto& info) { return std::string(kConvertNames[info.index]); });

struct LocaleCase {
  const char* lc_all;
  const char* lc_ctype;
  const char* lang;
  bool utf8;
};

class LocaleTest : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleTest, FirstSetVariableDecides) {
  const LocaleCase& c = GetParam();
  EXPECT_EQ(pc::locale_is_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8);
}

constexpr const char* kLocaleNames[] = {"lang_utf8",     "lang_utf8_lowercase",
                                        "lc_all_c_wins", "empty_lc_all_skipped",
                                        "lang_sjis",     "none_set"};

INSTANTIATE_TEST_SUITE_P(Settings, LocaleTest,
                         ::testing::Values(LocaleCase{nullptr, nullptr, "en_US.UTF-8", true},
                                           LocaleCase{nullptr, nullptr, "ja_JP.utf8", true},
                                           LocaleCase{"C", nullptr, "en_US.UTF-8", false},
                                           LocaleCase{"", "C.UTF-8", "C", true},
                                           LocaleCase{nullptr, nullptr, "ja_JP.SJIS", false},
                                           LocaleCase{nullptr, nullptr, nullptr, false}),
                         [](const auto& info) { return std::string(kLocaleNames[info.index]); });

}  // namespace
}  // namespace pc_test
