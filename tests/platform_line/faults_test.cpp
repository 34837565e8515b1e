// The fault model: a fixed random stream, rates that hold, faults confined to the way and the
// window asked for, stalls and the cut at their byte, and the texts the trace shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/line/conditions.h"
#include "platform/line/faults.h"

namespace {

using line::Conditions;
using line::FaultAction;
using line::FaultDecision;
using line::FaultModel;
using line::Way;

Conditions conditions(const std::string& items) {
  Conditions c;
  std::string error;
  EXPECT_TRUE(line::parse_conditions(items, &c, &error)) << error;
  return c;
}

// Feeds the bytes in order as 8-bit characters and keeps one decision for each. The model is taken
// by reference because deciding moves its streams and counters on; to repeat a run, start from a
// fresh model.
std::vector<FaultDecision> run(FaultModel& model, Way way, const std::string& bytes) {
  std::vector<FaultDecision> out;
  for (char b : bytes) out.push_back(model.decide(way, static_cast<uint8_t>(b), 8));
  return out;
}

// The step 37 is odd, so it shares no factor with 256 and any 256 bytes in a row hold each value
// once: 11, 48, 85 and so on, wrapping at 256.
std::string pattern(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(i * 37 + 11);
  return bytes;
}

// The action's number, 0 to 4, picks the letter, so the letters have to follow the order of the
// enum, and a sixth action would need a sixth letter. The tests compare these strings with each
// other, which covers the actions but not which bit a corruption hit.
std::string actions(const std::vector<FaultDecision>& decisions) {
  std::string text;
  for (const FaultDecision& d : decisions) text += "pcdus"[static_cast<int>(d.action)];
  return text;
}

// The stream is splitmix64's own: the same on every host, so a seed names one run for ever.
TEST(Prng, IsSplitmix64) {
  // Zero is a full seed here, since splitmix64 adds its increment before it mixes. Three draws in
  // a row also check that the state moves on between them.
  line::Prng prng(0);
  EXPECT_EQ(prng.next(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(prng.next(), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(prng.next(), 0x06C45D188009454FULL);
}

// The rates add up to about 6%, so some 240 of the 4000 bytes should be hit. That many positions
// make a chance match between two seeds out of the question.
TEST(FaultModel, SameSeedSameFaultsOtherSeedOthers) {
  const std::string bytes = pattern(4000);
  FaultModel first(conditions("seed=5,corrupt=3%,drop=2%,dup=1%"));
  FaultModel again(conditions("seed=5,corrupt=3%,drop=2%,dup=1%"));
  FaultModel other(conditions("seed=6,corrupt=3%,drop=2%,dup=1%"));
  const std::string a = actions(run(first, Way::kTx, bytes));
  EXPECT_EQ(a, actions(run(again, Way::kTx, bytes)));
  EXPECT_NE(a, actions(run(other, Way::kTx, bytes)));
}

// Each direction draws from its own stream, so the faults of one do not depend on when the
// other's bytes came.
TEST(FaultModel, DirectionsDoNotShiftEachOther) {
  const std::string bytes = pattern(2000);
  FaultModel alone(conditions("seed=9,drop=5%,corrupt=5%"));
  FaultModel mixed(conditions("seed=9,drop=5%,corrupt=5%"));
  std::vector<FaultDecision> interleaved;
  // Two rx bytes follow each tx byte. If both ways drew from one stream, the tx decisions would be
  // shifted from the second tx byte on, and the comparison with the model that sees tx alone would
  // fail.
  for (char b : bytes) {
    interleaved.push_back(mixed.decide(Way::kTx, static_cast<uint8_t>(b), 8));
    mixed.decide(Way::kRx, static_cast<uint8_t>(b), 8);
    mixed.decide(Way::kRx, 0x55, 8);
  }
  EXPECT_EQ(actions(run(alone, Way::kTx, bytes)), actions(interleaved));
}

struct RateCase {
  const char* name;
  const char* items;
  FaultAction action;
  double low;   // share of bytes hit, bounds
  double high;
};

class Rates : public ::testing::TestWithParam<RateCase> {};

// A row asks for one kind of fault, so any byte that does not pass must show that kind. Over
// 100000 bytes 5% means about 5000 hits, give or take 70, and the row allows 4500 to 5500; 0.25%
// means about 250, with 150 to 350 allowed. The rows for 0% and 100% have to be exact.
TEST_P(Rates, HitTheirShareOfBytes) {
  FaultModel model(conditions(GetParam().items));
  const auto decisions = run(model, Way::kRx, pattern(100000));
  std::size_t hits = 0;
  for (const FaultDecision& d : decisions) {
    if (d.action == GetParam().action) ++hits;
    if (d.action != FaultAction::kPass) {
      EXPECT_EQ(d.action, GetParam().action);
    }
  }
  const double share = static_cast<double>(hits) / static_cast<double>(decisions.size());
  EXPECT_GE(share, GetParam().low);
  EXPECT_LE(share, GetParam().high);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rates,
    ::testing::Values(RateCase{"Never", "drop=0%", FaultAction::kDrop, 0, 0},
                      RateCase{"Always", "dup=100%", FaultAction::kDuplicate, 1, 1},
                      RateCase{"FivePercent", "corrupt=5%", FaultAction::kCorrupt, 0.045, 0.055},
                      RateCase{"Quarter", "seed=123,drop=0.25%", FaultAction::kDrop, 0.0015,
                               0.0035}),
    [](const auto& info) { return std::string(info.param.name); });

// The input runs through all 128 values of 7 bits several times. Over 1000 rounds a bit drawn from
// eight instead of seven would show up as 0x80 about 125 times. The decision also has to keep the
// byte as sent beside the changed one.
TEST(FaultModel, CorruptionInvertsOneDataBit) {
  FaultModel model(conditions("corrupt=100%"));
  for (int i = 0; i < 1000; ++i) {
    const auto byte = static_cast<uint8_t>(i & 0x7F);
    const FaultDecision d = model.decide(Way::kTx, byte, 7);
    const auto diff = static_cast<uint8_t>(d.sent ^ d.delivered);
    ASSERT_EQ(d.action, FaultAction::kCorrupt);
    EXPECT_EQ(d.sent, byte);
    EXPECT_EQ(__builtin_popcount(diff), 1);
    EXPECT_LT(diff, 0x80) << "bit 7 is beyond 7 data bits";
  }
}

// At 100% a single byte for each way is enough: it must meet the rule of its own way and pass by
// the other's.
TEST(FaultModel, WayLimitsTheRule) {
  FaultModel model(conditions("tx:drop=100%,rx:dup=100%"));
  EXPECT_EQ(model.decide(Way::kTx, 1, 8).action, FaultAction::kDrop);
  EXPECT_EQ(model.decide(Way::kRx, 1, 8).action, FaultAction::kDuplicate);
}

// Frames as the file transfer sends them: SOH, then 131 bytes that hold SOH bytes of their
// own. With the marker rule exactly the frames chosen get one hit, never on an SOH that opens
// a frame, and always inside the 131 bytes after it.
TEST(FaultModel, MarkerWindowHitsOneByteOfChosenFrames) {
  constexpr int kFrames = 4000;
  constexpr int kAfter = 131;
  FaultModel model(conditions("seed=11,tx:corrupt=5%@01+131"));
  int damaged_frames = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    ASSERT_EQ(model.decide(Way::kTx, 0x01, 8).action, FaultAction::kPass);
    int hits = 0;
    for (int i = 0; i < kAfter; ++i) {
      // The marker value stands at 0, 3, 6 and so on up to 129, 44 times in a frame. If those
      // bytes opened windows of their own, a window could run past the frame and hit the next
      // opening SOH, or a frame could take a second hit.
      const auto byte = static_cast<uint8_t>(i % 3 == 0 ? 0x01 : frame + i);
      if (model.decide(Way::kTx, byte, 8).action == FaultAction::kCorrupt) ++hits;
    }
    ASSERT_LE(hits, 1) << "frame " << frame;
    damaged_frames += hits;
    EXPECT_EQ(model.decide(Way::kRx, 0x06, 8).action, FaultAction::kPass) << "rx is spared";
  }
  // With a marker the rate is a share of frames, not of bytes: 5% of 4000 is 200, and 160 to 240
  // are allowed. Taken per byte, 5% would hit six or seven bytes in a frame of 131.
  EXPECT_GE(damaged_frames, kFrames * 4 / 100);
  EXPECT_LE(damaged_frames, kFrames * 6 / 100);
}

TEST(FaultModel, StallComesAtItsByteOfItsWay) {
  FaultModel model(conditions("rx:stall=250@3,stall=1@4"));
  std::vector<uint64_t> stalls;
  std::vector<Way> ways;
  // The two stalls fall on different bytes, so their holds can be told apart, and the last byte,
  // past both counts, shows that a stall does not repeat. The stall's way is the rule's and not
  // the byte's: the fourth byte is tx, yet its way reads kBoth.
  for (Way w : {Way::kTx, Way::kRx, Way::kRx, Way::kTx, Way::kRx, Way::kRx}) {
    const FaultDecision d = model.decide(w, 0x41, 8);
    stalls.push_back(d.stall_ns);
    ways.push_back(d.stall_way);
  }
  // Both ways count together for the rule without a way: the fourth byte is the second tx.
  EXPECT_EQ(stalls, (std::vector<uint64_t>{0, 0, 0, 1000000, 250000000, 0}));
  EXPECT_EQ(ways[3], Way::kBoth);
  EXPECT_EQ(ways[4], Way::kRx);  // the third rx byte
}

// The count takes in both ways unless the rule names one, and the byte that reaches it still
// passes, marked with cut_after. The rx rule shows this by ignoring the tx byte sent before.
TEST(FaultModel, CutSilencesBothWaysAfterItsCount) {
  FaultModel model(conditions("cut=3"));
  EXPECT_FALSE(model.cut());
  EXPECT_FALSE(model.decide(Way::kTx, 1, 8).cut_after);
  EXPECT_FALSE(model.decide(Way::kRx, 2, 8).cut_after);
  const FaultDecision third = model.decide(Way::kTx, 3, 8);
  EXPECT_EQ(third.action, FaultAction::kPass);
  EXPECT_TRUE(third.cut_after);
  EXPECT_TRUE(model.cut());
  EXPECT_EQ(model.decide(Way::kRx, 4, 8).action, FaultAction::kSilent);
  EXPECT_EQ(model.decide(Way::kTx, 5, 8).action, FaultAction::kSilent);

  FaultModel rx_only(conditions("rx:cut=1"));
  EXPECT_FALSE(rx_only.decide(Way::kTx, 1, 8).cut_after);
  EXPECT_TRUE(rx_only.decide(Way::kRx, 2, 8).cut_after);

  // With a count of 0 the line is cut from the start. No passing byte is there to carry cut_after,
  // so cut() is what tells.
  FaultModel dead(conditions("cut=0"));
  EXPECT_TRUE(dead.cut());
  EXPECT_EQ(dead.decide(Way::kTx, 1, 8).action, FaultAction::kSilent);
}

TEST(FaultModel, LineBitSlotsDrawFromAStreamOfTheirOwn) {
  line::Conditions plain;
  std::string error;
  ASSERT_TRUE(line::parse_conditions("seed=3,corrupt=10%", &plain, &error));
  line::Conditions with_bits = plain;
  // Parsing adds to what the result already holds. The copy keeps its seed and its corrupt rule,
  // and linebit is the one difference between the two models.
  ASSERT_TRUE(line::parse_conditions("linebit=25%", &with_bits, &error));
  line::FaultModel a(plain);
  line::FaultModel b(with_bits);
  int flipped = 0;
  for (int i = 0; i < 4000; ++i) {
    EXPECT_FALSE(a.flip_bit_slot());
    if (b.flip_bit_slot()) ++flipped;
    const auto da = a.decide(line::Way::kRx, static_cast<uint8_t>(i), 8);
    const auto db = b.decide(line::Way::kRx, static_cast<uint8_t>(i), 8);
    EXPECT_EQ(da.delivered, db.delivered) << "the bytes' faults stay as they were";
  }
  // A quarter of 4000 slots is 1000, with a usual spread of about 27, so the bounds leave ample
  // room.
  EXPECT_GT(flipped, 800);
  EXPECT_LT(flipped, 1200);
}

TEST(FaultText, OneLinePerFault) {
  line::FaultText text;
  FaultDecision d;
  d.sent = 0x41;
  d.delivered = 0x43;
  // The action decides, not the bytes: sent and delivered already differ here, yet there is no
  // text while the action is at its default.
  EXPECT_FALSE(line::describe_byte_fault(d, &text));
  d.action = FaultAction::kCorrupt;
  ASSERT_TRUE(line::describe_byte_fault(d, &text));
  EXPECT_STREQ(text.text, "fault: corrupt 0x41->0x43");
  d.action = FaultAction::kDrop;
  ASSERT_TRUE(line::describe_byte_fault(d, &text));
  EXPECT_STREQ(text.text, "fault: drop 0x41");
  d.action = FaultAction::kDuplicate;
  ASSERT_TRUE(line::describe_byte_fault(d, &text));
  EXPECT_STREQ(text.text, "fault: dup 0x41");
  EXPECT_STREQ(line::describe_stall(250000000).text, "fault: stall 250 ms");
  // Whole milliseconds are shown without a fraction, others with three decimals: 1500000 ns is
  // 1.500 ms.
  EXPECT_STREQ(line::describe_stall(1500000).text, "fault: stall 1.500 ms");
  EXPECT_STREQ(line::describe_cut().text, "fault: cut");
}

}  // namespace
