/*
 * FileUtils::RtFile: a counted standard I/O stream on one path.
 *
 * It opens only a file that already exists as a regular file, whatever the
 * mode: an object never creates a file. The stream is opened close-on-exec,
 * so programs the process starts do not inherit it. Failures answer false,
 * with a DEBUG line in the object log where noted; nothing throws.
 *
 * One thread uses an object at a time, or its holder locks: the stream is
 * written and flushed without its own lock.
 */
#ifndef QV_OBJECT_RTFILE_H
#define QV_OBJECT_RTFILE_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "object/rcObject.h"

namespace FileUtils {

class RtFile : public RCObject {
public:
   RtFile();
   explicit RtFile(const std::string &path);
   /* Closes an open stream. */
   ~RtFile() override;

   RtFile(const RtFile &) = delete;
   RtFile &operator=(const RtFile &) = delete;

   /*
    * Opens the path with fopen in the given mode, closing an open stream
    * first. False (and a DEBUG line) for an empty path, or for a path that is
    * not an existing regular file or is too long for the file utilities; false
    * when fopen fails. The flag is not used.
    */
   bool Open(const char *mode, bool unused = false);
   /* Closes an open stream; always true. */
   bool Close();
   /* Writes the text; true whenever a stream is open (the write is not checked). */
   bool Print(const char *text);
   /* False without a stream or when fflush fails. */
   bool Flush();

   /* Replaces the path (an open stream stays open); false, with a DEBUG line, for an empty one. */
   bool SetAbsPath(const std::string &path);
   /* Copies the path; false, with a DEBUG line, when it is empty. */
   bool GetAbsPath(std::string &path) const;
   /* The stream position into position (may be null); false without a path or a stream, or when ftell fails. */
   bool GetPosition(int64_t *position);
   /*
    * The stream position as this object's own writes leave it, without asking
    * the stream: the last position GetPosition found (it asks once after an
    * open) plus the bytes printed since. Equal to GetPosition while nobody
    * else writes to or truncates the file; false as GetPosition is.
    */
   bool GetWrittenPosition(int64_t *position);
   /* The open stream's descriptor (for locks on the file), or -1 without a stream. */
   int GetDescriptor() const;

   /* Whether the path exists (any type); false for an empty path. */
   bool Exists() const;
   /* Removes the path (a link, never its target); a path already gone counts as removed. False for an empty path. */
   bool Delete();

   /* Parts of the path as the file utilities split it; empty texts for an empty path. */
   std::string GetDirName() const;
   std::string GetFileName() const;
   std::string GetFileTitle() const;
   std::string GetFileExtension() const;

private:
   std::string path;
   FILE *stream;
   /* The last position the stream answered (-1: not asked since the open), and the bytes printed since. */
   int64_t knownPosition;
   int64_t printedSince;
};

} // namespace FileUtils

#endif
