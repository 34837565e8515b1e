// DOS memory blocks: the one implementation of the allocation rules, used by the emulated PC
// and wrapped by the recording machine. A block is never cleared; a resize always moves the
// block and fills the old place, so a caller that keeps a stale address is caught.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace pc {

class DosMemory {
 public:
  static constexpr uint32_t kLargestBlock = 65510;  // DOS refuses larger requests
  static constexpr uint8_t kFreshBlockFill = 0xA5;  // DOS blocks are not cleared
  static constexpr uint8_t kFreedBlockFill = 0xDD;  // what a stale pointer into a moved block reads

  explicit DosMemory(uint32_t capacity) : capacity_(capacity) {}

  enum class Result { kGranted, kRefused, kUnknownBlock };

  // nullptr when refused: larger than kLargestBlock or than what is free.
  void* alloc(uint32_t size);
  // The moved block, or nullptr with `result` saying why (the block is kept when refused).
  void* resize(void* block, uint32_t size, Result* result);
  // false for a pointer that is no block (nullptr is fine and does nothing).
  bool release(void* block);

  bool holds(void* block) const { return blocks_.count(block) != 0; }
  void set_capacity(uint32_t bytes) { capacity_ = bytes; }
  uint32_t free_bytes() const { return used_ >= capacity_ ? 0 : capacity_ - used_; }
  uint32_t used_bytes() const { return used_; }
  std::size_t blocks() const { return blocks_.size(); }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size;
  };
  std::unordered_map<void*, Block> blocks_;
  uint32_t capacity_;
  uint32_t used_ = 0;
};

}  // namespace pc
