#include "object/fileUtils.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "object/captureLogger.h"
#include "support/runInChild.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

namespace {

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the set-id
// and sticky bits beside the permissions, which the 01700 and 02700 cases depend on. If lstat
// fails, the zeroed struct gives mode 0.
mode_t
ModeOf(const std::string &path)
{
   struct stat st = {};
   lstat(path.c_str(), &st);
   return st.st_mode & 07777;
}

// Copies each char into one unit of the wider string with no decoding, so it is right for ASCII
// text only.
template <typename Text>
Text
Widen(const std::string &ascii)
{
   return Text(ascii.begin(), ascii.end());
}

/* The temporary-folder variables as a case wants them. */
void
SetTempEnv(ScopedEnv &env, const char *tmpdir, const char *tmp, const char *temp, const char *user)
{
   // A nullptr stands for a variable that is not set; the case that expects the user "default"
   // relies on this.
   env.Set("TMPDIR", tmpdir);
   env.Set("TMP", tmp);
   env.Set("TEMP", temp);
   env.Set("USER", user);
}

}  // namespace

TEST(FileUtilsPath, PartsOfPathsInEveryWidth)
{
   // The last slash ends the folder and the last dot of the name starts the extension:
   // "a/b.tar.gz" gives "a", "b.tar.gz", "b.tar" and "gz". A dot in a folder does not count, so
   // "a.d/b" has no extension, while ".profile" is all extension with an empty title. The root
   // forms "/" and "C:/" keep their slash, but "C:x/y" gives plain "C:x".
   struct Case {
      const char *path;
      const char *dir;
      const char *name;
      const char *title;
      const char *extension;
   } cases[] = {
      {"abc", ".", "abc", "abc", ""},
      {"/abc", "/", "abc", "abc", ""},
      {"C:/x", "C:/", "x", "x", ""},
      {"ab/x", "ab", "x", "x", ""},
      {"a/b/", "a/b", "", "", ""},
      {"", ".", "", "", ""},
      {"a/b.txt", "a", "b.txt", "b", "txt"},
      {"a/b.tar.gz", "a", "b.tar.gz", "b.tar", "gz"},
      {"a.d/b", "a.d", "b", "b", ""},
      {"x.", ".", "x.", "x", ""},
      {"/home/.profile", "/home", ".profile", "", "profile"},
      {"C:x/y", "C:x", "y", "y", ""},
   };
   for (const Case &c : cases) {
      std::string path = c.path;
      EXPECT_EQ(FileUtils::GetDirName(path), c.dir) << path;
      EXPECT_EQ(FileUtils::GetFileName(path), c.name) << path;
      EXPECT_EQ(FileUtils::GetFileTitle(path), c.title) << path;
      EXPECT_EQ(FileUtils::GetFileExtension(path), c.extension) << path;

      std::wstring wide = Widen<std::wstring>(path);
      EXPECT_EQ(FileUtils::GetDirName(wide), Widen<std::wstring>(c.dir)) << path;
      EXPECT_EQ(FileUtils::GetFileName(wide), Widen<std::wstring>(c.name)) << path;
      EXPECT_EQ(FileUtils::GetFileTitle(wide), Widen<std::wstring>(c.title)) << path;
      EXPECT_EQ(FileUtils::GetFileExtension(wide), Widen<std::wstring>(c.extension)) << path;

      std::u16string units = Widen<std::u16string>(path);
      EXPECT_EQ(FileUtils::GetDirName(units), Widen<std::u16string>(c.dir)) << path;
      EXPECT_EQ(FileUtils::GetFileName(units), Widen<std::u16string>(c.name)) << path;
   }

   // A slash is added unless the folder is empty or already ends in one. An empty name still gets
   // it, so "a" and "" give "a/".
   struct Join {
      const char *dir;
      const char *name;
      const char *joined;
   } joins[] = {{"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"/", "b", "/b"}, {"", "b", "b"}, {"a", "", "a/"}};
   for (const Join &j : joins) {
      EXPECT_EQ(FileUtils::JoinPath(std::string(j.dir), std::string(j.name)), j.joined);
      EXPECT_EQ(FileUtils::JoinPath(Widen<std::wstring>(j.dir), Widen<std::wstring>(j.name)),
                Widen<std::wstring>(j.joined));
      EXPECT_EQ(FileUtils::JoinPath(Widen<std::u16string>(j.dir), Widen<std::u16string>(j.name)),
                Widen<std::u16string>(j.joined));
   }

   // Backslashes become slashes and then a single trailing slash is dropped, unless it is the
   // whole path. So "a//" becomes "a/" and not "a", and "/" stays. The string is changed in place.
   struct Normalize {
      const char *path;
      const char *normalized;
   } normals[] = {{"a\\b\\c", "a/b/c"}, {"a//", "a/"}, {"/", "/"}, {"a\\", "a"}, {"", ""}, {"ab", "ab"}};
   for (const Normalize &n : normals) {
      std::string path = n.path;
      FileUtils::NormalizePath(path);
      EXPECT_EQ(path, n.normalized);
   }
}

TEST(FileUtilsAttributes, TypeTestsAndTheLengthLimit)
{
   ScratchDir dir;
   std::string file = dir.WriteFile("f", "x");
   ASSERT_EQ(symlink(dir.Path().c_str(), dir.Join("link").c_str()), 0);
   EXPECT_TRUE(FileUtils::FileExists(file));
   EXPECT_TRUE(FileUtils::IsRegularFile(file));
   EXPECT_FALSE(FileUtils::IsDirectory(file));
   EXPECT_TRUE(FileUtils::IsDirectory(dir.Join("link")));  // links are followed
   EXPECT_FALSE(FileUtils::FileExists(dir.Join("none")));
   // The file exists, but the length passed is one more than the text has, and a length that does
   // not match is expected to be refused.
   EXPECT_FALSE(GetFileAttributes(file.c_str(), file.size() + 1, 3));
   EXPECT_FALSE(GetFileAttributes(nullptr, 1, FILE_ATTRIBUTE_ANY));

   // Real files whose paths are 254 and 255 bytes long.
   std::string base = dir.Path() + "/";
   // Keeps the unsigned subtractions below from wrapping; with a base of at most 199 bytes at
   // least 55 remain for the file name.
   ASSERT_LT(base.size(), 200u);
   std::string path254 = base + std::string(254 - base.size(), 'a');
   std::string path255 = base + std::string(255 - base.size(), 'b');
   ASSERT_EQ(path254.size(), 254u);
   // Both files are made with fopen directly, so a false answer for the longer path can only come
   // from the length limit and not from a missing file.
   FILE *f = fopen(path254.c_str(), "w");
   ASSERT_NE(f, nullptr);
   fclose(f);
   f = fopen(path255.c_str(), "w");
   ASSERT_NE(f, nullptr);
   fclose(f);

   DefaultLoggerScope logger(LOGGER_ERROR);
   EXPECT_TRUE(FileUtils::FileExists(path254));
   EXPECT_TRUE(logger->Lines().empty());
   EXPECT_FALSE(FileUtils::FileExists(path255));
   EXPECT_FALSE(FileUtils::IsRegularFile(path255));
   // One line for each of the two refused calls, FileExists and IsRegularFile; the 254-byte path
   // added none.
   EXPECT_EQ(logger->Lines(), (std::vector<std::string>(
                                 2, "bool GetFileAttributes(const char*, size_t, int)|1|File Name too long. "
                                    "GetFileAttributes Failed.\n")));

   // At level ALWAYS the line is not written.
   logger->level_ = LOGGER_ALWAYS;
   GlobalLogLevel.store(LOGGER_ALWAYS);
   // The path is still refused and only the report is dropped, so the count stays at 2.
   EXPECT_FALSE(FileUtils::FileExists(path255));
   EXPECT_EQ(logger->Lines().size(), 2u);
}

TEST(FileUtilsQueries, SizeTimeAndFreeSpace)
{
   ScratchDir dir;
   std::string file = dir.WriteFile("f", std::string(1234, 'z'));
   uint64_t size = 0;
   EXPECT_TRUE(FileUtils::GetFileSize(file, &size));
   EXPECT_EQ(size, 1234u);
   // A null size pointer is accepted here and the call just succeeds, whereas the modification
   // time and free space calls below must fail on null.
   EXPECT_TRUE(FileUtils::GetFileSize(file, nullptr));
   EXPECT_FALSE(FileUtils::GetFileSize(dir.Join("none"), &size));

   // The first entry is the access time and the second the modification time. They differ so that
   // reading the wrong one would show.
   struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
   ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
   time_t modified = 0;
   EXPECT_TRUE(FileUtils::GetFileModifyTime(file, &modified));
   EXPECT_EQ(modified, 1234567890);
   EXPECT_FALSE(FileUtils::GetFileModifyTime(file, nullptr));
   EXPECT_FALSE(FileUtils::GetFileModifyTime(dir.Join("none"), &modified));

   uint64_t free = 0;
   struct statvfs fs;
   ASSERT_EQ(statvfs(dir.Path().c_str(), &fs), 0);
   EXPECT_TRUE(FileUtils::GetFreeDiskSpace(dir.Path(), &free));
   // Free space can change between the two calls, so the amounts are not compared. A count of
   // whole blocks turned into bytes must still be a multiple of the fragment size.
   EXPECT_EQ(free % fs.f_frsize, 0u);
   EXPECT_FALSE(FileUtils::GetFreeDiskSpace(dir.Path(), nullptr));
   EXPECT_FALSE(FileUtils::GetFreeDiskSpace(dir.Join("none"), &free));
}

TEST(FileUtilsChanges, CreateFileGivesExactly0640AndTruncatesOnlyWhenAsked)
{
   ScratchDir dir;
   // The umask takes bits away from the mode given at creation: 0640 under 077 would end as 0600,
   // and under 0777 as 0. Getting 0640 each time shows that the mode does not depend on the umask.
   for (mode_t mask : {(mode_t)0, (mode_t)077, (mode_t)0777}) {
      mode_t old = umask(mask);
      std::string path = dir.Join("created");
      // Each round must create the file anew, or later masks would meet the 0640 file of the round
      // before. In the first round there is nothing to remove, and the result is ignored.
      unlink(path.c_str());
      EXPECT_TRUE(FileUtils::CreateFile(path, false));
      umask(old);
      EXPECT_EQ(ModeOf(path), 0640u) << std::oct << mask;
   }
   std::string kept = dir.WriteFile("kept", "content");
   // An existing file that is too open must be brought back to 0640 even when its content is kept.
   chmod(kept.c_str(), 0666);
   EXPECT_TRUE(FileUtils::CreateFile(kept, false));
   EXPECT_EQ(dir.ReadFile("kept"), "content");
   EXPECT_EQ(ModeOf(kept), 0640u);
   EXPECT_TRUE(FileUtils::CreateFile(kept, true));
   EXPECT_EQ(dir.ReadFile("kept"), "");
   EXPECT_FALSE(FileUtils::CreateFile(dir.Join("none/file"), false));
}

TEST(FileUtilsChanges, CreateFolderAnswersWhetherADirectoryIsThere)
{
   ScratchDir dir;
   DefaultLoggerScope logger(LOGGER_ERROR);
   std::string folder = dir.Join("logs");
   EXPECT_TRUE(FileUtils::CreateFolder(folder));
   EXPECT_EQ(ModeOf(folder), 0700u);
   EXPECT_TRUE(logger->Lines().empty());

   EXPECT_TRUE(FileUtils::CreateFolder(folder));  // already there: logged, still true
   std::string function = "bool FileUtils::CreateFolder(const std::string&)|1|";
   EXPECT_EQ(logger->Lines(),
             std::vector<std::string>{function + "Error in creating Log Directory - " + strerror(EEXIST) + " \n"});

   EXPECT_FALSE(FileUtils::CreateFolder(dir.Join("none/logs")));
   EXPECT_FALSE(FileUtils::CreateFolder(dir.WriteFile("plain", "")));
   // The three lines are the existing folder, the missing parent and the plain file. The last also
   // has its name taken, but by something that is not a directory, so the answer is false.
   EXPECT_EQ(logger->Lines().size(), 3u);
}

TEST(FileUtilsChanges, DeleteCountsAMissingPathAsDeletedAndPassesTheErrorOut)
{
   ScratchDir dir;
   std::string file = dir.WriteFile("f", "x");
   std::string folder = dir.Join("d");
   std::string full = dir.Join("full");
   ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
   ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
   dir.WriteFile("full/inside", "x");

   // The rows run in order: DeleteFile must fail on the folder and leave it in place, because a
   // later row removes it with DeleteFolder. The file "g" is created while the table is being
   // built. EISDIR is what Linux reports for unlinking a directory.
   struct Case {
      bool folder;
      std::string path;
      bool result;
      int error;
   } cases[] = {
      {false, dir.Join("none"), true, ENOENT}, {false, folder, false, EISDIR}, {false, file, true, 0},
      {true, dir.Join("none"), true, ENOENT},  {true, full, false, ENOTEMPTY}, {true, folder, true, 0},
      {true, dir.WriteFile("g", ""), false, ENOTDIR},
   };
   for (const Case &c : cases) {
      // Starts at a value no row expects, so a 0 after success proves that the call wrote it.
      int error = -1;
      EXPECT_EQ(c.folder ? FileUtils::DeleteFolder(c.path, &error) : FileUtils::DeleteFile(c.path, &error), c.result)
         << c.path;
      EXPECT_EQ(error, c.error) << c.path;
   }
   EXPECT_TRUE(FileUtils::DeleteFile(dir.Join("none"), nullptr));
}

TEST(FileUtilsRead, WholeFilesEmptyFilesAndFailures)
{
   ScratchDir dir;
   std::string binary;
   // As 7 is odd, the low byte of i * 7 runs through all 256 values, beginning with 0. Content cut
   // at a zero byte or altered at a line end would no longer match.
   for (int i = 0; i < 3000; i++) {
      binary += (char)(i * 7);
   }
   std::string path = dir.WriteFile("bin", binary);
   // The old text must be replaced and not appended to, and a failed read below must leave the
   // string empty.
   std::string text = "old";
   EXPECT_TRUE(FileUtils::ReadFile(path, &text, true));
   EXPECT_EQ(text, binary);
   EXPECT_TRUE(FileUtils::ReadFile(dir.WriteFile("text", "a\nb\n"), &text, false));
   EXPECT_EQ(text, "a\nb\n");
   EXPECT_TRUE(FileUtils::ReadFile(dir.WriteFile("empty", ""), &text, true));
   EXPECT_EQ(text, "");
   EXPECT_TRUE(FileUtils::ReadFile(path, nullptr, true));

   text = "old";
   EXPECT_FALSE(FileUtils::ReadFile(dir.Join("none"), &text, true));
   EXPECT_EQ(text, "");
   // A folder opens but does not read: the loop ends and the failure is reported.
   text = "old";
   EXPECT_FALSE(FileUtils::ReadFile(dir.Path(), &text, true));
   EXPECT_EQ(text, "");
}

TEST(FileUtilsTempPath, ChoosesTheBaseFolderAndUserAndMakesAPrivateFolder)
{
   ScratchDir dir;
   std::string tmpdir = dir.Join("tmpdir");
   std::string tmp = dir.Join("tmp");
   std::string temp = dir.Join("temp");
   for (const std::string &folder : {tmpdir, tmp, temp}) {
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
   }
   // The second row sets all three variables and expects TMPDIR to win; the other two set one each
   // to show that it is used on its own.
   struct Case {
      const char *tmpdir;
      const char *tmp;
      const char *temp;
      std::string expected;
   } cases[] = {
      {nullptr, tmp.c_str(), nullptr, tmp + "/quorvane-alice"},
      {tmpdir.c_str(), tmp.c_str(), temp.c_str(), tmpdir + "/quorvane-alice"},
      {nullptr, nullptr, temp.c_str(), temp + "/quorvane-alice"},
   };
   // Under umask 0777 the new folder is unreadable until it gets its mode, which only root can open.
   std::vector<mode_t> masks = {022};
   if (geteuid() == 0) {
      masks.push_back(0777);
   }
   for (mode_t mask : masks) {
      for (const Case &c : cases) {
         ScopedEnv env;
         SetTempEnv(env, c.tmpdir, c.tmp, c.temp, "alice");
         std::string path = "unchanged";
         // The umask belongs to the whole process, so it is changed only around the call and put
         // back before any check runs.
         mode_t old = umask(mask);
         bool ok = FileUtils::GetTessaryUserTempPath(path);
         umask(old);
         EXPECT_TRUE(ok) << c.expected;
         EXPECT_EQ(path, c.expected);
         EXPECT_EQ(ModeOf(path), 0700u);
         EXPECT_TRUE(FileUtils::GetTessaryUserTempPath(path));  // found this time
         // Removed so that the next round, which may expect the same path, has to create the
         // folder again.
         rmdir(path.c_str());
      }
   }

   ScopedEnv env;
   // With no variable set the base is the real /tmp, which other runs share. The process id keeps
   // their folders apart, and the folder is removed afterwards.
   std::string user = "qvtest-" + std::to_string(getpid());
   SetTempEnv(env, nullptr, nullptr, nullptr, user.c_str());
   std::string path;
   ASSERT_TRUE(FileUtils::GetTessaryUserTempPath(path));
   EXPECT_EQ(path, "/tmp/quorvane-" + user);
   rmdir(path.c_str());

   // USER unset: "default", with one line per call.
   DefaultLoggerScope logger(LOGGER_ERROR);
   SetTempEnv(env, tmp.c_str(), nullptr, nullptr, nullptr);
   EXPECT_TRUE(FileUtils::GetTessaryUserTempPath(path));
   EXPECT_EQ(path, tmp + "/quorvane-default");
   EXPECT_TRUE(FileUtils::GetTessaryUserTempPath(path));
   // The second call finds the folder already made but still reports the missing variable, hence
   // two lines.
   EXPECT_EQ(logger->Count("bool FileUtils::GetTessaryUserTempPath(std::string&)|1|Unable to read $USER variable. "
                           "Use username as 'default'.\n"),
             2u);

   // Names too long for the attribute tests, and paths over 1023 bytes, are refused.
   std::string longUser(300, 'u');
   SetTempEnv(env, tmp.c_str(), nullptr, nullptr, longUser.c_str());
   // A refused call must leave the caller's string as it was, so a known value is put there first.
   path = "unchanged";
   EXPECT_FALSE(FileUtils::GetTessaryUserTempPath(path));
   EXPECT_EQ(path, "unchanged");
   std::string longBase = tmp + "/" + std::string(1100, 'b');
   SetTempEnv(env, longBase.c_str(), nullptr, nullptr, "alice");
   EXPECT_FALSE(FileUtils::GetTessaryUserTempPath(path));
   EXPECT_EQ(path, "unchanged");
}

TEST(FileUtilsTempPath, RefusesLinksWrongModesAndFoldersOfOthers)
{
   ScratchDir dir;
   std::string base = dir.Join("shared");
   ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
   // Set by chmod because mkdir's mode is cut by the umask. The sticky, world-writable mode is
   // that of a shared temporary folder, and it lets the child below make a folder of its own here.
   ASSERT_EQ(chmod(base.c_str(), 01777), 0);
   ScopedEnv env;
   SetTempEnv(env, base.c_str(), nullptr, nullptr, "victim");
   std::string folder = base + "/quorvane-victim";

   // A link to another private folder of the same user.
   std::string elsewhere = dir.Join("elsewhere");
   ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
   // The target is a 0700 folder of the same user, so a check that followed the link would accept
   // it. The refusal shows that the link itself is examined.
   ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
   std::string path = "unchanged";
   EXPECT_FALSE(FileUtils::GetTessaryUserTempPath(path));
   EXPECT_EQ(path, "unchanged");
   // A dangling link: the folder is not made through it.
   ASSERT_EQ(rmdir(elsewhere.c_str()), 0);
   EXPECT_FALSE(FileUtils::GetTessaryUserTempPath(path));
   EXPECT_FALSE(FileUtils::FileExists(elsewhere));
   ASSERT_EQ(unlink(folder.c_str()), 0);

   // Besides open group and other bits, a lone execute bit (0701) and the sticky bit on an
   // otherwise private folder (01700) are refused. Only set-group-id, tried after the loop, is let
   // through.
   for (mode_t mode : {(mode_t)0755, (mode_t)0770, (mode_t)0701, (mode_t)01700}) {
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(chmod(folder.c_str(), mode), 0);
      EXPECT_FALSE(FileUtils::GetTessaryUserTempPath(path)) << std::oct << mode;
      EXPECT_EQ(path, "unchanged");
      ASSERT_EQ(rmdir(folder.c_str()), 0);
   }
   ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
   ASSERT_EQ(chmod(folder.c_str(), 02700), 0);  // set-group-id inherited from a parent is fine
   EXPECT_TRUE(FileUtils::GetTessaryUserTempPath(path));
   EXPECT_EQ(path, folder);

   if (geteuid() != 0) {
      GTEST_SKIP() << "folders of another owner need root to make";
   }
   // The folder belongs to root; a process of another user must refuse it, and makes its own.
   ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
   ChildOptions nobody;
   nobody.dropToNobody = true;
   // The child prints its results and the parent compares them. With USER still "victim" it must
   // refuse root's folder and leave the string alone; as "other", in the same base, it creates its
   // own.
   ChildResult r = RunInChild(
      [&] {
         std::string found = "unchanged";
         bool ok = FileUtils::GetTessaryUserTempPath(found);
         printf("%d %s|", ok, found.c_str());
         setenv("USER", "other", 1);
         ok = FileUtils::GetTessaryUserTempPath(found);
         printf("%d %s", ok, found.c_str());
      },
      nobody);
   EXPECT_EQ(r.out, "0 unchanged|1 " + base + "/quorvane-other") << r.err;
   struct stat st = {};
   ASSERT_EQ(lstat((base + "/quorvane-other").c_str(), &st), 0);
   EXPECT_EQ(st.st_uid, 65534u);

   // And root refuses a folder of that name owned by nobody.
   ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
   path = "unchanged";
   EXPECT_FALSE(FileUtils::GetTessaryUserTempPath(path));
   EXPECT_EQ(path, "unchanged");
}
