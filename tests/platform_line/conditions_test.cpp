// The conditions parser: what each item sets, the errors that name the bad item, and the
// split of "[ITEMS]LINE" that leaves the line's own setting whole.
#include <gtest/gtest.h>

#include <string>

#include "platform/line/conditions.h"

namespace {

using line::Conditions;
using line::FaultKind;
using line::Way;

// A failed parse is recorded by EXPECT_TRUE, with the items and the parser's error in the message,
// but it does not stop the test: the caller still gets c as it then stands.
Conditions parsed(const std::string& items) {
  Conditions c;
  std::string error;
  EXPECT_TRUE(line::parse_conditions(items, &c, &error)) << items << ": " << error;
  return c;
}

TEST(Conditions, ItemsSetTheirRules) {
  // The string mixes items for tx, for rx and for both ways. Rates and stalls go into lists of
  // their own in the order written, so rates[0] is the corrupt item, rates[1] the drop and
  // rates[2] the dup, whatever other items stand around them.
  const Conditions c = parsed("paced,seed=42,tx:corrupt=5%@01+131,rx:drop=0.5%,dup=100%,"
                              "stall=250@3,rx:stall=0.5@7,tx:cut=1000,linebit=100%,local");
  EXPECT_TRUE(c.paced);
  EXPECT_TRUE(c.local);
  EXPECT_TRUE(c.acts_on_wire());
  EXPECT_FALSE(parsed("local,seed=5").acts_on_wire()) << "the plug alone leaves the wire plain";
  EXPECT_EQ(c.seed, 42u);
  ASSERT_EQ(c.rates.size(), 3u);
  EXPECT_EQ(c.rates[0].kind, FaultKind::kCorrupt);
  EXPECT_EQ(c.rates[0].way, Way::kTx);
  EXPECT_TRUE(c.rates[0].has_marker);
  EXPECT_EQ(c.rates[0].marker, 0x01);
  EXPECT_EQ(c.rates[0].window, 131u);
  // A rate is held as a share of 2^64, so 5% is about 9.22e17. Doubles of that size lie 128 apart,
  // which is why the check allows a margin; 1e6 is still under a trillionth of the full scale.
  EXPECT_NEAR(static_cast<double>(c.rates[0].rate.threshold), 0.05 * 18446744073709551616.0,
              1e6);
  EXPECT_EQ(c.rates[1].kind, FaultKind::kDrop);
  EXPECT_EQ(c.rates[1].way, Way::kRx);
  EXPECT_FALSE(c.rates[1].has_marker);
  EXPECT_EQ(c.rates[2].kind, FaultKind::kDuplicate);
  EXPECT_EQ(c.rates[2].way, Way::kBoth);
  // The full rate has a flag of its own: 100% of the scale would be 2^64, one more than an
  // unsigned 64-bit number can hold.
  EXPECT_TRUE(c.rates[2].rate.always);
  ASSERT_EQ(c.stalls.size(), 2u);
  EXPECT_EQ(c.stalls[0].after_byte, 3u);
  // MS@N keeps the hold in nanoseconds: 250 ms becomes 250000000, and the fractional 0.5 ms of the
  // second stall becomes 500000.
  EXPECT_EQ(c.stalls[0].hold_ns, 250000000u);
  EXPECT_EQ(c.stalls[1].way, Way::kRx);
  EXPECT_EQ(c.stalls[1].hold_ns, 500000u);
  EXPECT_TRUE(c.has_cut);
  EXPECT_EQ(c.cut.way, Way::kTx);
  EXPECT_EQ(c.cut.after_bytes, 1000u);
  EXPECT_TRUE(c.line_bit.always);
}

TEST(Conditions, ZeroRateNeverFiresAndLaterSeedAndCutReplace) {
  // A rate of 0% still adds a rule, found at rates[0], but one with nothing below its threshold.
  // Seed and cut are single settings, so the last one written stands: 9 over 1, and 0 over 5.
  const Conditions c = parsed("drop=0%,seed=1,seed=9,cut=5,cut=0");
  EXPECT_EQ(c.rates[0].rate.threshold, 0u);
  EXPECT_FALSE(c.rates[0].rate.always);
  EXPECT_EQ(c.seed, 9u);
  EXPECT_EQ(c.cut.after_bytes, 0u);
}

// The name becomes part of the test's name, so it must be unique in the table and hold letters and
// digits alone.
struct BadCase {
  const char* name;
  const char* items;
  const char* why;  // what follows "condition \"ITEM\": "; nullptr: an empty item
};

class BadConditions : public ::testing::TestWithParam<BadCase> {};

// A failing list must not be applied in part: in "paced,noise=3" the first item is good, yet paced
// has to stay off. The seed set beforehand shows that the caller's own values survive the failure
// as well.
TEST_P(BadConditions, FailNamingTheItemAndLeaveTheResultAlone) {
  const BadCase& bad = GetParam();
  Conditions c;
  c.seed = 77;
  std::string error;
  EXPECT_FALSE(line::parse_conditions(bad.items, &c, &error));
  if (bad.why == nullptr) {
    EXPECT_EQ(error, "empty condition item");
  } else {
    const std::string items = bad.items;
    // The bad item is taken to be the last one, so a row with a reason must end in it. For
    // "paced,noise=3" rfind gives 5 and the item starts at 6. Without a comma rfind gives npos,
    // and adding 1 wraps to 0, which keeps the whole string.
    const std::string item = items.substr(items.rfind(',') + 1);
    EXPECT_EQ(error, "condition \"" + item + "\": " + bad.why);
  }
  Conditions untouched;
  untouched.seed = 77;
  EXPECT_EQ(c, untouched);
}

// The errors are compared in full, so a change to the parser's wording has to be made in these
// constants too.
constexpr const char* kUnknown =
    "unknown condition (expected paced, seed, corrupt, drop, dup, stall, cut, linebit or local)";
constexpr const char* kRate = "rate must be a percentage from 0 to 100, as 5% or 0.25%";
constexpr const char* kWindow = "after '@' comes the marker byte in hex and the window, as 01+131";
constexpr const char* kStall =
    "needs MS@N: milliseconds from 0 to 60000 after the Nth byte (N from 1)";
constexpr const char* kCount = "needs a whole number";

// Several rows sit just past a limit: 18446744073709551616 is 2^64, 4294967296 is 2^32, and 60001
// is one millisecond over the longest stall. A way prefix that is not known, as in "up:drop=1%",
// is reported as an unknown condition and not as a bad way.
INSTANTIATE_TEST_SUITE_P(
    Table, BadConditions,
    ::testing::Values(
        BadCase{"Empty", "", nullptr}, BadCase{"EmptyItem", "paced,,drop=1%", nullptr},
        BadCase{"TrailingComma", "paced,", nullptr},
        BadCase{"Unknown", "paced,noise=3", kUnknown},
        BadCase{"UnknownWay", "up:drop=1%", kUnknown},
        BadCase{"PacedValue", "paced=1", "takes no value"},
        BadCase{"PacedWay", "tx:paced", "applies to both ways and takes no tx: or rx:"},
        BadCase{"LocalWay", "rx:local", "ties the handshake inputs on and takes no tx: or rx:"},
        BadCase{"LocalValue", "local=1", "takes no value"},
        BadCase{"SeedWay", "rx:seed=3", "applies to both ways and takes no tx: or rx:"},
        BadCase{"SeedWord", "seed=x", kCount}, BadCase{"SeedNegative", "seed=-1", kCount},
        BadCase{"SeedTooBig", "seed=18446744073709551616", kCount},
        BadCase{"NoValue", "drop", "needs a value"},
        BadCase{"RateNoPercent", "drop=5", kRate}, BadCase{"RateOver", "dup=100.5%", kRate},
        BadCase{"RateNegative", "corrupt=-1%", kRate}, BadCase{"RateWord", "drop=x%", kRate},
        BadCase{"WindowShort", "corrupt=5%@01", kWindow},
        BadCase{"WindowZero", "corrupt=5%@01+0", kWindow},
        BadCase{"WindowHex", "corrupt=5%@G1+9", kWindow},
        BadCase{"WindowHuge", "corrupt=5%@01+4294967296", kWindow},
        BadCase{"StallNoCount", "stall=250", kStall},
        BadCase{"StallZeroCount", "stall=250@0", kStall},
        BadCase{"StallTooLong", "stall=60001@1", kStall},
        BadCase{"CutWord", "cut=soon", "needs the number of bytes that pass before the cut"},
        BadCase{"LineBitWay", "tx:linebit=1%",
                "applies to the received handshake lines and takes no tx: or rx:"},
        BadCase{"LineBitRate", "linebit=2",
                "rate must be a percentage from 0 to 100, as 5% or 0.25%"}),
    [](const auto& info) { return std::string(info.param.name); });

// The flag is needed beside the rest, because the rest alone is ambiguous: "loop" and
// "[paced]loop" both leave "loop", and "" and "[drop=1%]" both leave nothing.
struct SplitCase {
  const char* name;
  const char* setting;
  const char* rest;
  bool has_conditions;
};

class SplitConditions : public ::testing::TestWithParam<SplitCase> {};

// Whatever the line's own setting holds (sim values take spaces, ';', '[' and ']'), it comes
// through untouched.
TEST_P(SplitConditions, PassTheLineSettingOnWhole) {
  bool has = false;
  Conditions c;
  std::string_view rest;
  std::string error;
  ASSERT_TRUE(line::split_conditions(GetParam().setting, &has, &c, &rest, &error)) << error;
  EXPECT_EQ(has, GetParam().has_conditions);
  EXPECT_EQ(rest, GetParam().rest);
}

// Conditions are opened by a '[' in first place and closed by the first ']' after it.
// SimWithBrackets has its brackets further in and so has no conditions; SimAfter keeps the later
// ']' characters in its rest, where a search for the last ']' would swallow part of the sim
// setting.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitConditions,
    ::testing::Values(
        SplitCase{"Plain", "loop", "loop", false}, SplitCase{"Empty", "", "", false},
        SplitCase{"SimWithBrackets", "sim:silent-after=a[b]c", "sim:silent-after=a[b]c", false},
        SplitCase{"Conditioned", "[paced]loop", "loop", true},
        SplitCase{"DefaultLine", "[drop=1%]", "", true},
        SplitCase{"SimAfter", "[paced,seed=3]sim:results=12 34;5],crlf,silent-after=]x[",
                  "sim:results=12 34;5],crlf,silent-after=]x[", true},
        SplitCase{"Path", "[cut=10]/dev/pts/7", "/dev/pts/7", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A bad item inside the brackets gives the same text as parse_conditions, naming the item without
// the brackets or the rest of the line. Both calls share one error string, so the second message
// must replace the first and not be added to it.
TEST(SplitConditions, UnclosedOrBadItemsFail) {
  bool has = true;
  Conditions c;
  std::string_view rest;
  std::string error;
  EXPECT_FALSE(line::split_conditions("[paced loop", &has, &c, &rest, &error));
  EXPECT_EQ(error, "conditions opened with '[' are not closed with ']'");
  EXPECT_FALSE(line::split_conditions("[drop=5]loop", &has, &c, &rest, &error));
  EXPECT_EQ(error, std::string("condition \"drop=5\": ") + kRate);
}

}  // namespace
