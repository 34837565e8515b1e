// Files named by the user: a file argument opened for reading (a directory refused, as open()
// alone would let it through), and a file replaced through a temporary file and a rename
// without losing what the replaced file was (its mode, its owner, the link that named it).
#pragma once

#include <string>

#include "platform/host/fd.h"

namespace host {

// A file argument opened for reading. On failure `fd` is not valid, `error_number` says why
// (EISDIR for a directory) and `message` is "PATH: reason", for the program to print after
// its name ("rsterm: DIR: Is a directory").
struct InputFile {
  UniqueFd fd;
  int error_number = 0;
  std::string message;
};

// Opens `path` read-only and close-on-exec, adding `extra_flags` (O_NONBLOCK for a FIFO that
// may have no writer). A directory is refused after the open, on the opened file itself.
InputFile open_input_file(const std::string& path, int extra_flags = 0);

// The file a replacement of `path` must land on: symbolic links followed to their final
// target (which need not exist yet), `path` itself when it is no link. A rename over the link
// would replace the link and leave its target as it was. Empty, errno set, on a loop of links.
std::string replacement_target(const std::string& path);

// Gives the temporary file `fd`, about to be renamed over `target`, the replaced file's mode,
// and its owner and group where the process may set them; a new file's usual mode (0666 less
// the umask) when `target` does not exist. mkstemp makes the temporary for its owner alone.
void keep_attributes(int fd, const std::string& target);

}  // namespace host
