// The option walk over arbitrary arguments: the input is split at NUL bytes into argv.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"qsample1"};
  // The walk gets at least one argument after the program name, even for empty input; a trailing
  // NUL likewise leaves an empty last argument.
  args.emplace_back();
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<char*> argv;
  // Pointers are taken only once args is complete, since growing the vector or a string could move
  // the characters.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  AppSettings settings;
  options_defaults(&settings);
  int stop = 0;
  const int16_t result =
      options_walk(static_cast<int>(args.size()), argv.data(), &settings, nullptr, &stop);
  if (result < OPT_OK || result > OPT_INVALID || stop < 1 || stop > static_cast<int>(args.size()))
    __builtin_trap();
  return 0;
}
