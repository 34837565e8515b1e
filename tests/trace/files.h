// Small helpers of the trace tests: the process tests' folder and files, and the fields tshark
// reads from a capture.
#pragma once


#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/files.h"
#include "tests/e2e/process.h"

namespace trace_test {

inline const std::string kTshark = "/usr/bin/tshark";
inline const std::string kSigrok = "/usr/bin/sigrok-cli";

using ScratchDir = e2e::TempDir;
using e2e::read_file;
using e2e::write_file;

// tshark's own notice when run as root, which says nothing about the file.
inline std::string without_root_notice(const std::string& err) {
  std::string out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Running as user")) out += line + "\n";
  }
  return out;
}

// One row per record: the fields asked for, separated by '|'.
inline std::vector<std::string> tshark_fields(const std::string& capture,
                                              const std::vector<std::string>& fields,
                                              std::string* err = nullptr) {
  std::vector<std::string> args = {"-r", capture, "-T", "fields", "-E", "separator=|"};
  for (const std::string& field : fields) {
    args.push_back("-e");
    args.push_back(field);
  }
  const e2e::Outcome o = e2e::run(kTshark, args);
  if (err != nullptr) *err = without_root_notice(o.err) + (o.status == 0 ? "" : "tshark failed");
  std::vector<std::string> rows;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  return rows;
}

inline std::string unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace trace_test
