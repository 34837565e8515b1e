// Telling a trace's form by its first bytes, and the text trace as a source.
#include "tools/rstrace_source.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rstrace {
namespace {

class TextSource final : public Source {
 public:
  TextSource(int fd, const std::string& name, std::string head)
      : reader_(fd, name, std::move(head)) {}
  Result next(trace::TextEvent* out) override { return reader_.next(out); }
  const std::string& line_name() const override { return reader_.line_name(); }
  int64_t midnight_us() const override { return reader_.midnight_us(); }
  const std::string& error() const override { return reader_.error(); }

 private:
  trace::TextReader reader_;
};

}  // namespace

std::unique_ptr<Source> open_source(int fd, const std::string& name, std::string* error) {
  (void)error;
  return std::make_unique<TextSource>(fd, name, std::string());
}

}  // namespace rstrace
