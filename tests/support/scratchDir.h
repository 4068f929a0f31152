/*
 * A private folder for one test, made under $TMPDIR (or /tmp) as
 * "qvtest-XXXXXX" and removed with everything in it when the object goes.
 */
#ifndef QV_TESTS_SUPPORT_SCRATCHDIR_H
#define QV_TESTS_SUPPORT_SCRATCHDIR_H

#include <set>
#include <string>

class ScratchDir {
public:
   ScratchDir();
   ~ScratchDir();
   ScratchDir(const ScratchDir &) = delete;
   ScratchDir &operator=(const ScratchDir &) = delete;

   const std::string &Path() const { return path_; }
   /* Path() + "/" + relative. */
   std::string Join(const std::string &relative) const;
   /* Writes a file (folders above it must exist); returns its path. */
   std::string WriteFile(const std::string &relative, const std::string &content) const;
   std::string ReadFile(const std::string &relative) const;

private:
   std::string path_;
};

/* The whole content of a file, as far as it can be read; empty when it cannot be opened. */
std::string ReadWholeFile(const std::string &path);

/* Removes a path and everything below it; links are removed, not followed. */
void RemoveTree(const std::string &path);

/* The names in a folder, without "." and ".."; empty when it cannot be read. */
std::set<std::string> DirectoryEntries(const std::string &dir);

/* The path of the first file below dir (links not followed) whose name holds part; empty when there is none. */
std::string FindFileBelow(const std::string &dir, const std::string &part);

#endif
