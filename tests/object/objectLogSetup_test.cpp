/*
 * The object log set up exactly as the two programs do at start-up, each in
 * a process of its own: mediaHub's "toviLibs" logger with its named file
 * writer and trailer, and extensionBridge's "log" logger with a plain file
 * writer, both in the per-user temporary folder.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "object/fileWriter.h"
#include "object/logger.h"
#include "object/objectLog.h"
#include "support/runInChild.h"
#include "recordingWriter.h"
#include "support/scratchDir.h"

namespace {

// Holds the log mutex during the whole set-up. It is recursive, so calls that take it again on
// this thread do not block. If the logger or writer cannot be made, nothing is started and no
// error is returned; CheckLog then finds no log file.
void
SetUpLikeMediaHub()
{
   RtMutexLock guard(GetLogMutex());
   RCPtr<Logger> logger = LoggerManager::GetLogger("toviLibs", "mediaHub", true);
   if (logger) {
      RCPtr<LogWriter> writer = logger->AddWriter(LOG_WRITER_FILE);
      if (writer) {
         // Name and trailer are set before Start, because Start opens the writer.
         writer->SetProperty("filename", "toviLibs-mediaHub");
         writer->SetTrailer("*** LOG FILE COMPLETE ***");
         logger->Start();
      }
   }
}

void
SetUpLikeExtensionBridge()
{
   RCPtr<Logger> logger = LoggerManager::GetLogger("log", "vodi5riz_oda", true);
   if (!logger || !logger->AddWriter(LOG_WRITER_FILE) || !logger->Start()) {
      // Ends the child at once with status 1, which RunProgram reports as a failure.
      _exit(1);
   }
   LogPrintf("static bool InitLogging()", LOGGER_INFO, "The logger was successfully started.\n");
}

/* Runs a set-up in a child whose temporary folder is the scratch folder; the child's pid. */
std::string
RunProgram(const ScratchDir &dir, const std::function<void()> &setUp)
{
   ChildResult result = RunInChild([&] {
      // Set inside the child, so the test process keeps its own environment, and before setUp,
      // because the log folder depends on both variables.
      setenv("TMPDIR", dir.Path().c_str(), 1);
      setenv("USER", "qvtest", 1);
      setUp();
      LogPrintf("void Main()", LOGGER_INFO, "working\n");
      // Writes the trailer and closes the file, so the log is complete when the parent reads it.
      LoggerManager::Shutdown();
      // The pid is the only text sent to standard output. It becomes the return value, and
      // CheckLog looks for it in the file name.
      printf("%d", static_cast<int>(getpid()));
   });
   EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
   return result.out;
}

// Returns void because the ASSERT macros leave the function early with a plain return. An empty
// startedLine skips that check.
void
CheckLog(const ScratchDir &dir, const std::string &base, const std::string &pid, const std::string &startedLine)
{
   std::string folder = dir.Join("quorvane-qvtest");
   std::set<std::string> files = DirectoryEntries(folder);
   // Exactly one file is required before begin() is dereferenced.
   ASSERT_EQ(files.size(), 1u);
   const std::string &name = *files.begin();
   EXPECT_TRUE(Matches(name, "^meridia-" + base + "-0-" + pid + "__[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}\\.log$"))
      << name;
   struct stat info;
   ASSERT_EQ(stat((folder + "/" + name).c_str(), &info), 0);
   // The mask drops the file type bits. 0640 lets the owner read and write, the group read, and
   // others do nothing.
   EXPECT_EQ(info.st_mode & 0777, 0640u) << "inside the checked per-user folder";
   std::string text = dir.ReadFile("quorvane-qvtest/" + name);
   size_t build = text.find(" A Logger::LogStartupInfo(): version=");
   size_t os = text.find(" A OS Version: ");
   size_t zone = text.find(" A Time Zone: ");
   size_t level = text.find(" A Log Level: INFO (read from ");
   ASSERT_NE(build, std::string::npos) << text;
   EXPECT_LT(build, os);
   EXPECT_LT(os, zone);
   EXPECT_LT(zone, level);
   if (!startedLine.empty()) {
      EXPECT_NE(text.find(startedLine), std::string::npos) << text;
   }
   EXPECT_NE(text.find(" I Main(): working\n"), std::string::npos);
   // First and last position are equal if the text occurs once, but also if it is absent; the
   // trailer check below rules that out.
   EXPECT_EQ(text.find("LOG FILE COMPLETE"), text.rfind("LOG FILE COMPLETE")) << "written more than once";
   std::string trailer = " A Shutdown: *** LOG FILE COMPLETE ***\n";
   // Without this, the subtraction in the next line would wrap around for a text shorter than the
   // trailer.
   ASSERT_GE(text.size(), trailer.size());
   EXPECT_EQ(text.substr(text.size() - trailer.size()), trailer) << "the trailer is not the last line";
}

} // namespace

TEST(ObjectLogSetup, MediaHubWritesItsNamedFileWithStartUpLinesAndTrailer)
{
   ScratchDir dir;
   std::string pid = RunProgram(dir, SetUpLikeMediaHub);
   // This set-up logs no line of its own, so there is none to look for.
   CheckLog(dir, "toviLibs-mediaHub", pid, "");
}

TEST(ObjectLogSetup, ExtensionBridgeWritesTheLogBaseFile)
{
   ScratchDir dir;
   std::string pid = RunProgram(dir, SetUpLikeExtensionBridge);
   CheckLog(dir, "log", pid, " I InitLogging(): The logger was successfully started.\n");
}
