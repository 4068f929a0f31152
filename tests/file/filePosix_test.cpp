/*
 * Runs the POSIX file functions against real files, links, mounts and processes, and compares
 * return values, errno, log text and queued user messages with exact expectations. The tests build
 * their own tree in a ScratchDir and turn returned C strings into std::string through TakeText.
 * Work that would disturb the test process, such as mounting, deleting the current directory or
 * dropping root, runs in a child that prints its findings for the parent to compare. A child that
 * cannot finish its setup leaves with status 2, so the exit status has to be checked before the
 * output means anything. LogCapture is created after the setup steps, just ahead of the calls
 * whose log lines are compared.
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileInt.h"
#include "fileTestSupport.h"
#include "misc/timeutil.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

static std::string
RealPath(const std::string &path)
{
   // With a null buffer realpath allocates the result. Expected values are built from this
   // resolved form because the scratch path may itself run through a link, which the functions
   // under test would resolve.
   char *resolved = realpath(path.c_str(), nullptr);
   return TakeText(resolved);
}

TEST(FileAttributes, TypesAndFieldsFromStat)
{
   ScratchDir dir;
   std::string file = dir.WriteFile("f", "abc");
   // chmod sets the exact bits, while a mode given at creation would first pass through the umask.
   ASSERT_EQ(chmod(file.c_str(), 0604), 0);
   ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
   Mkdir(dir.Join("d"));
   Symlink("f", dir.Join("link"));

   FileAttributeRecord attrs;
   // Reading through the link has to describe its target: the size is 3 for "abc", whereas the
   // link itself would have size 1 for its text "f".
   ASSERT_EQ(File_ReadAttributes(dir.Join("link").c_str(), &attrs), 0);
   struct stat st;
   ASSERT_EQ(stat(file.c_str(), &st), 0);
   EXPECT_EQ(attrs.type, FILE_TYPE_REGULAR);
   EXPECT_EQ(attrs.size, 3);
   // The mode keeps the file type bits along with the permissions, so a bare 0604 would not match.
   EXPECT_EQ(attrs.mode, (uint32_t)(S_IFREG | 0604));
   EXPECT_EQ(attrs.modTime, st.st_mtime);
   EXPECT_EQ(attrs.accessTime, st.st_atime);
   EXPECT_EQ(attrs.changeTime, st.st_ctime);
   EXPECT_EQ(attrs.owner, st.st_uid);
   EXPECT_EQ(attrs.group, st.st_gid);

   // Directories and character devices have their own types; a fifo has to come back as
   // FILE_TYPE_UNCERTAIN.
   struct Case {
      std::string path;
      FileEntryType type;
   } cases[] = {{dir.Join("d"), FILE_TYPE_DIRECTORY},
                {dir.Join("fifo"), FILE_TYPE_UNCERTAIN},
                {"/dev/null", FILE_TYPE_CHARDEVICE}};
   for (const Case &c : cases) {
      ASSERT_EQ(File_ReadAttributes(c.path.c_str(), &attrs), 0) << c.path;
      EXPECT_EQ(attrs.type, c.type) << c.path;
   }
   // A null record turns the call into a plain existence check. The error is the return value
   // itself, ENOENT here, rather than -1 with errno.
   EXPECT_EQ(File_ReadAttributes(file.c_str(), nullptr), 0);
   EXPECT_EQ(File_ReadAttributes(dir.Join("missing").c_str(), nullptr), ENOENT);

   // This question is about the link itself, unlike File_ReadAttributes above, which looks at what
   // the link leads to.
   EXPECT_TRUE(File_IsSymbolicLink(dir.Join("link").c_str()));
   EXPECT_FALSE(File_IsSymbolicLink(file.c_str()));
   EXPECT_TRUE(File_IsCharacterDevice("/dev/null"));
   EXPECT_FALSE(File_IsCharacterDevice(file.c_str()));
}

/* Changes the current directory for one test and back. */
class CurrentDirectory {
public:
   // The old directory has to be recorded before the body changes it; the initialiser list runs
   // first.
   explicit CurrentDirectory(const std::string &path) : saved_(TakeText(getcwd(nullptr, 0)))
   {
      // A constructor cannot use ASSERT_EQ, which returns from the function with a value-less
      // return, so a failed chdir is recorded and the test goes on.
      EXPECT_EQ(chdir(path.c_str()), 0);
   }
   // An instance has to be declared after the ScratchDir it enters. Locals are destroyed in
   // reverse order, so the process has then left the directory before the ScratchDir is destroyed.
   ~CurrentDirectory() { EXPECT_EQ(chdir(saved_.c_str()), 0); }

private:
   std::string saved_;
};

// The longest existing part of a path is resolved and the remainder is appended as text. For
// "link/missing/x" the existing part is "link", which becomes real + "/real", and "/missing/x"
// follows unchanged.
TEST(FileFullPath, ResolvesWhatExistsAndKeepsTheRest)
{
   ScratchDir dir;
   std::string real = RealPath(dir.Path());
   Mkdir(dir.Join("real"));
   Symlink("real", dir.Join("link"));

   // Repeated slashes vanish where the resolved part meets the rest, but survive inside the rest:
   // "//qv-nothing-here/a//b" loses one leading slash and keeps the double one before b.
   struct Case {
      std::string path;
      std::string full;
   } cases[] = {
      {dir.Join("link"), real + "/real"},
      {dir.Join("link/missing/x"), real + "/real/missing/x"},
      {dir.Join("link//missing//../x"), real + "/real/missing//../x"},  // the missing part stays as written
      {"/qv-nothing-here", "/qv-nothing-here"},
      {"//qv-nothing-here/a//b", "/qv-nothing-here/a//b"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(TakeText(File_FullPath(c.path.c_str())), c.full) << c.path;
   }

   // The directory is entered through the link, yet getcwd reports the physical path, so the
   // expectations below name "/real" and not "/link". Null and "" both stand for the current
   // directory.
   CurrentDirectory cd(dir.Join("link"));
   EXPECT_EQ(TakeText(File_FullPath(nullptr)), real + "/real");
   EXPECT_EQ(TakeText(File_FullPath("")), real + "/real");
   EXPECT_EQ(TakeText(File_FullPath("missing/y")), real + "/real/missing/y");
   // The parent is taken from the physical directory real + "/real", which gives the scratch
   // directory.
   EXPECT_EQ(TakeText(File_FullPath("..")), real);
   EXPECT_EQ(TakeText(File_Cwd(nullptr)), real + "/real");

   LogCapture log(LogCapture::kAllLevels);
   // A drive letter changes nothing in the answer and only adds a log line.
   EXPECT_EQ(TakeText(File_Cwd("C:")), real + "/real");
   EXPECT_EQ(log.Text(), "FILE: File_Cwd: Drive letter C: on Linux?\n");
}

TEST(FileFullPath, ARemovedCurrentDirectoryIsReportedToTheUser)
{
   ScratchDir dir;
   Mkdir(dir.Join("gone"));
   ChildResult child = RunInChild([&] {
      // Linux lets a process remove its own current directory; getcwd then fails with ENOENT,
      // which is the state this test needs. Doing it in a child leaves the test process with a
      // usable directory.
      if (chdir(dir.Join("gone").c_str()) != 0 || rmdir(dir.Join("gone").c_str()) != 0) {
         _exit(2);
      }
      LogCapture log(LogCapture::kAllLevels);
      char *cwd = File_Cwd(nullptr);
      // errno is saved at once because the calls that follow may overwrite it.
      int err = errno;
      // A relative path needs the current directory, so this call fails for the same reason and
      // reports it a second time.
      char *full = File_FullPath("x");
      PendingMessages messages = TakePendingMessages();
      printf("%s %d %s|%s|%s|%s", cwd == nullptr ? "null" : cwd, err, full == nullptr ? "null" : full,
             messages.ids.c_str(), messages.text.c_str(), log.Text().c_str());
   });
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   std::string text = "Unable to retrieve the current working directory: No such file or directory. Check if the "
                      "directory has been deleted or unmounted.\n";
   // The two failing calls each leave one message id, one message text and one log line, hence the
   // doubled parts.
   EXPECT_EQ(child.out, "null " + std::to_string(ENOENT) + " null|msg.filePosix.getcwd msg.filePosix.getcwd|" + text +
                           text + "|FILE: File_Cwd: getcwd() failed: No such file or directory\n" +
                           "FILE: File_Cwd: getcwd() failed: No such file or directory\n");
}

TEST(FileFullPath, KeepNameAndResolveLink)
{
   ScratchDir dir;
   std::string real = RealPath(dir.Path());
   Mkdir(dir.Join("real"));
   Symlink("real", dir.Join("link"));
   // With this link inside "real", the path link/self has a link both in its parent and as its
   // last component, which tells the two kinds of resolving apart.
   Symlink(".", dir.Join("real/self"));

   // The parent "link" is resolved to "real" but the last component stays "self", although it is a
   // link too.
   EXPECT_EQ(TakeText(File_FullPathKeepName(dir.Join("link/self").c_str())), real + "/real/self");
   EXPECT_EQ(TakeText(File_FullPathKeepName("/x")), "/x");
   // A bare name has the current directory as its parent, written as "./" and not expanded.
   EXPECT_EQ(TakeText(File_FullPathKeepName("x")), "./x");

   // With false the answer is the link's own text, one step and still relative. With true the path
   // is resolved to the end: link/self leads through real/self to real.
   EXPECT_EQ(TakeText(File_ResolveLink(dir.Join("link").c_str(), false)), "real");
   EXPECT_EQ(TakeText(File_ResolveLink(dir.Join("link/self").c_str(), true)), real + "/real");
   // A path that exists but is no link comes back unchanged, while a missing path gives null in
   // both modes.
   EXPECT_EQ(TakeText(File_ResolveLink(dir.Join("real").c_str(), false)), dir.Join("real"));
   EXPECT_EQ(File_ResolveLink(dir.Join("missing").c_str(), false), nullptr);
   EXPECT_EQ(File_ResolveLink(dir.Join("missing").c_str(), true), nullptr);
   EXPECT_EQ(File_ResolveLink(nullptr, false), nullptr);
}

TEST(FileFullPath, AncestorsSlashesAndParents)
{
   ScratchDir dir;
   // Neither a, a/b nor a/b/c exists, so the search climbs to the scratch directory. An absolute
   // path ends at "/" at the latest and a relative one at ".".
   EXPECT_EQ(TakeText(FilePosixNearestAncestor(dir.Join("a/b/c").c_str())), dir.Path());
   EXPECT_EQ(TakeText(FilePosixNearestAncestor("/qv-missing/x")), "/");
   EXPECT_EQ(TakeText(FilePosixNearestAncestor("qv-missing/x")), ".");
   EXPECT_EQ(TakeText(FilePosixCollapseSlashes("//a///b/")), "/a/b/");

   // The last component is cut off together with its slashes, so "a/b/" becomes "a". Only the path
   // "/" counts as root. A single relative name such as "a" also ends up as "/", but with false as
   // the result.
   struct Case {
      const char *path;
      bool root;
      const char *parent;
   } cases[] = {{"/", true, "/"}, {"/a", false, "/"}, {"/a/b", false, "/a"}, {"a/b/", false, "a"}, {"a", false, "/"}};
   for (const Case &c : cases) {
      // The function receives the address of the pointer and changes the path through it, so it
      // needs a heap copy and not the literal.
      char *path = strdup(c.path);
      EXPECT_EQ(FilePosixStripLastComponent(&path), c.root) << c.path;
      EXPECT_EQ(TakeText(path), c.parent) << c.path;
   }
}

TEST(FileTimes, GetReadsTheLinkItselfSetFollowsIt)
{
   ScratchDir dir;
   std::string file = dir.WriteFile("f", "");
   Symlink("f", dir.Join("link"));
   // File and link get different times, so each value read later shows which of the two it came
   // from. The nanoseconds are multiples of 100, the step of a FILETIME, so the conversion loses
   // nothing.
   struct timespec fileTimes[2] = {{1000000000, 500}, {1100000000, 0}};
   struct timespec linkTimes[2] = {{1200000000, 0}, {1300000000, 700}};
   ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), fileTimes, 0), 0);
   // AT_SYMLINK_NOFOLLOW stamps the link itself; without it this call would overwrite the times
   // just given to the file.
   ASSERT_EQ(utimensat(AT_FDCWD, dir.Join("link").c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);

   int64_t create, access, write, change;
   ASSERT_TRUE(File_GetTimes(dir.Join("link").c_str(), &create, &access, &write, &change));
   // No creation time is available here, which is reported as -1 while the call still succeeds.
   EXPECT_EQ(create, -1);
   EXPECT_EQ(access, (int64_t)TimeUtil_UnixToFileTime(1200000000, 0));
   EXPECT_EQ(write, (int64_t)TimeUtil_UnixToFileTime(1300000000, 700));
   // The change time is set by the kernel and cannot be chosen, so only its presence is checked.
   EXPECT_GT(change, 0);

   // Only the access time is given: the modification time stays.
   int64_t newAccess = (int64_t)TimeUtil_UnixToFileTime(1400000000, 100);
   // A zero means "leave this time alone". Setting follows the link, so it is the file's access
   // time that moves from 1000000000 to 1400000000, and the file is the one examined afterwards.
   ASSERT_TRUE(File_SetTimes(dir.Join("link").c_str(), 0, newAccess, 0));
   struct stat st;
   ASSERT_EQ(stat(file.c_str(), &st), 0);
   EXPECT_EQ(st.st_atim.tv_sec, 1400000000);
   EXPECT_EQ(st.st_atim.tv_nsec, 100);
   EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);

   EXPECT_TRUE(File_SetTimes(dir.Join("missing").c_str(), 0, 0, 0));  // nothing to do
   // With a real time to set, the same missing path is now touched and fails, unlike the all-zero
   // call before it.
   EXPECT_FALSE(File_SetTimes(dir.Join("missing").c_str(), 0, newAccess, newAccess));
   EXPECT_EQ(errno, ENOENT);
   EXPECT_FALSE(File_SetTimes(nullptr, 0, newAccess, 0));
   EXPECT_EQ(errno, EINVAL);

   LogCapture log(LogCapture::kAllLevels);
   EXPECT_FALSE(File_GetTimes(dir.Join("missing").c_str(), &create, &access, &write, &change));
   // On failure the outputs are overwritten with -1, so values left from the successful call above
   // do not remain.
   EXPECT_EQ(access, -1);
   EXPECT_EQ(write, -1);
   EXPECT_EQ(change, -1);
   EXPECT_EQ(log.Text(), "FILE: File_GetTimes: error stating file \"" + dir.Join("missing") +
                            "\": No such file or directory\n");
}

TEST(FilePermissions, SetAndLogTheFailure)
{
   ScratchDir dir;
   std::string file = dir.WriteFile("f", "");
   EXPECT_TRUE(File_SetFilePermissions(file.c_str(), 0611));
   struct stat st;
   ASSERT_EQ(stat(file.c_str(), &st), 0);
   // The mask 07777 removes the file type bits and leaves permissions plus the set-id and sticky
   // bits.
   EXPECT_EQ(st.st_mode & 07777, 0611u);

   LogCapture log(LogCapture::kAllLevels);
   EXPECT_FALSE(File_SetFilePermissions(dir.Join("missing").c_str(), 0600));
   // errno is read after the failure has been logged, so the function has to keep it intact across
   // the logging.
   EXPECT_EQ(errno, ENOENT);
   EXPECT_EQ(log.Text(), "FILE: File_SetFilePermissions: failed to change permissions on file \"" +
                            dir.Join("missing") + "\": No such file or directory\n");
}

TEST(FileSystems, LocalIsNotRemoteAndAnUnanswerablePathIs)
{
   ScratchDir dir;
   EXPECT_FALSE(File_IsRemote(dir.Path().c_str()));
   LogCapture log(LogCapture::kAllLevels);
   // When statfs fails the question cannot be answered, and the result is then "remote", with the
   // reason in the log.
   EXPECT_TRUE(File_IsRemote(dir.Join("missing").c_str()));
   EXPECT_EQ(log.Text(), "FILE: File_IsRemote: statfs(" + dir.Join("missing") + ") failed: No such file or directory\n");
}

TEST(FileSystems, FreeSpaceAndCapacityOfASmallTmpfs)
{
   ScratchDir dir;
   Mkdir(dir.Join("mnt"));
   // The mount happens in a private mount namespace, so it is invisible to the rest of the system
   // and ends with the child.
   ChildResult child = RunInPrivateMounts([&] {
      std::string mnt = dir.Join("mnt");
      if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
         _exit(2);
      }
      // The unnamed stream is destroyed at the end of this statement, so the data is written
      // before statvfs measures the space. With 4096-byte pages the 200000 bytes take 49 pages, or
      // 200704 bytes, leaving slightly less than 1048576 - 200000.
      std::ofstream(mnt + "/used") << std::string(200000, 'x');
      struct statvfs sv;
      statvfs(mnt.c_str(), &sv);
      std::string deep = mnt + "/a/b/c";
      // f_bavail counts the blocks open to unprivileged users, so this is the figure the function
      // has to report.
      int64_t free = (int64_t)(sv.f_bavail * sv.f_bsize);
      LogCapture log(LogCapture::kAllLevels);
      // The second argument forbids climbing. For the missing path a/b/c, false climbs to the
      // mount point and gets its free space, while true gives -1. File_GetCapacity climbs without
      // being asked.
      bool atMount = File_GetFreeSpace(mnt.c_str(), true) == free;
      bool ascending = File_GetFreeSpace(deep.c_str(), false) == free;
      bool notAscending = File_GetFreeSpace(deep.c_str(), true) == -1;
      bool capacity = File_GetCapacity(deep.c_str()) == 1024 * 1024;
      printf("%d %d %d %d %d|%s", atMount, ascending, notAscending, capacity, free < 1024 * 1024 - 200000,
             log.Text().c_str());
   });
   // The skip comes before the exit status check, because a system that refuses private mounts
   // would otherwise show up as a failed test.
   SKIP_IF_NO_PRIVATE_MOUNTS(child);
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   // Only the call that was forbidden to climb logs anything, and it prints the resolved path.
   EXPECT_EQ(child.out, "1 1 1 1 1|File_GetFreeSpace: Couldn't statfs " + RealPath(dir.Path()) + "/mnt/a/b/c\n");
}

TEST(FileSystems, SameFileThroughLinksNotForDifferentFiles)
{
   ScratchDir dir;
   std::string file = dir.WriteFile("f", "");
   std::string other = dir.WriteFile("g", "");
   Symlink("f", dir.Join("sym"));
   // A hard link is a second name for the same inode, so no link resolving can reveal it; the
   // identity of the file has to be compared.
   ASSERT_EQ(link(file.c_str(), dir.Join("hard").c_str()), 0);

   EXPECT_TRUE(File_SameFile(file.c_str(), dir.Join("sym").c_str()));
   EXPECT_TRUE(File_SameFile(file.c_str(), dir.Join("hard").c_str()));
   // Equal paths count as the same file even when nothing exists there, but a missing path next to
   // an existing file does not.
   EXPECT_TRUE(File_SameFile(dir.Join("missing").c_str(), dir.Join("missing").c_str()));
   EXPECT_FALSE(File_SameFile(file.c_str(), other.c_str()));
   EXPECT_FALSE(File_SameFile(file.c_str(), dir.Join("missing").c_str()));
}

TEST(FileSystems, SameFileThroughABindMount)
{
   ScratchDir dir;
   Mkdir(dir.Join("src"));
   Mkdir(dir.Join("dst"));
   dir.WriteFile("src/f", "");
   ChildResult child = RunInPrivateMounts([&] {
      // A bind mount shows the same directory under a second path without any link, so the
      // resolved paths differ while device and inode agree.
      if (mount(dir.Join("src").c_str(), dir.Join("dst").c_str(), nullptr, MS_BIND, nullptr) != 0) {
         _exit(2);
      }
      printf("%d", File_SameFile(dir.Join("src/f").c_str(), dir.Join("dst/f").c_str()));
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(child);
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   EXPECT_EQ(child.out, "1");
}

TEST(FileReplace, TakesTheOldPermissionsAndName)
{
   ScratchDir dir;
   std::string oldFile = dir.WriteFile("old", "old");
   std::string newFile = dir.WriteFile("new", "new");
   // The two modes differ, so finding 0640 on the replaced file proves that the old mode was
   // carried over to the new content; a plain rename would leave 0600.
   ASSERT_EQ(chmod(oldFile.c_str(), 0640), 0);
   ASSERT_EQ(chmod(newFile.c_str(), 0600), 0);

   // A nonzero start value shows that success sets errno to 0 and does not merely leave it as it
   // was.
   errno = 1234;
   EXPECT_TRUE(File_Replace(oldFile.c_str(), newFile.c_str()));
   EXPECT_EQ(errno, 0);
   EXPECT_EQ(dir.ReadFile("old"), "new");
   EXPECT_FALSE(Exists(newFile));
   struct stat st;
   ASSERT_EQ(stat(oldFile.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0640u);

   // A missing old file is simply created by the rename.
   dir.WriteFile("new2", "2");
   EXPECT_TRUE(File_Replace(dir.Join("absent").c_str(), dir.Join("new2").c_str()));
   EXPECT_EQ(dir.ReadFile("absent"), "2");

   // Neither replacement above, including the one without an old file, may leave a message for the
   // user.
   EXPECT_EQ(TakePendingMessages().ids, "");
}

TEST(FileReplace, FailuresAreReportedToTheUser)
{
   ScratchDir dir;
   std::string oldFile = dir.WriteFile("old", "old");
   std::string missing = dir.Join("missing");

   // The mode is copied onto the new file before the rename. With that file missing the first step
   // already fails, which the message id shows.
   EXPECT_FALSE(File_Replace(oldFile.c_str(), missing.c_str()));
   EXPECT_EQ(errno, ENOENT);
   PendingMessages messages = TakePendingMessages();
   EXPECT_EQ(messages.ids, "msg.filePosix.replaceChmodFailed");
   EXPECT_EQ(messages.text, "Failed to duplicate file permissions from \"" + oldFile + "\" to \"" + missing +
                               "\": No such file or directory\n");

   // The old file's folder is gone: nothing to copy the mode from, and the rename fails.
   std::string newFile = dir.WriteFile("new", "new");
   std::string nowhere = dir.Join("no/old");
   EXPECT_FALSE(File_Replace(nowhere.c_str(), newFile.c_str()));
   EXPECT_EQ(errno, ENOENT);
   messages = TakePendingMessages();
   EXPECT_EQ(messages.ids, "msg.filePosix.replaceRenameFailed");
   EXPECT_EQ(messages.text, "Failed to rename \"" + newFile + "\" to \"" + nowhere + "\": No such file or directory\n");
   // The old content has to survive both failures.
   EXPECT_EQ(dir.ReadFile("old"), "old");

   EXPECT_FALSE(File_Replace(nullptr, oldFile.c_str()));
   EXPECT_EQ(errno, EFAULT);
}

TEST(FileBlockDevice, FollowsBindMountsInTheTable)
{
   ScratchDir dir;
   std::string real = RealPath(dir.Path());
   // Parents stand before their children in the list, since a directory can only be made inside an
   // existing one.
   for (const char *p : {"srv", "srv/data", "srv/data/sub", "mnt", "mnt/x", "mnt/x/sub", "loop"}) {
      Mkdir(dir.Join(p));
   }
   // An entry with the bind option names a source path instead of a device, and that path is
   // looked up in turn. mnt/x/sub/missing lies under mnt/x, which is bound to srv/data; that lies
   // under srv, whose device is /dev/sdb1. The loop entry is bound to itself.
   std::string table = dir.WriteFile(
      "mtab", "/dev/root / ext4 rw 0 0\n" +                                        //
                 real + "/srv/data " + real + "/mnt/x none rw,bind 0 0\n" +       //
                 "/dev/sdb1 " + real + "/srv ext4 rw,noatime 0 0\n" +              //
                 real + "/loop " + real + "/loop none bind 0 0\n");
   File_SetMountTablePath(table.c_str());

   EXPECT_EQ(TakeText(File_BlockDeviceOf(dir.Join("mnt/x/sub/missing").c_str())), "/dev/sdb1");
   EXPECT_EQ(TakeText(File_BlockDeviceOf(dir.Join("srv/data").c_str())), "/dev/sdb1");
   // mnt is the parent of the bind mount and not inside it, so only the root entry covers it.
   EXPECT_EQ(TakeText(File_BlockDeviceOf(dir.Join("mnt").c_str())), "/dev/root");

   LogCapture log(LogCapture::kAllLevels);
   // Each lookup of this path leads back to itself, so only the limit of 10 steps ends the search,
   // with null as the answer.
   EXPECT_EQ(File_BlockDeviceOf(dir.Join("loop").c_str()), nullptr);
   EXPECT_EQ(log.Text(), "FILE: FilePosixGetBlockDevice: The --[r]bind mount count exceeds 10. Giving up.\n");

   // A table without a root entry has no device for a path it does not name.
   dir.WriteFile("mtab", "/dev/sdb1 " + real + "/srv ext4 rw 0 0\n");
   // The same table path now has new content, and this lookup already sees it: mnt gave /dev/root
   // a moment ago.
   EXPECT_EQ(File_BlockDeviceOf(dir.Join("mnt").c_str()), nullptr);

   // An entry longer than the first buffer is read whole.
   std::string longOptions(40000, 'o');
   dir.WriteFile("mtab", "/dev/root / ext4 rw 0 0\n/dev/long " + real + "/mnt ext4 " + longOptions + " 0 0\n");
   EXPECT_EQ(TakeText(File_BlockDeviceOf(dir.Join("mnt/x").c_str())), "/dev/long");
   // The table path is a process-wide setting that would outlast this test, so it is cleared
   // before the scratch table goes out of scope.
   File_SetMountTablePath(nullptr);
}

TEST(FileWritable, OwnerGroupAndOthersAsAnotherUser)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   // The child runs as user and group 65534. The kernel applies one class only: owner if it
   // matches, else group, else others. In 0577 the owner has no write permission, and rwx for
   // others does not help; in 0727 the group has write without search. Creating entries in a
   // directory takes both write and search permission.
   struct Case {
      const char *name;
      uid_t owner;
      gid_t group;
      mode_t mode;
      bool writable;
   } cases[] = {
      {"own", 65534, 0, 0700, true},       {"ownReadOnly", 65534, 0, 0577, false},
      {"group", 0, 65534, 0070, true},     // the child's own (primary) group
      {"groupNoSearch", 0, 65534, 0727, false},
      {"others", 0, 0, 0703, true},        {"nobodyElse", 0, 0, 0770, false},
   };
   for (const Case &c : cases) {
      Mkdir(dir.Join(c.name));
      ASSERT_EQ(chown(dir.Join(c.name).c_str(), c.owner, c.group), 0);
      ASSERT_EQ(chmod(dir.Join(c.name).c_str(), c.mode), 0);
   }
   std::string file = dir.WriteFile("file", "");
   ChildResult child = RunInChild(
      [&] {
         for (const Case &c : cases) {
            printf("%s=%d ", c.name, File_IsWritableDirectory(dir.Join(c.name).c_str()));
         }
         // A file is not a directory, so the answer is no whatever its mode.
         printf("file=%d", File_IsWritableDirectory(file.c_str()));
      },
      ChildOptions{true, 60});
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   std::string expected;
   for (const Case &c : cases) {
      expected += std::string(c.name) + "=" + (c.writable ? "1" : "0") + " ";
   }
   EXPECT_EQ(child.out, expected + "file=0");
   // Root passes the permission check on the very directory that refused the child.
   EXPECT_TRUE(File_IsWritableDirectory(dir.Join("nobodyElse").c_str()));  // root
}

// Returns the names sorted, since a directory is listed in no particular order, and hands back the
// reported count separately so that callers can check it too.
static std::vector<std::string>
Entries(const std::string &directory, int *count)
{
   char **names;
   *count = File_DirectoryEntries(directory.c_str(), &names);
   std::vector<std::string> result;
   for (int i = 0; i < *count; i++) {
      result.push_back(TakeText(names[i]));
   }
   // The array is an allocation of its own, apart from the strings handed to TakeText.
   free(names);
   std::sort(result.begin(), result.end());
   return result;
}

TEST(FileWalk, UndecodableNamesCountOnce)
{
   ScratchDir dir;
   dir.WriteFile("plain", "");
   dir.WriteFile("\xC3\xA9t\xC3\xA9", "");
   dir.WriteFile("\xFF", "");
   dir.WriteFile("\xFE\xFE", "");
   LogCapture log(LogCapture::kAllLevels);
   int count;
   std::vector<std::string> names = Entries(dir.Path(), &count);
   // Four files give three names. Neither "\xFF" nor "\xFE\xFE" is valid UTF-8; both turn into the
   // same text of three replacement characters, whatever their length, and the second one met is
   // left out.
   EXPECT_EQ(count, 3);
   EXPECT_EQ(names, (std::vector<std::string>{"plain", "\xC3\xA9t\xC3\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}));
   std::string text = log.Text();
   // The log carries the raw bytes in escaped form, as the replaced name no longer tells which
   // file was meant.
   EXPECT_NE(text.find("File_WalkDirectoryNext: file '\\xFF' in directory '" + dir.Path() +
                       "' cannot be converted to UTF8\n"),
             std::string::npos)
      << text;
   EXPECT_NE(text.find("file '\\xFE\\xFE'"), std::string::npos) << text;
}

TEST(FileWalk, WalkAndItsEnds)
{
   ScratchDir dir;
   Mkdir(dir.Join("empty"));
   dir.WriteFile("a", "");
   Mkdir(dir.Join("b"));

   WalkDirContext walk = File_WalkDirectoryStart(dir.Path().c_str());
   ASSERT_NE(walk, nullptr);
   std::vector<std::string> seen;
   char *name;
   while (File_WalkDirectoryNext(walk, &name)) {
      seen.push_back(TakeText(name));
   }
   // The walk returns false both at the end and on an error; errno 0 marks the ordinary end.
   EXPECT_EQ(errno, 0);
   // Asking again after the end is allowed and stays false, and the name pointer may be null.
   EXPECT_FALSE(File_WalkDirectoryNext(walk, nullptr));
   // Ending a walk must not disturb errno, so that a caller can clean up first and report an
   // earlier error afterwards.
   errno = 1234;
   File_WalkDirectoryEnd(walk);
   EXPECT_EQ(errno, 1234);
   File_WalkDirectoryEnd(nullptr);
   std::sort(seen.begin(), seen.end());
   EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "empty"}));

   // Starting from a non-null pointer shows that an empty directory really stores null in it.
   char **names = (char **)"stale";
   EXPECT_EQ(File_DirectoryEntries(dir.Join("empty").c_str(), &names), 0);
   EXPECT_EQ(names, nullptr);
   EXPECT_EQ(File_DirectoryEntries(dir.Join("missing").c_str(), &names), -1);
   EXPECT_EQ(errno, ENOENT);
   // The names pointer may be null when only the count or the error matters.
   EXPECT_EQ(File_DirectoryEntries(dir.Join("a").c_str(), nullptr), -1);
   EXPECT_EQ(errno, ENOTDIR);
   EXPECT_EQ(File_WalkDirectoryStart(dir.Join("missing").c_str()), nullptr);
}

/* The largest offset lseek accepts on fd, by bisection. */
static uint64_t
LargestSeek(int fd)
{
   uint64_t low = 0;                        // accepted
   uint64_t high = UINT64_C(1) << 63;       // refused: beyond off_t
   while (high - low > 1) {
      // Half the distance is added to low because low + high could overflow. The distance starts
      // at 2^63 and halves exactly, so the loop ends after 63 rounds, and middle stays below 2^63
      // and fits off_t.
      uint64_t middle = low + (high - low) / 2;
      if (lseek(fd, (off_t)middle, SEEK_SET) == (off_t)middle) {
         low = middle;
      } else {
         high = middle;
      }
   }
   return low;
}

TEST(FileMaxSize, ProbesWithoutLeavingATestFile)
{
   ScratchDir dir;
   std::string file = dir.WriteFile("f", "x");
   // Seeking writes nothing, so a read-only descriptor is enough and the file keeps its single
   // byte.
   int fd = open(file.c_str(), O_RDONLY);
   ASSERT_GE(fd, 0);
   // The answer is limited by the file system or by the library's cap, whichever is lower.
   // Measuring the first keeps the test valid on file systems with different limits.
   uint64_t expected = std::min(LargestSeek(fd), FILE_MAX_FILE_SIZE_CAP);
   close(fd);

   uint64_t size = 0;
   EXPECT_TRUE(File_GetMaxFileSize(dir.Path().c_str(), &size));
   EXPECT_EQ(size, expected);
   // Clearing the result between calls keeps an earlier answer from passing as a new one.
   size = 0;
   EXPECT_TRUE(File_GetMaxFileSize(file.c_str(), &size));
   EXPECT_EQ(size, expected);
   size = 0;
   EXPECT_TRUE(File_GetMaxFileSize(dir.Join("not-yet").c_str(), &size));  // probed beside it
   EXPECT_EQ(size, expected);
   int count;
   // Only "f" may remain, so the probe has to remove the test file it makes in the directory.
   EXPECT_EQ(Entries(dir.Path(), &count), std::vector<std::string>{"f"});

   // 2^31 - 1 bytes is accepted without looking at the file system, which is why even a missing
   // directory gets a yes.
   EXPECT_TRUE(File_SupportsFileSize("/qv-no-such-dir/x", (UINT64_C(1) << 31) - 1));  // no probe at all
   EXPECT_FALSE(File_SupportsFileSize(dir.Path().c_str(), FILE_MAX_FILE_SIZE_CAP + 1));
   // Sizes above that are judged by the probe, so the expected answer depends on the measured
   // limit: 2^33 bytes here and 2^32 for File_CanHoldLargeFiles.
   EXPECT_EQ(File_SupportsFileSize(dir.Path().c_str(), UINT64_C(1) << 33), expected >= (UINT64_C(1) << 33));
   EXPECT_EQ(File_CanHoldLargeFiles(dir.Path().c_str()), expected >= (UINT64_C(1) << 32));
   EXPECT_EQ(Entries(dir.Path(), &count), std::vector<std::string>{"f"});

   LogCapture log(LogCapture::kAllLevels);
   // Without a place for the result the call fails and says so in the log.
   EXPECT_FALSE(File_GetMaxFileSize(dir.Path().c_str(), nullptr));
   EXPECT_EQ(log.Text(), "FILE: File_GetMaxFileSize: maxFileSize passed as NULL.\n");
}

TEST(FileMaxSize, ATmpfsAnswersTheCap)
{
   ScratchDir dir;
   Mkdir(dir.Join("mnt"));
   ChildResult child = RunInPrivateMounts([&] {
      if (mount("tmpfs", dir.Join("mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
         _exit(2);
      }
      uint64_t size = 0;
      bool ok = File_GetMaxFileSize(dir.Join("mnt").c_str(), &size);
      // A mount of 1 MiB still reports the full cap: the answer is about how large a file may be,
      // not how much space is free.
      printf("%d %d", ok, size == FILE_MAX_FILE_SIZE_CAP);
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(child);
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   EXPECT_EQ(child.out, "1 1");
}

TEST(FileMaxSize, AFolderThatRefusesTheTestFile)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   // Mode 0555 grants write permission to nobody, but root would pass regardless, so the child
   // gives up root before it probes.
   Mkdir(dir.Join("closed"), 0555);
   ChildResult child = RunInChild(
      [&] {
         LogCapture log(LogCapture::kAllLevels);
         uint64_t size = 0;
         bool ok = File_GetMaxFileSize(dir.Join("closed").c_str(), &size);
         printf("%d|%s", ok, log.Text().c_str());
      },
      ChildOptions{true, 60});
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   std::string line = "FILE: FilePosixCreateTestGetMaxOrSupportsFileSize: Failed to create temporary file in dir: " +
                      RealPath(dir.Join("closed")) + "\n";
   EXPECT_EQ(child.out.substr(0, 2), "0|");
   // The line is searched for and not compared with the whole output, so further log lines around
   // it do no harm. It names the directory in resolved form.
   EXPECT_NE(child.out.find(line), std::string::npos) << child.out;
}
