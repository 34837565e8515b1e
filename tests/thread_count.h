// The threads of this process as the kernel lists them: a test's check that a part started
// none (or no more than it should).
#pragma once

#include <dirent.h>

namespace test_support {

inline int thread_count() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

}  // namespace test_support
