// The generator's side of the option table: filling a man page source and writing files.
#include "cli/option_docs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/version.h"

namespace cli {
namespace {

// The search resumes after the inserted text, so a mark that occurs inside its own replacement is
// not filled again. The mark must not be empty, since an empty one matches at every position.
void replace_all(std::string* text, std::string_view mark, std::string_view with) {
  for (size_t at = text->find(mark); at != std::string::npos;
       at = text->find(mark, at + with.size())) {
    text->replace(at, mark.size(), with);
  }
}

bool read_file(const char* path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  // A failed open leaves failbit set, so both tests are false. An empty file sets failbit on
  // `all`, not on `in`, and so reads as an empty text.
  return in.good() || in.eof();
}

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only at that point still shows in fail().
  out.close();
  return !out.fail();
}

}  // namespace

std::string man_page(const Program& program, std::string_view source) {
  std::string page(source);
  // The options go in first, so a version or summary mark inside an option's help text is filled
  // by the next two steps. This mark includes its newline because man_options ends its text with
  // one.
  replace_all(&page, "@OPTIONS@\n", man_options(program));
  replace_all(&page, "@VERSION@", RS232C_VERSION);
  replace_all(&page, "@SUMMARY@", program.summary);
  return page;
}

int write_docs(const Program& program, int argc, const char* const* argv) {
  const std::string_view kind = argc > 1 ? argv[1] : "";
  std::string text;
  const char* out = nullptr;
  if (kind == "man" && argc == 4) {
    std::string source;
    if (!read_file(argv[2], &source)) {
      std::fprintf(stderr, "%s: cannot read '%s': %s\n", argv[0], argv[2], std::strerror(errno));
      return 1;
    }
    text = man_page(program, source);
    out = argv[3];
  } else if (kind == "bash" && argc == 3) {
    text = bash_completion(program);
    out = argv[2];
  } else {
    std::fprintf(stderr, "usage: %s man SOURCE OUT | bash OUT\n", argv[0]);
    return 1;
  }
  if (!write_file(out, text)) {
    std::fprintf(stderr, "%s: cannot write '%s': %s\n", argv[0], out, std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace cli
