// The strict base of the test machines: a platform call that no machine takes is caught, as a
// failure of the test on the transport's machine and as an abort on the bare base.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/testing/strict_machine.h"
#include "tests/comm/doubles.h"

namespace commtest {
namespace {

using StrictMachineTest = TransportTest;

TEST_F(StrictMachineTest, CallTheTransportMustNotMakeFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(port_out(0x30, 0x41), "unexpected port_out");
  EXPECT_NONFATAL_FAILURE((void)dos_alloc(16), "unexpected mem_alloc");
  EXPECT_NONFATAL_FAILURE((void)vector_get(0x0C), "unexpected vector_get");
}

TEST(StrictMachineDeathTest, BareBaseAbortsNamingTheCall) {
  EXPECT_DEATH(
      {
        platform::StrictMachine machine;
        platform::install_machine(&machine);
        cpu_idle();
      },
      "unexpected platform call: idle");
}

}  // namespace
}  // namespace commtest
