// The host file helper: a file argument that is a directory is refused with the reason, and a
// file replaced through a temporary file and a rename keeps its mode, its owner and the link
// that named it.
#include "platform/host/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/e2e/files.h"

namespace {

// Replaces `path` with `text` the way the programs do: a temporary beside the target, its
// attributes kept, a rename over the target.
bool replace(const std::string& path, const std::string& text) {
  // The rename has to hit the file at the end of any links; renaming over `path` itself would
  // replace the link. The temporary sits beside that file because rename cannot cross file
  // systems.
  const std::string target = host::replacement_target(path);
  // Empty means that no target could be settled, as with a loop of links.
  if (target.empty()) return false;
  std::string temporary = target + ".test-XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  // mkstemp creates the file with mode 0600, so the old attributes are copied over before the
  // rename; the target's name then never shows a file with the wrong mode.
  host::keep_attributes(fd, target);
  // A short write counts as a failure, and the && below then skips the rename, so the old file
  // stays whole.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written && ::rename(temporary.c_str(), target.c_str()) == 0;
}

mode_t mode_of(const std::string& path) {
  struct stat found {};
  ::stat(path.c_str(), &found);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  return found.st_mode & 07777;
}

TEST(OpenInputFile, RefusesADirectoryAndNamesEveryOtherReason) {
  e2e::TempDir dir;
  const std::string file = dir.write("trace.txt", "x");
  struct Case {
    std::string path;
    int error_number;
    std::string message;
  };
  // An error number of 0 marks the case that must open. A read-only open() of a directory succeeds
  // by itself, so EISDIR has to come from a check in the helper.
  const Case cases[] = {
      {file, 0, ""},
      {dir.path(), EISDIR, dir.path() + ": Is a directory"},
      {dir / "missing", ENOENT, dir / "missing" + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const host::InputFile opened = host::open_input_file(c.path);
    EXPECT_EQ(opened.fd.valid(), c.error_number == 0);
    EXPECT_EQ(opened.error_number, c.error_number);
    EXPECT_EQ(opened.message, c.message);
  }
}

TEST(OpenInputFile, OpensAFifoWithoutAWriterWhenAskedNotToBlock) {
  e2e::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Without O_NONBLOCK, opening a FIFO for reading waits until a writer comes, and this test has
  // none.
  EXPECT_TRUE(host::open_input_file(dir / "fifo", O_NONBLOCK).fd.valid());
}

TEST(ReplaceFile, KeepsTheModeOfTheReplacedFileAndGivesANewOneTheUsualMode) {
  e2e::TempDir dir;
  const std::string private_file = dir.write("private", "old");
  ::chmod(private_file.c_str(), 0600);
  const std::string shared_file = dir.write("shared", "old");
  ::chmod(shared_file.c_str(), 0664);
  // A fixed mask makes the new file's mode predictable: 0666 without 022 is 0644. It would also
  // turn 0664 into 0644, so the shared file shows that the old mode wins over the mask. The mask
  // belongs to the whole process, hence the restore.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(replace(private_file, "new"));
  ASSERT_TRUE(replace(shared_file, "new"));
  ASSERT_TRUE(replace(dir / "fresh", "new"));
  ::umask(mask);
  EXPECT_EQ(mode_of(private_file), 0600u);
  EXPECT_EQ(mode_of(shared_file), 0664u);
  EXPECT_EQ(mode_of(dir / "fresh"), 0644u);
  EXPECT_EQ(e2e::read_file(private_file), "new");
}

TEST(ReplaceFile, KeepsTheOwnerWhereTheProcessMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a privileged process may give a file away";
  e2e::TempDir dir;
  const std::string file = dir.write("owned", "old");
  // The test runs as root here, so a temporary whose owner was not carried over would show 0
  // instead of 65534.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(replace(file, "new"));
  struct stat found {};
  ASSERT_EQ(::stat(file.c_str(), &found), 0);
  EXPECT_EQ(found.st_uid, 65534u);
  EXPECT_EQ(found.st_gid, 65534u);
}

TEST(ReplaceFile, FollowsSymbolicLinksToTheirTargetAndReplacesIt) {
  e2e::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  const std::string target = dir.write("sub/target", "old");
  ::chmod(target.c_str(), 0600);
  // A relative link to a relative link, each resolved from its own folder.
  ASSERT_EQ(::symlink("target", (dir / "sub/near").c_str()), 0);
  // "far" leads to sub/near and that to "target", which means sub/target; resolved from the top
  // folder it would wrongly be dir/target.
  ASSERT_EQ(::symlink("sub/near", (dir / "far").c_str()), 0);
  // The target does not exist yet, so replacing through this link has to create "nowhere".
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_TRUE(replace(dir / "far", "new"));
  ASSERT_TRUE(replace(dir / "dangling", "made"));
  struct stat found {};
  // lstat looks at the link itself; stat would follow it and report a regular file either way.
  ASSERT_EQ(::lstat((dir / "far").c_str(), &found), 0);
  EXPECT_TRUE(S_ISLNK(found.st_mode));
  EXPECT_EQ(e2e::read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(e2e::read_file(dir / "nowhere"), "made");
}

TEST(ReplaceFile, RefusesALoopOfLinks) {
  e2e::TempDir dir;
  ASSERT_EQ(::symlink("b", (dir / "a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir / "b").c_str()), 0);
  // a leads to b and b back to a, so following them never ends. The empty result gives no reason,
  // which is why errno is checked as well.
  EXPECT_EQ(host::replacement_target(dir / "a"), "");
  EXPECT_EQ(errno, ELOOP);
}

}  // namespace
