/*
 * Opens a named input while refusing directories, and prepares a write-then-rename:
 * replacement_target() finds the path to rename over, and keep_attributes() must run before that
 * rename, while the old file can still be examined.
 */
#include "platform/host/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {
namespace {

constexpr int kMostLinks = 40;  // the kernel's own bound on links in one lookup

}  // namespace

InputFile open_input_file(const std::string& path, int extra_flags) {
  InputFile file;
  file.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  struct stat found {};
  if (!file.fd.valid()) {
    file.error_number = errno;
  } else if (::fstat(file.fd.get(), &found) != 0) {
    // Copied before reset(), whose close may change errno.
    file.error_number = errno;
    file.fd.reset();
  } else if (S_ISDIR(found.st_mode)) {
    file.error_number = EISDIR;
    file.fd.reset();
  }
  if (file.error_number != 0) file.message = path + ": " + std::strerror(file.error_number);
  return file;
}

std::string replacement_target(const std::string& path) {
  std::string target = path;
  for (int links = 0;; ++links) {
    struct stat found {};
    if (::lstat(target.c_str(), &found) != 0 || !S_ISLNK(found.st_mode)) return target;
    // Forty links have been followed by now, so this one would be the forty-first.
    if (links == kMostLinks) {
      errno = ELOOP;
      return "";
    }
    std::string named(static_cast<std::size_t>(found.st_size > 0 ? found.st_size : 4096), '\0');
    ssize_t length;
    // readlink() cuts a long name silently, so a full buffer counts as too small: a 10-byte name
    // fills its 10 bytes and is read again into 20.
    while ((length = ::readlink(target.c_str(), named.data(), named.size())) >= 0 &&
           static_cast<std::size_t>(length) == named.size()) {
      named.resize(named.size() * 2);
    }
    if (length < 0) return "";
    named.resize(static_cast<std::size_t>(length));
    if (named.starts_with('/')) {
      target = named;
    } else {
      // A relative link starts from its own directory: "dir/a" naming "b" gives "dir/b".
      const std::size_t slash = target.rfind('/');
      target = (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + named;
    }
  }
}

void keep_attributes(int fd, const std::string& target) {
  struct stat found {};
  if (::stat(target.c_str(), &found) != 0) {
    // The umask can be read only by setting it, hence the second call; 022 yields mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return;
  }
  // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
  if (::fchown(fd, found.st_uid, found.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), found.st_gid) != 0) {
    // Neither owner nor group may be given away: the file becomes the process's own.
  }
  ::fchmod(fd, found.st_mode & 07777);
}

}  // namespace host
