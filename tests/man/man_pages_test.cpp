// Each program's man page against the program: the page's OPTIONS list the options of its
// usage text, in the same order and written alike, every page lints without a warning, and
// --version prints the package's version.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/version.h"
#include "tests/e2e/process.h"

namespace {

struct Page {
  const char* program;
  const char* path;
  const char* usage;  // the argument that prints the usage text
  const char* page;
};

const Page kPages[] = {
#include "man_cases.h"
};

// The options of a usage text: each line "  -X..." up to the gap before its help.
std::vector<std::string> usage_options(const std::string& text) {
  std::vector<std::string> options;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("  -", 0) != 0) continue;
    const size_t gap = line.find("  ", 2);
    options.push_back(line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2));
  }
  return options;
}

// The options of a page: the line after each .TP in its OPTIONS section, fonts taken away.
std::vector<std::string> page_options(const std::string& source) {
  std::vector<std::string> options;
  std::istringstream lines(source);
  std::string line;
  bool in_options = false;
  bool tagged = false;
  while (std::getline(lines, line)) {
    if (line.rfind(".SH", 0) == 0) in_options = line == ".SH OPTIONS";
    if (!in_options) continue;
    if (tagged) {
      std::string plain;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line.compare(i, 2, "\\f") == 0) {
          i += 2;
        } else if (line.compare(i, 2, "\\-") == 0) {
          plain += '-';
          ++i;
        } else {
          plain += line[i];
        }
      }
      options.push_back(plain);
    }
    tagged = line == ".TP";
  }
  return options;
}

std::string read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(ManPages, ListTheOptionsOfTheUsageText) {
  for (const Page& p : kPages) {
    SCOPED_TRACE(p.program);
    const e2e::Outcome usage = e2e::run(p.path, {p.usage});
    ASSERT_EQ(usage.status, 0) << usage.err;
    const std::vector<std::string> listed = usage_options(usage.out);
    EXPECT_GE(listed.size(), 5u) << usage.out;
    EXPECT_EQ(page_options(read(p.page)), listed);
  }
}

TEST(ManPages, LintWithoutAWarning) {
  for (const Page& p : kPages) {
    SCOPED_TRACE(p.program);
    const e2e::Outcome lint =
        e2e::run("/bin/sh", {"-c", "man --warnings=w -l -Tutf8 \"$0\" >/dev/null", p.page});
    EXPECT_EQ(lint.status, 0) << lint.err;
    EXPECT_EQ(lint.err, "");
  }
}

TEST(ManPages, EveryProgramWithATableTellsItsVersion) {
  for (const Page& p : kPages) {
    if (std::string(p.usage) != "--help") continue;
    SCOPED_TRACE(p.program);
    const e2e::Outcome version = e2e::run(p.path, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(p.program) + " " RS232C_VERSION "\n");
  }
}

}  // namespace
