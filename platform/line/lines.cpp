// The parser of line settings and the small pieces every backend shares. Each backend is a
// row of the table below: how its setting looks and which opener takes it.
#include "platform/line/lines.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

#include "platform/line/backend.h"

namespace line {

// ---- Shared pieces ----------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::signal() {
  const uint64_t one = 1;
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Wakeup::drain() {
  uint64_t count = 0;
  while (::read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void SinkSlot::set(LineSink* sink) {
  std::lock_guard<std::mutex> hold(mutex_);
  sink_ = sink;
}

void SinkSlot::receive(const uint8_t* bytes, std::size_t count) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (sink_ == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) sink_->receive(bytes[i], 0);
}

void SinkSlot::modem_inputs_changed(ModemInputs inputs) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (sink_ != nullptr) sink_->modem_inputs_changed(inputs);
}

namespace {
constexpr uint8_t kBitCts = 0x01;
constexpr uint8_t kBitDsr = 0x02;
constexpr uint8_t kBitCd = 0x04;
constexpr uint8_t kBitRi = 0x08;
}  // namespace

uint8_t pack_inputs(ModemInputs inputs) {
  return static_cast<uint8_t>((inputs.cts ? kBitCts : 0) | (inputs.dsr ? kBitDsr : 0) |
                              (inputs.cd ? kBitCd : 0) | (inputs.ri ? kBitRi : 0));
}

ModemInputs unpack_inputs(uint8_t bits) {
  return {(bits & kBitCts) != 0, (bits & kBitDsr) != 0, (bits & kBitCd) != 0,
          (bits & kBitRi) != 0};
}

std::string line_error(std::string_view setting, std::string_view reason) {
  std::string message = "line '";
  message += setting;
  message += "': ";
  message += reason;
  return message;
}

// ---- The setting parser -----------------------------------------------------------------

namespace {

std::unique_ptr<Line> open_loop(std::string_view, std::string_view, std::string*) {
  return make_loop_line();
}

enum class Form {
  kWord,         // "word" alone
  kWordOptions,  // "word" or "word:ARG"
  kWordArgument, // "word:ARG"
  kPath,         // a path: "/...", "./...", "../..."
};

struct Backend {
  std::string_view word;  // the scheme word; unused for kPath
  Form form;
  std::string_view shown;  // how the accepted form is named in messages
  std::unique_ptr<Line> (*open)(std::string_view setting, std::string_view argument,
                                std::string* error);
};

constexpr Backend kBackends[] = {
    {"sim", Form::kWordOptions, "sim[:OPTIONS]", open_sim_line},
    {"loop", Form::kWord, "loop", open_loop},
    {"", Form::kPath, "a device path", open_device_line},
    {"tcp", Form::kWordArgument, "tcp:HOST:PORT", open_tcp_line},
    {"rfc2217", Form::kWordArgument, "rfc2217:HOST:PORT", open_rfc2217_line},
};

bool is_path(std::string_view setting) {
  return setting.starts_with("/") || setting.starts_with("./") || setting.starts_with("../");
}

// "sim[:OPTIONS], loop, a device path, tcp:HOST:PORT or rfc2217:HOST:PORT"
std::string accepted_forms() {
  std::string forms;
  const std::size_t count = std::size(kBackends);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) forms += (i + 1 == count) ? " or " : ", ";
    forms += kBackends[i].shown;
  }
  return forms;
}

}  // namespace

std::unique_ptr<Line> open_line(std::string_view setting, std::string* error) {
  if (setting.empty()) return open_sim_line("sim", "", error);
  for (const Backend& backend : kBackends) {
    if (backend.form == Form::kPath) {
      if (is_path(setting)) return backend.open(setting, setting, error);
      continue;
    }
    if (!setting.starts_with(backend.word)) continue;
    const std::string_view rest = setting.substr(backend.word.size());
    if (rest.empty()) {
      if (backend.form != Form::kWordArgument) return backend.open(setting, "", error);
    } else if (rest.front() != ':') {
      continue;
    } else if (backend.form != Form::kWord) {
      return backend.open(setting, rest.substr(1), error);
    }
    if (error != nullptr) {
      *error = line_error(setting, std::string("expected ") + std::string(backend.shown));
    }
    return nullptr;
  }
  if (error != nullptr) {
    *error = line_error(setting, "unknown line (expected " + accepted_forms() + ")");
  }
  return nullptr;
}

}  // namespace line
