// The noted failure of a run, read at its end.
#include "platform/host/run_status.h"

#include <atomic>

namespace host {
namespace {
std::atomic<bool> failing{false};
}  // namespace

void fail_at_exit() { failing.store(true); }

bool failing_at_exit() { return failing.load(); }

}  // namespace host
