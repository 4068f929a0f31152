/*
 * Two processes whose file writers share a folder and a base name, as every
 * extensionBridge instance of a user does: neither scan may delete the other's
 * live file, while a file that no process holds is deleted.
 */
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "object/fileUtils.h"
#include "object/fileWriter.h"
#include "object/logger.h"
#include "object/objectLog.h"
#include "support/scratchDir.h"

namespace {

/* Starts a file writer of base "log" in folder whose clock runs 30 days ahead, so every file looks old. */
RCPtr<FileWriter>
StartWriter(const std::string &folder)
{
   RCPtr<Logger> logger = LoggerManager::GetLogger("log", "app", true);
   RCPtr<FileWriter> writer(dynamic_cast<FileWriter *>(logger->AddWriter(LOG_WRITER_FILE).Get()));
   writer->SetProperty("folderPath", folder);
   writer->SetClock([] { return static_cast<int64_t>(time(nullptr)) + 30 * 86400; });
   if (!logger->Start()) {
      return RCPtr<FileWriter>();
   }
   LogPrintf("void Test::Run()", LOGGER_ERROR, "live in process %d", static_cast<int>(getpid()));
   writer->Flush();
   return writer;
}

void
Scan(FileWriter &writer)
{
   for (bool more = writer.ScanStep(true); more; more = writer.ScanStep(false)) {
   }
}

bool
WaitByte(int fd)
{
   char byte;
   return read(fd, &byte, 1) == 1;
}

void
SendByte(int fd)
{
   char byte = 1;
   (void)!write(fd, &byte, 1);
}

} // namespace

TEST(FileWriterProcesses, NeitherWriterDeletesTheOthersLiveFile)
{
   ScratchDir dir;
   std::string dead = dir.WriteFile("meridia-log-0-1__2020-01-01-00-00.log", "nobody writes here\n");
   int toParent[2];
   int toChild[2];
   ASSERT_EQ(pipe(toParent), 0);
   ASSERT_EQ(pipe(toChild), 0);
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      // Status 0: both files were there after this process's scan; 2: the parent's was gone.
      RCPtr<FileWriter> writer = StartWriter(dir.Path());
      if (!writer) {
         _exit(1);
      }
      std::string mine = writer->GetCurrentPath();
      (void)!write(toParent[1], mine.c_str(), mine.size());
      SendByte(toParent[1]);
      std::string parentFile;
      char c;
      while (read(toChild[0], &c, 1) == 1 && c != '\n') {
         parentFile += c;
      }
      Scan(*writer);
      int status = FileUtils::FileExists(parentFile) && FileUtils::FileExists(mine) ? 0 : 2;
      SendByte(toParent[1]);
      WaitByte(toChild[0]);
      _exit(status);
   }
   std::string childFile;
   char c;
   while (read(toParent[0], &c, 1) == 1 && c != 1) {
      childFile += c;
   }
   ASSERT_FALSE(childFile.empty());
   RCPtr<FileWriter> writer = StartWriter(dir.Path());
   ASSERT_TRUE(writer);
   std::string mine = writer->GetCurrentPath();
   Scan(*writer);
   EXPECT_TRUE(FileUtils::FileExists(childFile)) << "the parent deleted the child's live file";
   EXPECT_FALSE(FileUtils::FileExists(dead)) << "a file no process holds was kept";

   std::string line = mine + "\n";
   (void)!write(toChild[1], line.c_str(), line.size());
   WaitByte(toParent[0]);
   EXPECT_TRUE(FileUtils::FileExists(mine));
   SendByte(toChild[1]);
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0) << "the child deleted the parent's live file (2) or did not start (1)";
   LoggerManager::Shutdown();
}
