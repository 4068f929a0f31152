/*
 * Checks FileUtils::RtFile against real files: which paths it opens, how prints, flushes and
 * positions relate, when a stream is closed, and how a path is stored, split and deleted. Each
 * test works in its own ScratchDir, and file contents are read back from disk instead of trusting
 * return values alone. Two tests also capture the log and compare whole lines built by DebugLine,
 * so message wording and count are fixed too. DescriptorsOn looks at the process from outside the
 * object, which shows whether a stream was really closed.
 */
#include "object/rtFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "captureLogger.h"
#include "support/scratchDir.h"

namespace {

// Compared verbatim with the captured line, so a change to the signature text as logged fails the
// tests that use it.
const char kOpenFunction[] = "Bool FileUtils::RtFile::Open(const char*, bool)";

// One DEBUG line of the object log as the capture keeps it.
std::string
DebugLine(const std::string &function, const std::string &text)
{
   // Nothing is trimmed: a message logged with a line end must be passed with it, so "f" and "x\n"
   // give "f|4|x\n".
   return function + "|4|" + text;
}

// The process's descriptors open on path, each with whether it is close-on-exec.
std::vector<bool>
DescriptorsOn(const std::string &path)
{
   std::vector<bool> found;
   DIR *dir = opendir("/proc/self/fd");
   // The entries "." and ".." come up here too; they are directories, not links, so readlink fails
   // on them and they are skipped.
   while (struct dirent *entry = readdir(dir)) {
      char target[4096];
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      // readlink writes no terminating zero, so the length has to come from n. The match is on the
      // exact text, so path must be absolute and free of symbolic links.
      if (n > 0 && std::string(target, n) == path) {
         found.push_back((fcntl(atoi(entry->d_name), F_GETFD) & FD_CLOEXEC) != 0);
      }
   }
   closedir(dir);
   return found;
}

TEST(RtFile, OpenNeverCreatesAndRefusesWhatIsNoRegularFile)
{
   ScratchDir dir;
   DefaultLoggerScope log(LOGGER_DEBUG);
   std::string missing = dir.Join("missing.log");
   // With plain fopen, "a", "w" and "a+" would create the missing file; "r+" would not.
   for (const char *mode : {"a", "w", "r+", "a+"}) {
      FileUtils::RtFile file(missing);
      EXPECT_FALSE(file.Open(mode)) << mode;
      EXPECT_FALSE(file.Print("lost")) << mode;
      EXPECT_FALSE(file.Flush()) << mode;
      // Null is passed with no stream open, so this shows nothing about null on an open file.
      EXPECT_FALSE(file.GetPosition(nullptr)) << mode;
   }
   EXPECT_EQ(access(missing.c_str(), F_OK), -1);
   std::vector<std::string> lines = log->Lines();
   // Four modes give four lines: each failed Open logs once, and the Print, Flush and GetPosition
   // calls after it log nothing. The assertion also guards lines[0] below.
   ASSERT_EQ(lines.size(), 4u);
   EXPECT_EQ(lines[0], DebugLine(kOpenFunction, missing + " file does not exist.\n"));

   // The capture keeps accumulating, so the lines so far are counted here and cut off before the
   // next comparison.
   size_t before = log->Lines().size();
   FileUtils::RtFile folder(dir.Path());
   // A directory is refused with the same "does not exist" message as a missing file.
   EXPECT_FALSE(folder.Open("a"));
   FileUtils::RtFile unnamed;
   EXPECT_FALSE(unnamed.Open("r"));
   std::string link = dir.Join("link");
   ASSERT_EQ(symlink(missing.c_str(), link.c_str()), 0);
   FileUtils::RtFile dangling(link);
   EXPECT_FALSE(dangling.Open("a")); // a link to nothing creates nothing either
   EXPECT_EQ(access(missing.c_str(), F_OK), -1);
   lines = log->Lines();
   lines.erase(lines.begin(), lines.begin() + before);
   EXPECT_EQ(lines, (std::vector<std::string>{
                       DebugLine(kOpenFunction, dir.Path() + " file does not exist.\n"),
                       DebugLine(kOpenFunction, "The abolute path of the file is not set.\n"),
                       DebugLine(kOpenFunction, link + " file does not exist.\n"),
                    }));

   // The file utilities' length limit: 254 bytes of path open, 255 do not.
   for (size_t length : {254, 255}) {
      // The name fills what the directory and one slash leave: for a 20-byte directory, 254 - 20 -
      // 1 = 233 letters. Both files exist, so only the path length can decide the result.
      std::string path = dir.WriteFile(std::string(length - dir.Path().size() - 1, 'f'), "");
      ASSERT_EQ(path.size(), length);
      FileUtils::RtFile file(path);
      EXPECT_EQ(file.Open("r"), length == 254) << length;
   }
}

TEST(RtFile, WritesAppendAtTheEndAndReportThePosition)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("app.log", "abc");
   {
      FileUtils::RtFile file(path);
      ASSERT_TRUE(file.Open("a"));
      int64_t position = -1;
      EXPECT_TRUE(file.GetPosition(&position));
      EXPECT_EQ(position, 3); // the size limit of the log writer relies on this
      // Print takes its text literally, not as a format: "%s" and "%d" reach the file as written.
      // These are 9 bytes, so the position goes from 3 to 12.
      EXPECT_TRUE(file.Print("de %s %d\n"));
      EXPECT_TRUE(file.Flush());
      EXPECT_EQ(dir.ReadFile("app.log"), "abcde %s %d\n");
      EXPECT_TRUE(file.GetPosition(&position));
      EXPECT_EQ(position, 12);
      // Left unflushed on purpose, so that its presence after the block proves that destruction
      // writes out the buffer.
      EXPECT_TRUE(file.Print("unflushed"));
   }
   EXPECT_EQ(dir.ReadFile("app.log"), "abcde %s %d\nunflushed"); // the destructor closes
}

TEST(RtFile, TheWrittenPositionCountsPrintsFromTheStreamsPosition)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("count.log", "abc");
   FileUtils::RtFile file(path);
   int64_t position = -1;
   // Without an open stream there is no position to count from, so the call fails.
   EXPECT_FALSE(file.GetWrittenPosition(&position));
   ASSERT_TRUE(file.Open("a"));
   EXPECT_TRUE(file.GetWrittenPosition(&position));
   EXPECT_EQ(position, 3);
   // Six bytes on top of the initial 3 make 9.
   EXPECT_TRUE(file.Print("de %s\n"));
   EXPECT_TRUE(file.GetWrittenPosition(&position));
   EXPECT_EQ(position, 9) << "unflushed bytes count, as they do for the stream";
   ASSERT_TRUE(file.Flush());
   EXPECT_TRUE(file.GetPosition(&position));
   EXPECT_EQ(position, 9);
   // Cut from outside: only the stream knows; asking it sets the count afresh.
   ASSERT_EQ(truncate(path.c_str(), 0), 0);
   EXPECT_TRUE(file.Print("xy"));
   EXPECT_TRUE(file.GetWrittenPosition(&position));
   // The count goes on from 9 by the 2 bytes of "xy", although the file was emptied in between.
   EXPECT_EQ(position, 11);
   EXPECT_TRUE(file.GetPosition(&position));
   // Append mode writes at the current end, now 0, so the stream reports 0 + 2; the counted
   // position then takes over this value.
   EXPECT_EQ(position, 2);
   EXPECT_TRUE(file.GetWrittenPosition(&position));
   EXPECT_EQ(position, 2);
   // Opened again, it asks the stream again.
   ASSERT_TRUE(file.Open("a"));
   EXPECT_TRUE(file.GetWrittenPosition(&position));
   EXPECT_EQ(position, 2);
}

TEST(RtFile, OpenAgainClosesTheFirstStreamAndStreamsAreCloseOnExec)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("twice.log", "");
   FileUtils::RtFile file(path);
   ASSERT_TRUE(file.Open("a"));
   // Comparing with a one-element vector checks two things: exactly one descriptor is open on the
   // file, and it is close-on-exec.
   EXPECT_EQ(DescriptorsOn(path), std::vector<bool>{true});
   ASSERT_TRUE(file.Open("r"));
   EXPECT_EQ(DescriptorsOn(path), std::vector<bool>{true});
   EXPECT_TRUE(file.Close());
   EXPECT_TRUE(DescriptorsOn(path).empty());
   // Closing with no stream open counts as success, unlike printing or asking the position.
   EXPECT_TRUE(file.Close());
   EXPECT_FALSE(file.Print("closed"));
   EXPECT_FALSE(file.GetPosition(nullptr));
}

TEST(RtFile, PathAccessorsExistsAndDelete)
{
   ScratchDir dir;
   DefaultLoggerScope log(LOGGER_DEBUG);
   FileUtils::RtFile file;
   // A recognisable value shows that the failing GetAbsPath leaves its output argument alone.
   std::string out = "untouched";
   EXPECT_FALSE(file.GetAbsPath(out));
   EXPECT_FALSE(file.SetAbsPath(""));
   EXPECT_EQ(out, "untouched");
   EXPECT_FALSE(file.Exists());
   EXPECT_FALSE(file.Delete());
   // The joined string is empty only if all four parts are.
   EXPECT_EQ(file.GetDirName() + file.GetFileName() + file.GetFileTitle() + file.GetFileExtension(), "");
   // Exactly two lines: Exists, Delete and the name getters stay silent when no path is set.
   EXPECT_EQ(log->Lines(), (std::vector<std::string>{
                              DebugLine("Bool FileUtils::RtFile::GetAbsPath(std::string&)",
                                        "The abolute path is not set.\n"),
                              DebugLine("Bool FileUtils::RtFile::SetAbsPath(const std::string&)",
                                        "The abolute path of the file is not set.\n"),
                           }));

   std::string path = dir.WriteFile("name.tar.gz", "x");
   EXPECT_TRUE(file.SetAbsPath(path));
   EXPECT_TRUE(file.GetAbsPath(out));
   EXPECT_EQ(out, path);
   EXPECT_EQ(file.GetDirName(), dir.Path());
   EXPECT_EQ(file.GetFileName(), "name.tar.gz");
   // The split is at the last dot, and the dot belongs to neither part.
   EXPECT_EQ(file.GetFileTitle(), "name.tar");
   EXPECT_EQ(file.GetFileExtension(), "gz");

   // An open stream stays open across a new path.
   ASSERT_TRUE(file.Open("a"));
   EXPECT_TRUE(file.SetAbsPath(dir.Join("other")));
   EXPECT_TRUE(file.Print("y"));
   EXPECT_TRUE(file.Flush());
   EXPECT_EQ(dir.ReadFile("name.tar.gz"), "xy");

   // The path is now "other", which was not created: the print above went to the stream opened
   // under the old name.
   EXPECT_FALSE(file.Exists());
   EXPECT_TRUE(file.Delete()); // already gone counts as deleted
   EXPECT_TRUE(file.SetAbsPath(path));
   EXPECT_TRUE(file.Exists());
   EXPECT_TRUE(file.Delete());
   EXPECT_FALSE(file.Exists());

   // Deleting a link removes the link, not its target.
   std::string target = dir.WriteFile("target", "kept");
   std::string link = dir.Join("link");
   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
   FileUtils::RtFile linked(link);
   EXPECT_TRUE(linked.Delete());
   EXPECT_EQ(dir.ReadFile("target"), "kept");
}

} // namespace
