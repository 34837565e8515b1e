// DOS memory blocks over the host heap, with the capacity and size limits of DOS.
#include "platform/pc/dos_memory.h"

#include <algorithm>
#include <cstring>

namespace pc {

void* DosMemory::alloc(uint32_t size) {
  if (size > kLargestBlock || size > free_bytes()) return nullptr;
  // A zero-size request still gets one real byte behind its key in blocks_, yet adds nothing to
  // used_.
  Block block{std::make_unique_for_overwrite<uint8_t[]>(std::max<uint32_t>(size, 1)), size};
  std::memset(block.bytes.get(), kFreshBlockFill, size);
  // Taken before the move, which empties block.bytes but leaves the heap bytes where they are.
  void* address = block.bytes.get();
  blocks_.emplace(address, std::move(block));
  used_ += size;
  return address;
}

void* DosMemory::resize(void* address, uint32_t size, Result* result) {
  const auto found = blocks_.find(address);
  if (found == blocks_.end()) {
    *result = Result::kUnknownBlock;
    return nullptr;
  }
  const uint32_t old_size = found->second.size;
  // Only the growth must fit, as the old block's bytes are given back: with 100 bytes free, a
  // block of 300 may grow to 400 but not to 401. Shrinking passes even when nothing is free.
  if (size > kLargestBlock || (size > old_size && size - old_size > free_bytes())) {
    *result = Result::kRefused;
    return nullptr;
  }
  Block moved{std::make_unique_for_overwrite<uint8_t[]>(std::max<uint32_t>(size, 1)), size};
  std::memset(moved.bytes.get(), kFreshBlockFill, size);
  std::memcpy(moved.bytes.get(), found->second.bytes.get(), std::min(size, old_size));
  // After the copy, which still needs the old contents, and before the erase, which frees them.
  std::memset(found->second.bytes.get(), kFreedBlockFill, old_size);
  blocks_.erase(found);
  void* moved_address = moved.bytes.get();
  blocks_.emplace(moved_address, std::move(moved));
  used_ = used_ - old_size + size;
  *result = Result::kGranted;
  return moved_address;
}

bool DosMemory::release(void* address) {
  if (!address) return true;
  const auto found = blocks_.find(address);
  if (found == blocks_.end()) return false;
  // The size is read first, since erasing invalidates found.
  used_ -= found->second.size;
  blocks_.erase(found);
  return true;
}

}  // namespace pc
