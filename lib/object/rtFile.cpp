/*
 * Wraps one stdio stream and keeps a count beside it, so that the write position can be told
 * without a call to ftell. Open and Close forget that count, GetPosition refreshes it from the
 * stream, Print adds to it and GetWrittenPosition reads it. The existence, deletion and name
 * methods work on the path alone, which SetAbsPath can change while a stream opened on the former
 * path is still in use.
 */
#include "object/rtFile.h"

#include <string.h>

#include "object/fileUtils.h"
#include "object/objectLog.h"

namespace FileUtils {

namespace {

const char kOpenFunction[] = "Bool FileUtils::RtFile::Open(const char*, bool)";

} // namespace

RtFile::RtFile() : stream(nullptr), knownPosition(-1), printedSince(0) {}

RtFile::RtFile(const std::string &path) : path(path), stream(nullptr), knownPosition(-1), printedSince(0) {}

RtFile::~RtFile()
{
   Close();
}

bool
RtFile::Open(const char *mode, bool)
{
   if (path.empty()) {
      if (IsLogLevelEnabled(LOGGER_DEBUG)) {
         LogPrintf(kOpenFunction, LOGGER_DEBUG, "The abolute path of the file is not set.\n");
      }
      return false;
   }
   if (!IsRegularFile(path)) {
      if (IsLogLevelEnabled(LOGGER_DEBUG)) {
         LogPrintf(kOpenFunction, LOGGER_DEBUG, "%s file does not exist.\n", path.c_str());
      }
      return false;
   }
   // The old stream goes only after both path checks pass: a refused path leaves it open, while a
   // failing fopen leaves no stream at all.
   Close();
   // Mode "r+" becomes "r+e"; the e sets close-on-exec in the open itself, leaving no moment in
   // which another thread could start a program that inherits the descriptor.
   std::string closeOnExec = std::string(mode) + "e";
   stream = fopen(path.c_str(), closeOnExec.c_str());
   return stream != nullptr;
}

bool
RtFile::Close()
{
   if (stream != nullptr) {
      fclose(stream);
      stream = nullptr;
   }
   knownPosition = -1;
   printedSince = 0;
   return true;
}

bool
RtFile::Print(const char *text)
{
   if (stream == nullptr) {
      return false;
   }
   // As "%s" prints it, without parsing a format; one thread at a time uses the object, so the stream's own
   // lock is not taken.
   printedSince += static_cast<int64_t>(fwrite_unlocked(text, 1, strlen(text), stream));
   return true;
}

bool
RtFile::Flush()
{
   return stream != nullptr && fflush_unlocked(stream) == 0;
}

bool
RtFile::SetAbsPath(const std::string &newPath)
{
   if (newPath.empty()) {
      if (IsLogLevelEnabled(LOGGER_DEBUG)) {
         LogPrintf("Bool FileUtils::RtFile::SetAbsPath(const std::string&)", LOGGER_DEBUG,
                   "The abolute path of the file is not set.\n");
      }
      return false;
   }
   path = newPath;
   return true;
}

bool
RtFile::GetAbsPath(std::string &out) const
{
   if (path.empty()) {
      if (IsLogLevelEnabled(LOGGER_DEBUG)) {
         LogPrintf("Bool FileUtils::RtFile::GetAbsPath(std::string&)", LOGGER_DEBUG,
                   "The abolute path is not set.\n");
      }
      return false;
   }
   out = path;
   return true;
}

bool
RtFile::GetPosition(int64_t *position)
{
   if (path.empty() || stream == nullptr) {
      return false;
   }
   long at = ftell(stream);
   if (at < 0) {
      return false;
   }
   knownPosition = at;
   printedSince = 0;
   if (position != nullptr) {
      *position = at;
   }
   return true;
}

bool
RtFile::GetWrittenPosition(int64_t *position)
{
   if (path.empty() || stream == nullptr) {
      return false;
   }
   if (knownPosition < 0) {
      return GetPosition(position);
   }
   // Position 100 at the last question and 20 bytes printed since give 120. Bytes still in the
   // stream's buffer count as well, as they do for ftell.
   if (position != nullptr) {
      *position = knownPosition + printedSince;
   }
   return true;
}

bool
RtFile::Exists() const
{
   return !path.empty() && FileExists(path);
}

bool
RtFile::Delete()
{
   return !path.empty() && DeleteFile(path, nullptr);
}

std::string
RtFile::GetDirName() const
{
   // Qualified, because the unqualified name would find this method and not the path function of
   // the same name.
   return path.empty() ? std::string() : FileUtils::GetDirName(path);
}

std::string
RtFile::GetFileName() const
{
   return path.empty() ? std::string() : FileUtils::GetFileName(path);
}

std::string
RtFile::GetFileTitle() const
{
   return path.empty() ? std::string() : FileUtils::GetFileTitle(path);
}

std::string
RtFile::GetFileExtension() const
{
   return path.empty() ? std::string() : FileUtils::GetFileExtension(path);
}

int
RtFile::GetDescriptor() const
{
   return stream != nullptr ? fileno(stream) : -1;
}

} // namespace FileUtils
