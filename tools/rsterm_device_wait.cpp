// The wait sleeps between looks: no core is busy while the device is away.
#include "tools/rsterm_device_wait.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>

namespace rsterm {
namespace {

constexpr long kLookEveryNs = 500L * 1000L * 1000L;

bool missing(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace

void await_device(const std::string& line) {
  if (line.empty() || line.front() != '/' || !missing(line)) return;
  std::fprintf(stderr, "rsterm: line '%s': not there; waiting for it to appear (Ctrl-C ends "
               "the wait)\n",
               line.c_str());
  const timespec pause{0, kLookEveryNs};
  while (missing(line)) nanosleep(&pause, nullptr);
}

}  // namespace rsterm
