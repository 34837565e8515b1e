// A line without handshake wires on the fake clock: with the `local` plug the controllers read
// CTS, DSR and CD on whatever the far end reports, which still gets DTR and RTS; without it, a
// send held by a CTS off since the line opened is said once, after two seconds.
#include <errno.h>

#include <string>

#include "pc_fixture.h"
#include "platform/line/conditions.h"

namespace pc_test {
namespace {

constexpr uint16_t kMsr = kCom1 + 6;
constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;
constexpr uint8_t kUsartDsr = 0x80;
constexpr uint8_t kPortBCd = 0x20;  // active low
constexpr uint8_t kPortBCs = 0x40;
constexpr uint8_t kPortBCi = 0x80;
constexpr uint64_t kSecondUs = 1000000;

class LocalPlugTest : public PcTest {
 protected:
  // The machine again, over a far end that reports `inputs`, under `items` ("" for none).
  void make(const std::string& items, line::ModemInputs inputs) {
    machine.reset();
    auto scripted = std::make_unique<ScriptedWire>();
    scripted->start_with(inputs);
    wire = scripted.get();
    pc::Config config;
    config.line = std::move(scripted);
    config.time = &time;
    if (!items.empty()) {
      line::Conditions conditions;
      std::string error;
      ASSERT_TRUE(line::parse_conditions(items, &conditions, &error)) << error;
      config.conditions = conditions;
    }
    machine = std::make_unique<pc::Pc>(std::move(config));
    current = machine.get();
  }

  // The program waits to send, reading CTS, until the fake clock reaches `until_us`; what it
  // wrote on standard error meanwhile.
  std::string held_until(uint64_t until_us) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100000 && time.now_us() < until_us; ++i) in(kMsr);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(LocalPlugTest, ControllersReadTheHandshakeInputsOnAndTheFarEndStillGetsOurOutputs) {
  make("local", {.cts = false, .dsr = false, .cd = false, .ri = true});
  program_uart(kCom1, 12, 0x03);  // DTR and RTS on
  EXPECT_EQ(in(kMsr) & 0xF0, kMsrCts | kMsrDsr | kMsrRi | kMsrDcd);
  wire->set_inputs({.cts = false, .dsr = false, .cd = false, .ri = false});
  EXPECT_EQ(in(kMsr) & 0xF0, kMsrCts | kMsrDsr | kMsrDcd) << "RI as the far end reports it";
  ASSERT_FALSE(wire->outputs_set.empty());
  EXPECT_EQ(wire->outputs_set.back(), (line::ModemOutputs{.rts = true, .dtr = true}));

  make("local", {});
  program_usart(16, 0x4E);
  EXPECT_EQ(in(kUsartControl) & kUsartDsr, kUsartDsr);
  EXPECT_EQ(in(kSysPortB) & (kPortBCd | kPortBCs | kPortBCi), kPortBCi) << "CD and CTS on";
  EXPECT_EQ(wire->outputs_set.back(), (line::ModemOutputs{.rts = true, .dtr = true}));
}

TEST_F(LocalPlugTest, SendHeldByCtsOffSinceOpenIsSaidOnceAfterTwoSeconds) {
  make("", {});
  program_uart(kCom1, 12, 0x03);
  const uint64_t start = time.now_us();
  EXPECT_EQ(held_until(start + 19 * kSecondUs / 10), "");
  const std::string said = held_until(start + 10 * kSecondUs);
  EXPECT_EQ(said, std::string(program_invocation_short_name) +
                      ": line 'scripted': output held: CTS off since open (a line without "
                      "handshake wires needs [local])\n");
  EXPECT_EQ(held_until(start + 20 * kSecondUs), "") << "once";
}

TEST_F(LocalPlugTest, NoWordOfAHeldSendWithThePlugOrWithACtsThatWasOnOrOnlyLooksAtTheLines) {
  make("local", {});
  program_uart(kCom1, 12, 0x03);
  EXPECT_EQ(held_until(time.now_us() + 5 * kSecondUs), "");

  // Two looks at the modem lines, three seconds apart, are no send held.
  make("", {});
  program_uart(kCom1, 12, 0x03);
  testing::internal::CaptureStderr();
  in(kMsr);
  time.advance_us(3 * kSecondUs);
  in(kMsr);
  in(kMsr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  make("", {.cts = true, .dsr = false, .cd = false, .ri = false});
  program_uart(kCom1, 12, 0x03);
  wire->set_inputs({});
  EXPECT_EQ(held_until(time.now_us() + 5 * kSecondUs), "") << "CTS was on since open";
}

}  // namespace
}  // namespace pc_test
