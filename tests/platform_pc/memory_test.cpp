// DOS memory of the emulated PC: refusals by size and capacity, resize that really moves the
// block, and the machine failure on a block it never gave out.
#include <cstring>

#include "pc_fixture.h"

namespace pc_test {
namespace {

// The limit is 65510 bytes, inclusive, and it applies even with plenty of room: the fixture's
// machine starts with 600 KB.
TEST_F(PcTest, AllocRefusesOver65510BytesAndBeyondCapacity) {
  EXPECT_EQ(machine->mem_alloc(65511), nullptr);
  EXPECT_EQ(machine->mem_alloc(65520), nullptr);
  void* largest = machine->mem_alloc(65510);
  EXPECT_NE(largest, nullptr);
  machine->mem_free(largest);

  machine->set_memory_capacity(1000);
  EXPECT_EQ(machine->mem_alloc(1001), nullptr);
  void* a = machine->mem_alloc(600);
  ASSERT_NE(a, nullptr);
  // After 600 of 1000 bytes, 401 must fail and 400 must fit exactly. The free count of 0 also
  // shows that the refused requests took nothing.
  EXPECT_EQ(machine->mem_alloc(401), nullptr);
  void* b = machine->mem_alloc(400);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(machine->memory_free(), 0u);
  machine->mem_free(a);
  machine->mem_free(b);
  EXPECT_EQ(machine->memory_free(), 1000u);
}

TEST_F(PcTest, ResizeMovesTheBlockAndKeepsItsContents) {
  machine->set_memory_capacity(200);
  auto* block = static_cast<uint8_t*>(machine->mem_alloc(100));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 100; ++i) block[i] = static_cast<uint8_t>(i);

  // From here `block` is dead and only `shrunk` may be used. With 200 bytes in all, 150 free means
  // that just the new 50 are charged.
  auto* shrunk = static_cast<uint8_t*>(machine->mem_resize(block, 50));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_NE(shrunk, block);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(shrunk[i], i);
  EXPECT_EQ(machine->memory_free(), 150u);

  // A refused resize returns null but leaves the old block with the caller, so its last byte is
  // still readable and it must still be freed.
  EXPECT_EQ(machine->mem_resize(shrunk, 201), nullptr);    // beyond capacity: kept
  EXPECT_EQ(machine->mem_resize(shrunk, 65511), nullptr);  // too large: kept
  EXPECT_EQ(shrunk[49], 49);
  machine->mem_free(shrunk);
  EXPECT_EQ(machine->memory_free(), 200u);
}

TEST_F(PcTest, FreeingABlockNeverAllocatedEndsTheMachine) {
  machine->mem_free(nullptr);
  static uint8_t not_a_block[16];
  // The exit happens in gtest's child process, so the parent's machine lives on for the checks
  // below.
  EXPECT_EXIT(machine->mem_free(not_a_block), ::testing::ExitedWithCode(1),
              "dos_free of a block that is not allocated");
  void* block = machine->mem_alloc(16);
  machine->mem_free(block);
  EXPECT_EXIT(machine->mem_free(block), ::testing::ExitedWithCode(1), "dos_free");
  EXPECT_EXIT(machine->mem_resize(block, 8), ::testing::ExitedWithCode(1), "dos_resize");
}

}  // namespace
}  // namespace pc_test
