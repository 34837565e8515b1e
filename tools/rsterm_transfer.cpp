// rsterm's sending and receiving of files with the library's file transfer, as rsxfer does:
// the 16-byte header form, 10-second time-outs, and a received file under its name only once
// complete.
#include "tools/rsterm_transfer.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "comm/comm.h"
#include "comm/transfer.h"

namespace rsterm {
namespace {

constexpr int16_t kLongHeaderForm = 1;
constexpr int16_t kTimeoutSeconds = 10;
constexpr int16_t kEightDataBits = 3;

// The progress of the one transfer under way (the library's progress call has no context).
struct Progress {
  const char* verb = "";
  const char* path = "";
  int32_t total = -1;
  int32_t done = 0;
  bool drawn = false;
} progress;

void on_progress(int32_t total, int32_t count) {
  if (!progress.drawn) progress.total = total;
  progress.done += count;
  progress.drawn = true;
  if (progress.total >= 0) {
    std::fprintf(stderr, "\r[rsterm] %s %s: %ld of %ld bytes", progress.verb, progress.path,
                 static_cast<long>(progress.done), static_cast<long>(progress.total));
  } else {
    std::fprintf(stderr, "\r[rsterm] %s %s: %ld bytes", progress.verb, progress.path,
                 static_cast<long>(progress.done));
  }
}

void start_progress(const char* verb, const std::string& path) {
  progress = Progress{};
  progress.verb = verb;
  progress.path = path.c_str();
}

void end_progress() {
  if (progress.drawn) std::fputc('\n', stderr);
}

std::string failure(const char* verb, const std::string& path, int16_t status) {
  std::string why;
  switch (status) {
    case RS_TIMEOUT:
      why = "time-out (no answer within " + std::to_string(kTimeoutSeconds) + " s)";
      break;
    case RS_NAK: why = "refused by the far end"; break;
    case RS_FILE_SHORT: why = "short file (fewer than 16 bytes)"; break;
    case RS_READ_ERROR: why = "read error"; break;
    case RS_WRITE_ERROR: why = "write error"; break;
    default: why = "failed with status " + std::to_string(status); break;
  }
  return std::string(verb) + " " + path + ": " + why;
}

bool is_directory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string transfer_refusal(const AppSettings& settings) {
  if (settings.flow != 0) {
    return "no file transfer with XON/XOFF flow control on: it would take the file's 0x11 "
           "and 0x13 bytes for flow control";
  }
  if (settings.data_bits != kEightDataBits) {
    return "no file transfer with " + std::to_string(5 + settings.data_bits) +
           " data bits: the bytes of a file need 8";
  }
  return "";
}

std::string send_file(const std::string& path) {
  if (is_directory(path)) return "cannot send " + path + ": it is a directory";
  FILE* stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr) return "cannot open " + path + ": " + std::strerror(errno);
  start_progress("sending", path);
  const int16_t status = rs_send_file(kLongHeaderForm, stream, on_progress, kTimeoutSeconds);
  std::fclose(stream);
  end_progress();
  if (status != RS_OK) return failure("sending", path, status);
  return "sent " + path + " (" + std::to_string(progress.done) + " bytes)";
}

std::string receive_file(const std::string& path) {
  if (is_directory(path)) return "cannot receive into " + path + ": it is a directory";
  std::string pending = path + ".rsterm-XXXXXX";
  const int fd = mkstemp(pending.data());
  if (fd < 0) return "cannot create a file beside " + path + ": " + std::strerror(errno);
  // mkstemp makes the file private; the received file gets the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    close(fd);
    unlink(pending.c_str());
    return "cannot receive " + path + ": " + std::strerror(errno);
  }
  start_progress("receiving", path);
  int16_t status = rs_recv_file(stream, on_progress, kTimeoutSeconds);
  // Buffered bytes are written at the close: a failure there is a write error too.
  if (std::fclose(stream) != 0 && status == RS_OK) status = RS_WRITE_ERROR;
  end_progress();
  if (status != RS_OK) {
    unlink(pending.c_str());
    return failure("receiving", path, status);
  }
  if (std::rename(pending.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    unlink(pending.c_str());
    return "cannot store " + path + ": " + why;
  }
  return "received " + path + " (" + std::to_string(progress.done) + " bytes)";
}

}  // namespace rsterm
