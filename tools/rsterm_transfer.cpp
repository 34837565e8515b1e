// rsterm's sending and receiving of files with the library's file transfers, as rsxfer does:
// the block transfer's 16-byte header form or XMODEM and YMODEM, 10-second time-outs, and a
// received file under its name only once complete.
#include "tools/rsterm_transfer.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "comm/comm.h"
#include "comm/transfer.h"
#include "comm/xmodem.h"
#include "platform/host/exit_signals.h"
#include "platform/host/files.h"

namespace rsterm {
namespace {

constexpr int16_t kLongHeaderForm = 1;
constexpr int16_t kTimeoutSeconds = 10;
constexpr int16_t kEightDataBits = 3;
// The transfer's header form needs a file of at least this many bytes.
constexpr off_t kShortestFile = 16;

// The progress of the one transfer under way (the library's progress call has no context).
struct Progress {
  const char* verb = "";
  const char* path = "";
  int32_t total = -1;
  int32_t done = 0;
  bool drawn = false;
} progress;

// The temporary file of a receive under way, removed by every way out (an ending signal
// included) until it is renamed or removed here; a fixed buffer, read by a signal handler.
char pending_path[4096];

void remove_pending() {
  if (pending_path[0] != '\0') unlink(pending_path);
  pending_path[0] = '\0';
}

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

std::string failure(const char* verb, const std::string& path, int16_t status,
                    Protocol protocol) {
  // The block protocol's opening ENQ answered NAK or 'C': nothing was sent yet.
  if (status == RS_NAK && protocol == Protocol::kBlock && !progress.drawn) {
    return std::string(verb) + " " + path +
           ": the far end answered NAK: an XMODEM receiver? (try --protocol xmodem)";
  }
  std::string why;
  switch (status) {
    case RS_TIMEOUT:
      why = "time-out (no answer within " + std::to_string(kTimeoutSeconds) + " s)";
      break;
    case RS_NAK: why = "refused by the far end"; break;
    case RS_CANCELLED: why = "cancelled by the far end"; break;
    case RS_BAD_BLOCKS: why = "too many damaged or out-of-step blocks (cancelled)"; break;
    case RS_NO_FILE: why = "the far end's batch held no file"; break;
    case RS_MORE_FILES: why = "the far end's batch held more than one file"; break;
    case RS_FILE_SHORT: why = "short file (fewer than 16 bytes)"; break;
    case RS_READ_ERROR: why = "read error"; break;
    case RS_WRITE_ERROR: why = "write error"; break;
    default: why = "failed with status " + std::to_string(status); break;
  }
  return std::string(verb) + " " + path + ": " + why;
}

int16_t xmodem_code(Protocol protocol) {
  switch (protocol) {
    case Protocol::kXmodem1k: return RS_XMODEM_1K;
    case Protocol::kYmodem: return RS_YMODEM;
    default: return RS_XMODEM;
  }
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

// The file is opened without blocking, so a FIFO without a writer cannot hold the session,
// and only a regular file of 16 bytes or more is sent: the far end is not called for one
// that cannot go.
std::string send_file(const std::string& path, Protocol protocol) {
  host::InputFile file = host::open_input_file(path, O_NONBLOCK);
  if (file.error_number == EISDIR) return "cannot send " + path + ": it is a directory";
  if (!file.fd.valid()) return "cannot open " + path + ": " + std::strerror(file.error_number);
  struct stat info;
  if (fstat(file.fd.get(), &info) != 0) return "cannot open " + path + ": " + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "cannot send " + path + ": not a regular file";
  if (protocol == Protocol::kBlock && info.st_size < kShortestFile) {
    return "cannot send " + path + ": " + std::to_string(info.st_size) +
           " bytes; the block transfer sends files of 16 bytes or more (XMODEM and YMODEM "
           "send any)";
  }
  const int flags = fcntl(file.fd.get(), F_GETFL);
  if (flags >= 0) fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  FILE* stream = fdopen(file.fd.get(), "rb");
  if (stream == nullptr) return "cannot open " + path + ": " + std::strerror(errno);
  file.fd.release();
  start_progress("sending", path);
  int16_t status;
  if (protocol == Protocol::kBlock) {
    status = rs_send_file(kLongHeaderForm, stream, on_progress, kTimeoutSeconds);
  } else {
    XmodemFile named{};
    const size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::snprintf(named.name, sizeof named.name, "%s", base.c_str());
    named.size = info.st_size <= INT32_MAX ? static_cast<int32_t>(info.st_size) : -1;
    named.mtime = static_cast<uint32_t>(info.st_mtime);
    status = rs_xmodem_send(xmodem_code(protocol), stream, &named, on_progress, kTimeoutSeconds);
  }
  std::fclose(stream);
  end_progress();
  if (status != RS_OK) return failure("sending", path, status, protocol);
  return "sent " + path + " (" + std::to_string(progress.done) + " bytes)";
}

// A symbolic link named is followed: its target is replaced, keeping its mode.
std::string receive_file(const std::string& path, Protocol protocol, bool trim) {
  if (is_directory(path)) return "cannot receive into " + path + ": it is a directory";
  const std::string target = host::replacement_target(path);
  if (target.empty()) return "cannot receive into " + path + ": " + std::strerror(errno);
  const std::string pending_name = target + ".rsterm-XXXXXX";
  if (pending_name.size() >= sizeof pending_path) {
    return "cannot receive " + path + ": the name is too long";
  }
  static const bool registered = host::at_end(remove_pending);
  if (!registered) return "cannot receive " + path + ": no room for its clean-up";
  std::memcpy(pending_path, pending_name.c_str(), pending_name.size() + 1);
  const int fd = mkstemp(pending_path);
  if (fd < 0) {
    pending_path[0] = '\0';
    return "cannot create a file beside " + path + ": " + std::strerror(errno);
  }
  host::keep_attributes(fd, target);
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    const std::string why = std::strerror(errno);
    close(fd);
    remove_pending();
    return "cannot receive " + path + ": " + why;
  }
  start_progress("receiving", path);
  int16_t status = protocol == Protocol::kBlock
                       ? rs_recv_file(stream, on_progress, kTimeoutSeconds)
                       : rs_xmodem_recv(xmodem_code(protocol), trim ? 1 : 0, stream, nullptr,
                                        on_progress, kTimeoutSeconds);
  // Buffered bytes are written at the close: a failure there is a write error too.
  if (std::fclose(stream) != 0 && status == RS_OK) status = RS_WRITE_ERROR;
  end_progress();
  if (status != RS_OK) {
    remove_pending();
    return failure("receiving", path, status, protocol);
  }
  if (std::rename(pending_path, target.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    remove_pending();
    return "cannot store " + path + ": " + why;
  }
  pending_path[0] = '\0';
  return "received " + path + " (" + std::to_string(progress.done) + " bytes)";
}

}  // namespace rsterm
