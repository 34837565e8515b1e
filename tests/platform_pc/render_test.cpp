// How the PC's screen shows on a host terminal: the Shift-JIS conversion and the locale test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pc/render.h"

namespace pc_test {
namespace {

// `writes` is a list because the converter carries state from one feed to the next: where a chunk
// ends is part of the case. `name` becomes the test's suffix, so it must be unique and hold just
// letters, digits and underscores.
struct ConvertCase {
  const char* name;
  std::vector<std::string> writes;
  std::string shown;
};

class SjisToUtf8Test : public ::testing::TestWithParam<ConvertCase> {};

// Both calls append to `out`. The release after the last feed is needed for a lead byte still
// waiting for its partner: "end\x81" gets its replacement character there.
TEST_P(SjisToUtf8Test, ConvertsEveryCharacterAndReplacesWhatHasNoMapping) {
  pc::SjisToUtf8 converter;
  ASSERT_TRUE(converter.usable()) << "the C library has no Shift-JIS conversion";
  std::string out;
  for (const std::string& chunk : GetParam().writes) converter.feed(chunk, out);
  converter.release(out);
  EXPECT_EQ(out, GetParam().shown);
}

// An unmapped pair such as 85 40 yields one replacement, while 80 FD, two single bytes, yields
// two. After 81 a newline is no trail byte, so it survives behind the replacement. The literal
// before "c" is split because c is a hex digit and would otherwise join the \x91 escape.
INSTANTIATE_TEST_SUITE_P(
    Writes, SjisToUtf8Test,
    ::testing::Values(
        ConvertCase{"banner_brackets",
                    {"\r\nSample\x81\x79QSAMPLE1.EXE\x81\x7A Ver. 2.00"},
                    "\r\nSample\xE3\x80\x90QSAMPLE1.EXE\xE3\x80\x91 Ver. 2.00"},
        ConvertCase{"kanji_pair", {"\x93\xfa\x96\x7b"}, "\xE6\x97\xA5\xE6\x9C\xAC"},  // 日本
        ConvertCase{"half_width_katakana", {"\xB1\n"}, "\xEF\xBD\xB1\n"},          // ｱ
        ConvertCase{"lead_byte_split_across_writes", {"ab\x81", "\x7A", "c"},
                    "ab\xE3\x80\x91" "c"},
        ConvertCase{"unmapped_pair_is_one_replacement", {"x\x85\x40y"}, "x\xEF\xBF\xBDy"},
        ConvertCase{"lead_byte_before_a_non_trail_byte", {"\x81\n"}, "\xEF\xBF\xBD\n"},
        ConvertCase{"single_byte_without_mapping", {"\x80\xFD"},
                    "\xEF\xBF\xBD\xEF\xBF\xBD"},
        ConvertCase{"lead_byte_left_at_the_end", {"end\x81"}, "end\xEF\xBF\xBD"},
        ConvertCase{"ascii_and_controls_unchanged", {"\\~\x1B[0m\r\n"}, "\\~\x1B[0m\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A null pointer stands for a variable that is not set, "" for one set to nothing; both are passed
// over.
struct LocaleCase {
  const char* lc_all;
  const char* lc_ctype;
  const char* lang;
  bool utf8;
};

class LocaleTest : public ::testing::TestWithParam<LocaleCase> {};

// The order is LC_ALL, LC_CTYPE, LANG. So "C" in LC_ALL beats a UTF-8 LANG, and an empty LC_ALL
// lets C.UTF-8 in LC_CTYPE beat "C" in LANG.
TEST_P(LocaleTest, FirstSetVariableDecides) {
  const LocaleCase& c = GetParam();
  EXPECT_EQ(pc::locale_is_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8);
}

// Matched by index with the values below: add, remove or reorder entries in both lists together.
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
