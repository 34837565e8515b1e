// The futex behind Parker: FUTEX_WAIT compares the word, so a wake between ticket() and the
// wait is never lost.
#include "platform/pc/parker.h"

#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pc {
namespace {
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
static_assert(std::atomic<uint32_t>::is_always_lock_free);

uint32_t* futex_word(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }
}  // namespace

void Parker::park(uint32_t ticket, uint64_t bound_us) {
  sleeping_.store(true, std::memory_order_seq_cst);
  if (word_.load(std::memory_order_seq_cst) == ticket) {
    timespec bound{};
    bound.tv_sec = static_cast<time_t>(bound_us / 1000000);
    bound.tv_nsec = static_cast<long>((bound_us % 1000000) * 1000);
    syscall(SYS_futex, futex_word(word_), FUTEX_WAIT_PRIVATE, ticket, &bound, nullptr, 0);
  }
  sleeping_.store(false, std::memory_order_relaxed);
}

void Parker::unpark() {
  word_.fetch_add(1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst)) {
    syscall(SYS_futex, futex_word(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

}  // namespace pc
