// Third-party programs the process tests run as peers (socat, pySerial, tshark, …): a test that
// needs one that is not installed stops here, skipped on a developer's machine and failed in CI
// (CI set), always naming the Debian package that ./setup.sh --test installs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace peers {

inline bool have_program(const char* path) { return access(path, X_OK) == 0; }

inline bool have_python_module(const char* module) {
  std::string command = std::string("/usr/bin/python3 -c 'import ") + module + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace peers

// Use at the top of a test body or a fixture's SetUp: `RS_REQUIRE_PEER(peers::have_program(
// "/usr/bin/socat"), "socat")`.
#define RS_REQUIRE_PEER(present, package)                                                      \
  do {                                                                                         \
    if (!(present)) {                                                                          \
      if (peers::in_ci()) {                                                                    \
        FAIL() << "Debian package " << (package) << " is needed: run ./setup.sh --test";      \
      } else {                                                                                 \
        GTEST_SKIP() << "Debian package " << (package) << " is not installed: ./setup.sh --test"; \
      }                                                                                        \
    }                                                                                          \
  } while (0)
