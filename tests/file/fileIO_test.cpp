/*
 * Exercises the file layer against a real Linux file system: opening, locking, transferring,
 * positioning, closing and atomic replacement, plus the message texts for its result codes. Each
 * test builds its files in a scratch folder, drives a descriptor record through the calls, and
 * compares results, errno and what is left on disk. Cases that change user ids, mount file
 * systems, raise signals or end the process run in a child, which prints its findings as numbers
 * for the parent to compare as one string. Records must be initialised before their first use, and
 * a failed open or a close is expected to bring them back to that initial state.
 */
#include "file/fileIO.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "misc/idLinux.h"
#include "user/dictionary.h"
#include "fileTestSupport.h"
#include "support/panicCapture.h"
#include "support/privilegedTest.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/logCapture.h"

namespace {

const FileIOAccess kRead = FILEIO_OPEN_ACCESS_READ;
const FileIOAccess kWrite = FILEIO_OPEN_ACCESS_WRITE;
const FileIOAccess kReadWrite = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

/* Runs body in a child with an in-memory log output; answers the child's stdout followed by every log text. */
std::string
OutputAndLogOf(const std::function<void()> &body, const ChildOptions &options = ChildOptions())
{
   // The body prints its own results first and the captured log goes out last, so an expected
   // string reads as results followed by log lines in the order they were written.
   ChildResult r = RunInChild(
      [&body] {
         LogCapture log(LogCapture::kAllLevels);
         body();
         // The log passes through "%s" because its text holds file names and messages that could
         // contain percent signs.
         printf("%s", log.Text().c_str());
      },
      options);
   // A non-fatal check, since gtest's fatal assertions need a function returning void. The output
   // is still returned, so the caller's comparison shows how far the child got.
   EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
   return r.out;
}

/* The "flags:" field of /proc/self/fdinfo/<fd>. */
int
PosixFlagsOf(int fd)
{
   // The kernel's fdinfo entry includes O_CLOEXEC among the flags, which fcntl(F_GETFL) does not
   // report, so one read covers both file status and descriptor flags.
   std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
   std::string key;
   // Reads word by word, stepping over names and values alike, until the word "flags:" turns up;
   // the next word is its value.
   while (in >> key) {
      if (key == "flags:") {
         std::string value;
         in >> value;
         // The kernel prints this field in octal, hence base 8.
         return (int)strtol(value.c_str(), nullptr, 8);
      }
   }
   // Reached when the descriptor is not open or the field is absent. With all bits set, -1 gives 3
   // under O_ACCMODE, which equals none of the access modes the tests expect.
   return -1;
}

// Tells whether a record holds nothing: no descriptor, flags, name or lock. Tests use it after
// failed opens and after closes to show that no part of an earlier use stays behind.
bool
IsInitial(const FileIODescriptor &file)
{
   return file.fd == -1 && file.flags == 0 && file.fileName == nullptr && file.lockToken == nullptr;
}

// Follows symbolic links, as stat does, and answers 0 when the path cannot be examined.
ino_t
InodeOf(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// One table serves both forms of the text: the identified form is compared whole, and the plain
// form is derived from it.
TEST(FileIOTexts, EveryCodeHasItsTextWithAndWithoutIdentifier)
{
   struct Case {
      FileIOResult code;
      const char *text;
   } cases[] = {
      {FILEIO_SUCCESS, "@&!*@*@(msg.fileio.success)Success"},
      {FILEIO_CANCELLED, "@&!*@*@(msg.fileio.cancel)The operation was cancelled by the user"},
      {FILEIO_ERROR, "@&!*@*@(msg.fileio.generic)Error"},
      {FILEIO_OPEN_ERROR_EXIST, "@&!*@*@(msg.fileio.exists)The file already exists"},
      {FILEIO_LOCK_FAILED, "@&!*@*@(msg.fileio.lock)Failed to lock the file"},
      {FILEIO_READ_ERROR_EOF, "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file"},
      {FILEIO_FILE_NOT_FOUND, "@&!*@*@(msg.fileio.notfound)Could not find the file"},
      {FILEIO_NO_PERMISSION, "@&!*@*@(msg.fileio.noPerm)Insufficient permission to access the file"},
      {FILEIO_FILE_NAME_TOO_LONG, "@&!*@*@(msg.fileio.namelong)The file name is too long"},
      {FILEIO_WRITE_ERROR_FBIG, "@&!*@*@(msg.fileio.fBig)The file is too large"},
      {FILEIO_WRITE_ERROR_NOSPC, "@&!*@*@(msg.fileio.noSpc)There is no space left on the device"},
      {FILEIO_WRITE_ERROR_DQUOT, "@&!*@*@(msg.fileio.dQuot)There is no space left on the device"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(FileIO_MsgError(c.code), c.text) << c.code;
      // The plain text is whatever follows the identifier's closing parenthesis, so
      // "@&!*@*@(msg.fileio.eof)Tried to read..." must become "Tried to read...". This works
      // because no identifier in the table contains a parenthesis itself.
      EXPECT_STREQ(FileIO_ErrorTextPlain(c.code), strchr(c.text, ')') + 1) << c.code;
   }
   // Pins the numeric value of the last listed code. Other tests compare codes printed as numbers,
   // so inserting a code in the middle of the enumeration would shift their expectations.
   EXPECT_EQ((int)FILEIO_WRITE_ERROR_DQUOT, 11);
}

TEST(FileIOTexts, UnknownCodeIsLoggedAndReservedCodeEndsTheProcess)
{
   // An out-of-range number still yields a usable text, and the complaint goes to the log, which
   // the helper appends after the bar.
   std::string out = OutputAndLogOf([] { printf("%s|", FileIO_ErrorTextPlain((FileIOResult)99)); });
   EXPECT_EQ(out, "Unknown error|FileIO_MsgError: bad code 99\n");

   std::string panic = PanicCapture_TextOf([] { FileIO_MsgError(FILEIO_ERROR_LAST); });
   // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
   // colon is left open.
   EXPECT_EQ(panic.rfind("NOT_IMPLEMENTED lib/file/fileIO:", 0), 0u) << panic;
}

// Each action is tried on a file holding "old" and on an absent name. The content afterwards
// separates the actions that empty the file from those that keep it, which the result code alone
// would not show.
TEST(FileIOOpen, EveryActionAgainstExistingAndMissingFiles)
{
   struct Case {
      FileIOOpenAction action;
      FileIOResult onExisting;
      const char *contentAfter;   // of the existing file
      FileIOResult onMissing;
   } cases[] = {
      {FILEIO_OPEN, FILEIO_SUCCESS, "old", FILEIO_FILE_NOT_FOUND},
      {FILEIO_OPEN_EMPTY, FILEIO_SUCCESS, "", FILEIO_FILE_NOT_FOUND},
      {FILEIO_OPEN_CREATE, FILEIO_SUCCESS, "old", FILEIO_SUCCESS},
      {FILEIO_OPEN_CREATE_SAFE, FILEIO_OPEN_ERROR_EXIST, "old", FILEIO_SUCCESS},
      {FILEIO_OPEN_CREATE_EMPTY, FILEIO_SUCCESS, "", FILEIO_SUCCESS},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.action);
      ScratchDir dir;
      std::string existing = dir.WriteFile("existing", "old");
      std::string missing = dir.Join("missing");

      FileIODescriptor file;
      FileIO_InitRecord(&file);
      EXPECT_EQ(FileIO_OpenMode(&file, existing.c_str(), kReadWrite, c.action, 0600), c.onExisting);
      if (c.onExisting == FILEIO_SUCCESS) {
         EXPECT_TRUE(FileIO_IsOpen(&file));
         EXPECT_STREQ(FileIO_Name(&file), existing.c_str());
         EXPECT_EQ(FileIO_AccessFlags(&file), kReadWrite);
         EXPECT_EQ(FileIO_CloseRecord(&file), FILEIO_SUCCESS);
      } else {
         // The open must leave errno as the system call set it, because callers read it next to
         // the result code.
         EXPECT_EQ(errno, EEXIST);
      }
      // Holds on both paths: after a successful open and close, and after a refused open. The same
      // record is therefore reused below without another initialisation.
      EXPECT_TRUE(IsInitial(file));
      EXPECT_EQ(dir.ReadFile("existing"), c.contentAfter);

      EXPECT_EQ(FileIO_OpenMode(&file, missing.c_str(), kReadWrite, c.action, 0640), c.onMissing);
      if (c.onMissing == FILEIO_SUCCESS) {
         FileIO_CloseRecord(&file);
         struct stat st;
         ASSERT_EQ(stat(missing.c_str(), &st), 0);
         // The mode asked for was 0640, and a umask of 0022 removes only write permission for
         // group and others, which 0640 does not grant. The result is 0640, with 07777 stripping
         // the file type bits first.
         EXPECT_EQ(st.st_mode & 07777, 0640u & ~0022u);
      } else {
         EXPECT_EQ(errno, ENOENT);
      }
      EXPECT_TRUE(IsInitial(file));
   }
}

// Reads the flags back from the kernel instead of from the record, so the translation into open
// flags is checked where it takes effect.
TEST(FileIOOpen, AccessBitsBecomeTheOpenFlags)
{
   struct Case {
      FileIOAccess access;
      int accessMode;   // O_ACCMODE part
      int present;      // flags that must be set
      int absent;       // flags that must not be set
   } cases[] = {
      {kRead, O_RDONLY, 0, O_SYNC | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_DIRECT},
      {kWrite, O_WRONLY, 0, 0},
      {kReadWrite, O_RDWR, 0, 0},
      {0, O_RDONLY, 0, 0},
      {kWrite | FILEIO_OPEN_SYNC, O_WRONLY, O_SYNC, 0},
      {kWrite | FILEIO_OPEN_APPEND, O_WRONLY, O_APPEND, 0},
      {kRead | FILEIO_OPEN_NONBLOCK, O_RDONLY, O_NONBLOCK, 0},
      {kRead | FILEIO_OPEN_CLOSE_ON_EXEC, O_RDONLY, O_CLOEXEC, 0},
      {kRead | FILEIO_OPEN_UNBUFFERED, O_RDONLY, O_DIRECT, 0},
      {kRead | FILEIO_OPEN_ACCESS_NOFOLLOW, O_RDONLY, 0, O_CLOEXEC},
   };
   ScratchDir dir;
   std::string path = dir.WriteFile("f", "x");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.access);
      FileIODescriptor file;
      FileIO_InitRecord(&file);
      ASSERT_EQ(FileIO_OpenMode(&file, path.c_str(), c.access, FILEIO_OPEN, 0600), FILEIO_SUCCESS);
      int flags = PosixFlagsOf(file.fd);
      // The access mode is a small number and not a set of independent bits, with O_RDONLY being
      // 0, so it is masked out and compared for equality. The row with access 0 shows that asking
      // for neither reading nor writing opens read-only.
      EXPECT_EQ(flags & O_ACCMODE, c.accessMode);
      // Compares against the whole mask because O_SYNC consists of more than one bit on Linux;
      // testing for non-zero would also accept O_DSYNC alone.
      EXPECT_EQ(flags & c.present, c.present);
      EXPECT_EQ(flags & c.absent, 0);
      FileIO_CloseRecord(&file);
   }
}

// The file already exists and the action is open-or-create, so success means the exclusive request
// had no effect. Either bit alone is ignored, and the two together turn the existing file into an
// error.
TEST(FileIOOpen, ExclusiveNeedsBothBits)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("f", "x");
   struct Case {
      FileIOAccess bits;
      FileIOResult result;
   } cases[] = {
      {FILEIO_OPEN_EXCLUSIVE_READ, FILEIO_SUCCESS},
      {FILEIO_OPEN_EXCLUSIVE_WRITE, FILEIO_SUCCESS},
      {FILEIO_OPEN_EXCLUSIVE, FILEIO_OPEN_ERROR_EXIST},
   };
   for (const Case &c : cases) {
      FileIODescriptor file;
      FileIO_InitRecord(&file);
      EXPECT_EQ(FileIO_OpenMode(&file, path.c_str(), kReadWrite | c.bits, FILEIO_OPEN_CREATE, 0600), c.result)
         << c.bits;
      // Closing a record that is not open is itself an error, so the refused case must skip the
      // close.
      if (FileIO_IsOpen(&file)) {
         FileIO_CloseRecord(&file);
      }
   }
}

TEST(FileIOOpen, FinalSymbolicLinkIsRefusedOnlyWhenAsked)
{
   ScratchDir dir;
   std::string target = dir.WriteFile("target", "through the link");
   std::string link = dir.Join("link");
   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

   // The refused open comes first, and its record then serves the second open, which follows the
   // link. Printing both in one child also shows that just the refusal writes a log line.
   std::string out = OutputAndLogOf([&] {
      FileIODescriptor file;
      FileIO_InitRecord(&file);
      FileIOResult r = FileIO_OpenMode(&file, link.c_str(), kRead | FILEIO_OPEN_ACCESS_NOFOLLOW, FILEIO_OPEN, 0);
      printf("%d %d %d|", r, errno == ELOOP, IsInitial(file));
      r = FileIO_OpenMode(&file, link.c_str(), kRead, FILEIO_OPEN, 0);
      char buf[32] = {};
      size_t n = 0;
      // Asks for 31 bytes of a 16-byte file, so the read stops at the end and its result is
      // ignored. The zeroed buffer, with one byte held back, keeps the text terminated.
      FileIO_ReadSome(&file, buf, sizeof buf - 1, &n);
      printf("%d %s|", r, buf);
      FileIO_CloseRecord(&file);
   });
   EXPECT_EQ(out, "2 1 1|0 through the link|FILE:open error on " + link + ": Too many levels of symbolic links\n");

   // A link planted where a new file is to be created exclusively is not followed either.
   std::string dangling = dir.Join("dangling");
   // The link points at a name that does not exist. An open that followed it while creating would
   // bring "planted" into being.
   ASSERT_EQ(symlink(dir.Join("planted").c_str(), dangling.c_str()), 0);
   FileIODescriptor file;
   FileIO_InitRecord(&file);
   EXPECT_EQ(FileIO_OpenMode(&file, dangling.c_str(), kWrite, FILEIO_OPEN_CREATE_SAFE, 0600),
             FILEIO_OPEN_ERROR_EXIST);
   // Exclusive creation treats the link itself as an existing entry, so the link's target must
   // still be absent.
   EXPECT_NE(access(dir.Join("planted").c_str(), F_OK), 0);
}

// The name goes away right after the open while the descriptor keeps the data reachable, as Unix
// does for an unlinked file that is still open.
TEST(FileIOOpen, DeleteAtOnceLeavesNoEntryButTheFileWorksUntilClosed)
{
   ScratchDir dir;
   std::string path = dir.Join("gone");
   FileIODescriptor file;
   FileIO_InitRecord(&file);
   ASSERT_EQ(FileIO_OpenMode(&file, path.c_str(), kReadWrite | FILEIO_OPEN_DELETE_ASAP, FILEIO_OPEN_CREATE_SAFE,
                             0600),
             FILEIO_SUCCESS);
   EXPECT_NE(access(path.c_str(), F_OK), 0);
   EXPECT_EQ(FileIO_WriteAll(&file, "hello", 5, nullptr), FILEIO_SUCCESS);
   // The write left the offset at 5, so without going back to the start the read would find
   // nothing.
   EXPECT_EQ(FileIO_SeekTo(&file, 0, FILEIO_SEEK_BEGIN), 0);
   char buf[5];
   // Asks for exactly the 5 bytes written. One more would give the end-of-file result instead of
   // success.
   EXPECT_EQ(FileIO_ReadSome(&file, buf, 5, nullptr), FILEIO_SUCCESS);
   EXPECT_EQ(std::string(buf, 5), "hello");
   EXPECT_EQ(FileIO_CloseRecord(&file), FILEIO_SUCCESS);
}

// Goes through the lock bits in three parts: requests that take no lock, two advisory writers
// competing for the same file, and the lock step called by itself with contradictory or absent
// bits.
TEST(FileIOOpen, LockRequests)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("f", "x");
   // Mandatory requests without the advisory bit open without any lock, their bit rewritten.
   struct Case {
      FileIOAccess bits;
      FileIOAccess stored;
   } mandatory[] = {
      {FILEIO_OPEN_LOCK_MANDATORY, FILEIO_OPEN_LOCK_MANDATORY},
      {FILEIO_OPEN_LOCK_MANDATORY_OLD, FILEIO_OPEN_LOCK_MANDATORY},
   };
   for (const Case &c : mandatory) {
      FileIODescriptor file;
      FileIO_InitRecord(&file);
      ASSERT_EQ(FileIO_OpenMode(&file, path.c_str(), kRead | c.bits, FILEIO_OPEN, 0), FILEIO_SUCCESS);
      // The stored flags carry the current mandatory bit whichever of the two was requested, so
      // code reading them back needs to know just one.
      EXPECT_EQ(FileIO_AccessFlags(&file), kRead | c.stored);
      EXPECT_EQ(file.lockToken, nullptr);
      FileIO_CloseRecord(&file);
      // The on-disk form of a lock is a "f.lck" entry beside the file; its absence confirms that
      // no lock was taken.
      EXPECT_EQ(access(dir.Join("f.lck").c_str(), F_OK), -1);
   }

   // An advisory writer holds the on-disk lock until it closes; a second writer (either bit) gives up after
   // the open's wait with EAGAIN, mapped to the plain error.
   FileIODescriptor holder;
   FileIO_InitRecord(&holder);
   ASSERT_EQ(FileIO_OpenMode(&holder, path.c_str(), kReadWrite | FILEIO_OPEN_LOCK_ADVISORY, FILEIO_OPEN, 0),
             FILEIO_SUCCESS);
   EXPECT_NE(holder.lockToken, nullptr);
   EXPECT_EQ(access((path + ".lck").c_str(), F_OK), 0);
   // The parent's holder stays open during the whole call, so the contender in the child cannot
   // obtain the lock and has to run through its full wait.
   std::string out = OutputAndLogOf([&] {
      FileIODescriptor file;
      FileIO_InitRecord(&file);
      auto start = std::chrono::steady_clock::now();
      FileIOResult r = FileIO_OpenMode(&file, path.c_str(), kWrite | FILEIO_OPEN_LOCK_OLD, FILEIO_OPEN, 0);
      // Saved at once, before the clock and printf calls get a chance to change it.
      int error = errno;
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // The lower bound shows that the open really kept trying for some 3.4 seconds, and the upper
      // bound that it gives up instead of waiting for the holder.
      printf("%d %d %d %d|", r, error == EAGAIN, IsInitial(file), waited.count() >= 3400 && waited.count() < 10000);
   });
   // The first eight characters are the four answers and the bar. The log is searched separately
   // because other lines may surround the expected one.
   EXPECT_EQ(out.substr(0, 8), "2 1 1 1|");
   EXPECT_NE(out.find("FILE: FileIO_Lock on '" + path + "' failed: Resource temporarily unavailable\n"),
             std::string::npos)
      << out;
   EXPECT_EQ(FileIO_CloseRecord(&holder), FILEIO_SUCCESS);
   // Closing the holder must take the lock entry away with it; a leftover entry would remain
   // beside the file after its owner is gone.
   EXPECT_EQ(access((path + ".lck").c_str(), F_OK), -1);

   // Both advisory and mandatory: the lock step refuses.
   FileIODescriptor file;
   FileIO_InitRecord(&file);
   EXPECT_EQ(FileIO_Lock(&file, FILEIO_OPEN_LOCK_OLD | FILEIO_OPEN_LOCK_MANDATORY), FILEIO_LOCK_FAILED);
   EXPECT_EQ(FileIO_Lock(&file, FILEIO_OPEN_LOCK_ADVISORY | FILEIO_OPEN_LOCK_MANDATORY), FILEIO_LOCK_FAILED);
   // With no lock bits there is nothing to acquire, and releasing without a token is likewise a
   // success. Callers can therefore pair the two calls without checking whether a lock was
   // requested.
   EXPECT_EQ(FileIO_Lock(&file, kRead), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_Unlock(&file), FILEIO_SUCCESS);
}

// Permission errors cannot be provoked as root, so the opens run as an unprivileged user. That
// switch needs root to begin with, hence the skip.
TEST(FileIOOpen, ErrorsMapToResults)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   std::string secret = dir.WriteFile("secret", "root only");
   ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
   // Others may enter the folder but not create in it, so the first case is refused by the file's
   // own mode and the second by the folder's.
   ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
   // 300 characters exceed the 255 that Linux file systems commonly allow for one name.
   std::string longName = dir.Join(std::string(300, 'n'));
   // Uses a regular file as if it were a folder, which gives ENOTDIR, an error without a result
   // code of its own.
   std::string notDir = dir.Join("secret/below");
   std::string newFile = dir.Join("new");
   std::string none = dir.Join("none");

   ChildOptions nobody;
   nobody.dropToNobody = true;
   std::string out = OutputAndLogOf(
      [&] {
         struct Case {
            const char *path;
            FileIOAccess access;
            FileIOOpenAction action;
         } cases[] = {
            {secret.c_str(), kRead, FILEIO_OPEN},                 // 7 EACCES
            {newFile.c_str(), kWrite, FILEIO_OPEN_CREATE}, // 7 EACCES on the folder
            {longName.c_str(), kRead, FILEIO_OPEN},               // 8
            {none.c_str(), kRead, FILEIO_OPEN},                   // 6
            {notDir.c_str(), kRead, FILEIO_OPEN},                 // 2 ENOTDIR, logged
         };
         for (const Case &c : cases) {
            FileIODescriptor file;
            FileIO_InitRecord(&file);
            printf("%d ", FileIO_OpenMode(&file, c.path, c.access, c.action, 0600));
         }
         FileIODescriptor file;
         FileIO_InitRecord(&file);
         // A null path is reported as the generic error with EFAULT instead of crashing the
         // caller.
         FileIOResult r = FileIO_OpenMode(&file, nullptr, kRead, FILEIO_OPEN, 0);
         printf("%d %d|", r, errno == EFAULT);
      },
      nobody);
   // Five table results, then the null path's result and errno check. Just ENOTDIR appears in the
   // log: the failures with a specific code are left to the caller, and the null path is not
   // logged either.
   EXPECT_EQ(out, "7 7 8 6 2 2 1|FILE:open error on " + notDir + ": Not a directory\n");
}

// Runs in a child because user ids belong to the whole process, and the change would otherwise
// carry over into later tests.
TEST(FileIOOpen, PrivilegedBitOpensAsRootAndDropsBack)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   std::string secret = dir.WriteFile("secret", "root only");
   ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
   ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);

   ChildResult r = RunInChild([&] {
      // Effective and real 65534, root kept as the saved user so it can be regained.
      if (Id_SysSetresuid(65534, 65534, 0) != 0) {
         printf("setresuid failed");
         return;
      }
      FileIODescriptor file;
      FileIO_InitRecord(&file);
      // The same file is opened twice, first as the plain user and then with the privileged bit,
      // so the differing results can come only from that bit. The effective user printed
      // afterwards must be 65534 again.
      FileIOResult plain = FileIO_OpenMode(&file, secret.c_str(), kRead, FILEIO_OPEN, 0);
      FileIOResult privileged = FileIO_OpenMode(&file, secret.c_str(), kRead | FILEIO_OPEN_PRIVILEGED, FILEIO_OPEN, 0);
      printf("%d %d %u|", plain, privileged, (unsigned)geteuid());
      FileIO_CloseRecord(&file);
      // The failing open's errno survives the way back.
      FileIOResult missing =
         FileIO_OpenMode(&file, dir.Join("none").c_str(), kRead | FILEIO_OPEN_PRIVILEGED, FILEIO_OPEN, 0);
      printf("%d %d %u|", missing, errno == ENOENT, (unsigned)geteuid());
      // The lower-level call takes POSIX flags and answers a bare descriptor; it too must return
      // to the unprivileged user before it comes back.
      int fd = FileIO_PrivilegedOpen(secret.c_str(), O_RDONLY);
      printf("%d %u|", fd >= 0, (unsigned)geteuid());
      fd = FileIO_PrivilegedOpen(nullptr, O_RDONLY);
      printf("%d %d", fd, errno == EFAULT);
   });
   // In order: 7 refused without privilege, 0 opened with it and back at 65534; 6 for a missing
   // file with ENOENT kept; 1 for a usable descriptor; -1 with EFAULT for a null path.
   EXPECT_EQ(r.out, "7 0 65534|6 1 65534|1 65534|-1 1") << r.err;
}

TEST(FileIOOpen, RetryExistsFallsBackToOpenOrCreate)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("f", "kept");
   FileIODescriptor file;
   FileIO_InitRecord(&file);
   // Exclusive creation meets an existing file, which a plain open reports as an error. The
   // retrying form then opens what is there, and the unchanged "kept" shows that the fallback does
   // not empty it.
   EXPECT_EQ(FileIO_OpenRetryExists(&file, path.c_str(), kReadWrite, FILEIO_OPEN_CREATE_SAFE, 0600), FILEIO_SUCCESS);
   FileIO_CloseRecord(&file);
   EXPECT_EQ(dir.ReadFile("f"), "kept");
   // With the exclusive bits every attempt meets the file.
   EXPECT_EQ(FileIO_OpenRetryExists(&file, path.c_str(), kReadWrite | FILEIO_OPEN_EXCLUSIVE, FILEIO_OPEN_CREATE_SAFE,
                                    0600),
             FILEIO_OPEN_ERROR_EXIST);
   EXPECT_TRUE(IsInitial(file));
}

TEST(FileIOTransfer, ReadsToTheEndAndReportsPartialCounts)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("f", "0123456789");
   FileIODescriptor file;
   FileIO_InitRecord(&file);
   ASSERT_EQ(FileIO_OpenDefault(&file, path.c_str(), kRead, FILEIO_OPEN), FILEIO_SUCCESS);

   char buf[16];
   // Starts at a value no read here can produce, so the following check proves that the count was
   // written.
   size_t n = 99;
   EXPECT_EQ(FileIO_ReadSome(&file, buf, 4, &n), FILEIO_SUCCESS);
   EXPECT_EQ(n, 4u);
   // The offset is 4, so 6 of the 10 requested bytes remain. A short read is reported as end of
   // file, yet the bytes are delivered and counted, so callers must look at the count before
   // discarding the data.
   EXPECT_EQ(FileIO_ReadSome(&file, buf, 10, &n), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(n, 6u);
   EXPECT_EQ(std::string(buf, 6), "456789");
   EXPECT_EQ(FileIO_ReadSome(&file, buf, 10, &n), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(n, 0u);
   // Still at the end of the file, but a request for nothing is complete at once and therefore a
   // success, not an end of file.
   EXPECT_EQ(FileIO_ReadSome(&file, buf, 0, &n), FILEIO_SUCCESS);
   EXPECT_EQ(n, 0u);
   // The count is optional; null is accepted when the caller cares for the result alone.
   EXPECT_EQ(FileIO_ReadSome(&file, buf, 10, nullptr), FILEIO_READ_ERROR_EOF);

   // Writing to a read-only descriptor fails with the count of nothing written.
   EXPECT_EQ(FileIO_WriteAll(&file, "x", 1, &n), FILEIO_ERROR);
   EXPECT_EQ(errno, EBADF);
   EXPECT_EQ(n, 0u);
   FileIO_CloseRecord(&file);
}

// Does nothing on purpose. SIGALRM would end the process by default, and a handler lets it
// interrupt blocked system calls instead.
static void
OnAlarm(int)
{
}

// Both ends of a pipe transfer a large block while a timer keeps interrupting them. Partial
// transfers and EINTR must be absorbed inside the read and write calls, so that the caller sees
// one complete transfer.
TEST(FileIOTransfer, InterruptedTransfersThroughAPipeStayWhole)
{
   ChildResult r = RunInChild([] {
      struct sigaction sa = {};
      sa.sa_handler = OnAlarm;   // no SA_RESTART: blocked reads and writes see EINTR
      sigaction(SIGALRM, &sa, nullptr);
      int fds[2];
      if (pipe(fds) != 0) {
         return;
      }
      // 16 MiB is far more than a pipe holds, so both sides block many times and give the signals
      // something to interrupt.
      const size_t size = 16 << 20;
      std::vector<unsigned char> data(size), back(size);
      for (size_t i = 0; i < size; i++) {
         // The product alone repeats every 256 bytes, so the shifted term adds 1 for each further
         // 8192 bytes: byte 0 is 0 and byte 8192 is 1. A block that was lost or delivered twice
         // then shows up as a difference.
         data[i] = (unsigned char)(i * 131 + (i >> 13));
      }
      FileIODescriptor writer = FileIO_FromPosixFd(fds[1], O_WRONLY);
      FileIODescriptor reader = FileIO_FromPosixFd(fds[0], O_RDONLY);
      // Writing needs its own thread, since a single thread would block once the pipe is full with
      // nobody reading.
      std::thread producer([&] {
         size_t n = 0;
         FileIOResult w = FileIO_WriteAll(&writer, data.data(), size, &n);
         if (w != FILEIO_SUCCESS || n != size) {
            printf("write %d %zu|", w, n);
         }
         FileIO_CloseRecord(&writer);
      });
      // Fires every 200 microseconds. The signal is aimed at the process, so it may interrupt
      // either thread.
      struct itimerval every = {{0, 200}, {0, 200}};
      setitimer(ITIMER_REAL, &every, nullptr);
      size_t n = 0;
      FileIOResult rd = FileIO_ReadSome(&reader, back.data(), size, &n);
      // A zeroed interval stops the timer, so no further alarms arrive during the join and the
      // comparison.
      struct itimerval off = {};
      setitimer(ITIMER_REAL, &off, nullptr);
      producer.join();
      // Printed after the join, so a failed write has already put its own text in front and the
      // comparison with "0 1" fails visibly.
      printf("%d %d", rd, n == size && data == back);
   });
   EXPECT_EQ(r.out, "0 1") << r.err;
}

// The record is not open and the buffer holds a single byte, so the size must be rejected before
// either is used. Otherwise the outcome would be an ordinary EBADF failure instead of a process
// end.
TEST(FileIOTransfer, TransfersAboveTheLimitEndTheProcess)
{
   for (bool write : {false, true}) {
      std::string text = PanicCapture_TextOf([write] {
         FileIODescriptor file;
         FileIO_InitRecord(&file);
         char byte = 0;
         if (write) {
            // The cast comes before the addition, so the sum is formed in size_t and cannot
            // overflow a narrower type.
            FileIO_WriteAll(&file, &byte, (size_t)FILEIO_MAX_TRANSFER + 1, nullptr);
         } else {
            FileIO_ReadSome(&file, &byte, (size_t)FILEIO_MAX_TRANSFER + 1, nullptr);
         }
      });
      EXPECT_EQ(text.rfind("VERIFY lib/file/fileIOPosix:", 0), 0u) << text;
   }
}

// Mounts are made in a private mount namespace, so neither the small file system nor the read-only
// one is visible to the rest of the machine.
TEST(FileIOTransfer, FullAndReadOnlyFileSystems)
{
   ScratchDir dir;
   std::string full = dir.Join("full");
   std::string ro = dir.Join("ro");
   ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
   ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
   // Must be written before the folder is remounted read-only, and from the parent, where it is an
   // ordinary folder.
   dir.WriteFile("ro/existing", "old");

   ChildResult child = RunInPrivateMounts([&] {
      // Making a bind mount read-only takes two steps, because Linux ignores MS_RDONLY on the call
      // that creates the bind; the remount then applies it.
      if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0 ||
          mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
         printf("mount: %s", strerror(errno));
         return;
      }
      FileIODescriptor file;
      FileIO_InitRecord(&file);
      std::vector<char> data(1 << 20, 'x');
      FileIOResult r = FileIO_OpenDefault(&file, (full + "/big").c_str(), kWrite, FILEIO_OPEN_CREATE);
      size_t n = 0;
      // One MiB goes into a file system of 64 KiB. The write is expected to store 65536 bytes,
      // then fail with ENOSPC, and to report that partial count.
      FileIOResult w = FileIO_WriteAll(&file, data.data(), data.size(), &n);
      printf("%d %d %d %d|", r, w, errno == ENOSPC, n == 64 * 1024);
      FileIO_CloseRecord(&file);

      r = FileIO_OpenDefault(&file, (ro + "/new").c_str(), kWrite, FILEIO_OPEN_CREATE);
      printf("%d %d ", r, errno == EROFS);
      r = FileIO_OpenDefault(&file, (ro + "/existing").c_str(), kReadWrite, FILEIO_OPEN);
      printf("%d %d ", r, errno == EROFS);
      r = FileIO_OpenDefault(&file, (ro + "/existing").c_str(), kRead, FILEIO_OPEN);
      printf("%d", r);
      FileIO_CloseRecord(&file);
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(child);
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   // First group: opened, result 10 for no space, ENOSPC, and the full 64 KiB counted. Second
   // group: creating and opening for writing both give the generic 2 with EROFS, while opening
   // read-only still succeeds.
   EXPECT_EQ(child.out, "0 10 1 1|2 1 2 1 0");
}

TEST(FileIOPosition, SeekSizeLengthAndAllocation)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("f", "0123456789");
   FileIODescriptor file;
   FileIO_InitRecord(&file);
   ASSERT_EQ(FileIO_OpenDefault(&file, path.c_str(), kReadWrite, FILEIO_OPEN), FILEIO_SUCCESS);

   EXPECT_EQ(FileIO_SeekTo(&file, 3, FILEIO_SEEK_BEGIN), 3);
   EXPECT_EQ(FileIO_SeekTo(&file, 2, FILEIO_SEEK_CURRENT), 5);
   EXPECT_EQ(FileIO_SeekTo(&file, -1, FILEIO_SEEK_END), 9);
   // A position before the start is refused and must not move the offset, which was 9 after the
   // previous seek.
   EXPECT_EQ(FileIO_SeekTo(&file, -20, FILEIO_SEEK_BEGIN), -1);
   // A position far past the 10-byte end is still valid, because Unix allows seeking there. Asking
   // must not move the offset, as the query two lines below confirms with 9.
   EXPECT_TRUE(FileIO_CanSeekTo(&file, 1LL << 40));
   EXPECT_FALSE(FileIO_CanSeekTo(&file, -1));
   EXPECT_EQ(FileIO_SeekTo(&file, 0, FILEIO_SEEK_CURRENT), 9);

   EXPECT_EQ(FileIO_SizeOf(&file), 10);
   // Shrinks the file below the current offset of 9; the size is taken from the file and not from
   // the position.
   EXPECT_TRUE(FileIO_SetLength(&file, 4));
   EXPECT_EQ(FileIO_SizeOf(&file), 4);
   EXPECT_EQ(FileIO_SyncToDisk(&file), FILEIO_SUCCESS);
   EXPECT_GT(FileIO_ModTimeSeconds(&file), 1600000000);

   // Size is the length of the content, while allocation is the disk space reserved for it. The
   // checks below grow the second and expect the first to stay at 4.
   uint64_t size = 0, allocated = 0;
   EXPECT_EQ(FileIO_SizeAndAllocation(&file, &size, &allocated), FILEIO_SUCCESS);
   EXPECT_EQ(size, 4u);
   EXPECT_TRUE(FileIO_Preallocate(&file, allocated));   // already there
   // Requests 1 MiB beyond what is allocated already. The file system may round up to whole
   // blocks, so the later check asks for at least that much.
   EXPECT_TRUE(FileIO_Preallocate(&file, allocated + (1 << 20)));
   uint64_t grown = 0;
   EXPECT_EQ(File_SizeAndAllocation(path.c_str(), &size, &grown), FILEIO_SUCCESS);
   EXPECT_EQ(size, 4u);
   EXPECT_GE(grown, allocated + (1 << 20));
   EXPECT_FALSE(FileIO_Preallocate(&file, 0));
   EXPECT_EQ(errno, EINVAL);
   // Both output pointers may be null, and the missing file gets its specific code instead of the
   // generic one.
   EXPECT_EQ(File_SizeAndAllocation(dir.Join("none").c_str(), nullptr, nullptr), FILEIO_FILE_NOT_FOUND);
   FileIO_CloseRecord(&file);

   // A closed record: every query fails.
   EXPECT_EQ(FileIO_SizeOf(&file), -1);
   EXPECT_EQ(FileIO_ModTimeSeconds(&file), -1);
   EXPECT_EQ(FileIO_SyncToDisk(&file), FILEIO_ERROR);
   EXPECT_FALSE(FileIO_CanSeekTo(&file, 0));
}

TEST(FileIOPosition, PreallocationSupport)
{
   // Only the ext file systems count; the scratch folder may lie on another (a tmpfs /tmp, btrfs).
   ScratchDir dir;
   struct statfs fs;
   ASSERT_EQ(statfs(dir.Path().c_str(), &fs), 0);
   // The magic number shared by the ext2, ext3 and ext4 file systems. The expected answer is
   // worked out from the actual scratch folder, so the test passes on any file system.
   const bool onExt = fs.f_type == 0xEF53;
   if (!onExt) {
      printf("%s is on no ext file system (magic %#lx): it must count as without preallocation\n",
             dir.Path().c_str(), (unsigned long)fs.f_type);
   }
   // With false as the second argument the answer is yes even without a path, so the file system
   // plays no part in it. With true, a null path has nothing to examine and counts as unsupported.
   EXPECT_TRUE(FileIO_SupportsPreallocation(nullptr, false));
   EXPECT_EQ(FileIO_SupportsPreallocation(dir.Path().c_str(), true), onExt);
   EXPECT_FALSE(FileIO_SupportsPreallocation("/proc/self", true));
   EXPECT_FALSE(FileIO_SupportsPreallocation(nullptr, true));
}

TEST(FileIOMisc, CheckAccessUsesTheRealUser)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   std::string path = dir.WriteFile("f", "x");
   // Root owns the file and others have no permissions, so for the unprivileged child existence is
   // the single check that can succeed.
   ASSERT_EQ(chmod(path.c_str(), 0640), 0);
   ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
   ChildOptions nobody;
   nobody.dropToNobody = true;
   ChildResult r = RunInChild(
      [&] {
         const int bits[] = {FILEIO_ACCESS_EXISTS, FILEIO_ACCESS_READ, FILEIO_ACCESS_WRITE, FILEIO_ACCESS_EXEC};
         for (int b : bits) {
            printf("%d", FileIO_CheckAccess(path.c_str(), b));
         }
         printf(" %d", FileIO_CheckAccess(dir.Join("none").c_str(), FILEIO_ACCESS_EXISTS));
         FileIOResult none = FileIO_CheckAccess(nullptr, FILEIO_ACCESS_EXISTS);
         printf(" %d%d", none, errno == EFAULT);
      },
      nobody);
   // Existence gives 0, and reading, writing and executing each give 2. Unlike the open calls,
   // this one answers the generic error for refusals and missing files alike; the last pair is
   // that error together with EFAULT.
   EXPECT_EQ(r.out, "0222 2 21") << r.err;
}

TEST(FileIOMisc, DescriptorsFromElsewhereAndStreams)
{
   struct Case {
      int posix;
      FileIOAccess access;
   } cases[] = {
      {O_RDONLY, kRead},
      {O_WRONLY, kWrite},
      {O_RDWR, kReadWrite},
      {O_WRONLY | O_SYNC, kWrite | FILEIO_OPEN_SYNC},
      {O_WRONLY | O_DSYNC, kWrite | FILEIO_OPEN_SYNC},
      {O_RDWR | O_APPEND | O_CLOEXEC, kReadWrite | FILEIO_OPEN_APPEND | FILEIO_OPEN_CLOSE_ON_EXEC},
   };
   for (const Case &c : cases) {
      // The number 7 is merely stored. Nothing here reads or closes it, so no such descriptor has
      // to be open.
      FileIODescriptor file = FileIO_FromPosixFd(7, c.posix);
      EXPECT_EQ(file.fd, 7);
      // O_DSYNC alone is enough to count as synchronous, although it asks for less than the full
      // O_SYNC.
      EXPECT_EQ(file.flags, c.access) << c.posix;
      EXPECT_EQ(file.fileName, nullptr);
   }

   ScratchDir dir;
   std::string path = dir.WriteFile("f", "line one\n");
   FileIODescriptor file;
   FileIO_InitRecord(&file);
   ASSERT_EQ(FileIO_OpenDefault(&file, path.c_str(), kReadWrite, FILEIO_OPEN), FILEIO_SUCCESS);
   FILE *stream = FileIO_OpenStream(&file);
   ASSERT_NE(stream, nullptr);
   // The stream works on a duplicate descriptor, so closing it leaves the record open and usable.
   // Were the two the same, fclose would close the record's descriptor behind its back.
   EXPECT_NE(fileno(stream), file.fd);
   char line[32] = {};
   ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
   EXPECT_STREQ(line, "line one\n");
   fputs("two\n", stream);
   // Flushes the buffered "two" to the file, so it has to come before the size is checked.
   fclose(stream);
   EXPECT_TRUE(FileIO_IsOpen(&file));
   // 9 bytes of "line one" with its newline plus 4 of "two" with its newline make 13.
   EXPECT_EQ(FileIO_SizeOf(&file), 13);
   FileIO_CloseRecord(&file);
   EXPECT_EQ(dir.ReadFile("f"), "line one\ntwo\n");

   ASSERT_EQ(FileIO_OpenDefault(&file, path.c_str(), kWrite, FILEIO_OPEN), FILEIO_SUCCESS);
   stream = FileIO_OpenStream(&file);
   ASSERT_NE(stream, nullptr);
   EXPECT_EQ(fgetc(stream), EOF);   // "w": not readable, and the file is not truncated
   fclose(stream);
   EXPECT_EQ(FileIO_SizeOf(&file), 13);
   FileIO_CloseRecord(&file);

   FileIODescriptor closed;
   FileIO_InitRecord(&closed);
   EXPECT_EQ(FileIO_OpenStream(&closed), nullptr);
}

TEST(FileIOMisc, CloseFailuresAndCloseAndRemove)
{
   ScratchDir dir;
   FileIODescriptor file;
   FileIO_InitRecord(&file);
   // Closing a record that is not open is reported as an error with EBADF, yet the record is still
   // left in its initial state and can be opened next.
   EXPECT_EQ(FileIO_CloseRecord(&file), FILEIO_ERROR);
   EXPECT_EQ(errno, EBADF);
   EXPECT_TRUE(IsInitial(file));

   std::string path = dir.WriteFile("f", "x");
   ASSERT_EQ(FileIO_OpenDefault(&file, path.c_str(), kRead, FILEIO_OPEN), FILEIO_SUCCESS);
   // Removal goes by the name kept in the record, so the caller need not supply the path again.
   EXPECT_EQ(FileIO_CloseAndRemove(&file), FILEIO_SUCCESS);
   EXPECT_NE(access(path.c_str(), F_OK), 0);
   EXPECT_TRUE(IsInitial(file));

   // Removed by someone else meanwhile: still a success.
   path = dir.WriteFile("g", "x");
   ASSERT_EQ(FileIO_OpenDefault(&file, path.c_str(), kRead, FILEIO_OPEN), FILEIO_SUCCESS);
   unlink(path.c_str());
   // The goal is that the name is gone, so finding it already absent counts as reached.
   EXPECT_EQ(FileIO_CloseAndRemove(&file), FILEIO_SUCCESS);
}

// The path is extended as text without being resolved: doubled slashes and ".." stay as they were.
// The temporary thus lands in the same folder as the given name, which a rename needs in order to
// stay within one file system.
TEST(FileIOAtomic, TempPathIsAFreshNameBesideTheNameAsGiven)
{
   for (const char *given : {"rel", "/a//sub/../name", "/a/b.c"}) {
      std::string first = TakeText(FileIO_AtomicTempPath(given));
      std::string second = TakeText(FileIO_AtomicTempPath(given));
      SCOPED_TRACE(first);
      // A dot, eight hexadecimal digits and a tilde add 10 characters, so "rel" becomes a name of
      // 13.
      ASSERT_EQ(first.size(), strlen(given) + 10);
      EXPECT_EQ(first.compare(0, strlen(given) + 1, std::string(given) + "."), 0);
      // The search starts after the dot and must find its first non-hexadecimal character at the
      // very last position, which proves that the eight in between are all digits.
      EXPECT_EQ(first.find_first_not_of("0123456789abcdef", strlen(given) + 1), first.size() - 1);
      EXPECT_EQ(first.back(), '~');
      // Two calls for the same name must differ, so concurrent savers do not pick the same
      // temporary.
      EXPECT_NE(first, second);
   }
   EXPECT_EQ(FileIO_AtomicTempPath(nullptr), nullptr);
}

// Walks through a complete replacement: open the current file, create a temporary with the same
// mode and owner, write to it, then move it over the original name.
TEST(FileIOAtomic, ReplacesTheFileKeepingModeAndOwner)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
   std::string path = dir.WriteFile("settings", "old content");
   ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
   ASSERT_EQ(chmod(path.c_str(), 0640), 0);
   ino_t oldInode = InodeOf(path);
   // A leftover under the plain "~" name must neither block the update nor be overwritten by it.
   std::string stale = dir.WriteFile("settings~", "left from a crash");

   FileIODescriptor current, temporary;
   FileIO_InitRecord(&current);
   FileIO_InitRecord(&temporary);
   ASSERT_EQ(FileIO_OpenDefault(&current, path.c_str(), kReadWrite, FILEIO_OPEN), FILEIO_SUCCESS);
   // Kept because the update puts another descriptor into the record, after which the old number
   // could not be found there.
   int oldFd = current.fd;
   ASSERT_EQ(FileIO_AtomicTempFile(&current, &temporary), FILEIO_SUCCESS);
   struct stat st;
   ASSERT_EQ(fstat(temporary.fd, &st), 0);
   // Mode and ownership are already in place before any content is written, so the new data is not
   // exposed under looser permissions in between.
   EXPECT_EQ(st.st_mode & 07777, 0640u);
   EXPECT_EQ(st.st_uid, 65534u);
   EXPECT_EQ(st.st_gid, 65534u);
   EXPECT_EQ(st.st_size, 0);
   std::string tempName = FileIO_Name(&temporary);
   EXPECT_EQ(tempName.compare(0, path.size() + 1, path + "."), 0) << tempName;
   ASSERT_EQ(FileIO_WriteAll(&temporary, "new content", 11, nullptr), FILEIO_SUCCESS);
   int newFd = temporary.fd;

   ASSERT_TRUE(FileIO_AtomicUpdate(&temporary, &current));
   EXPECT_EQ(errno, 0);
   EXPECT_EQ(dir.ReadFile("settings"), "new content");
   // A new inode shows that the name was moved to another file and the old one was not rewritten
   // in place. Someone reading at that moment sees either the old content or the new, not a
   // mixture.
   EXPECT_NE(InodeOf(path), oldInode);
   EXPECT_EQ(dir.ReadFile("settings~"), "left from a crash");   // another file, left alone
   EXPECT_FALSE(Exists(tempName));
   // The temporary's descriptor moves into the current record, which keeps its own name. The
   // caller goes on with the same record, now referring to the new file.
   EXPECT_EQ(current.fd, newFd);
   EXPECT_STREQ(FileIO_Name(&current), path.c_str());
   ASSERT_EQ(fstat(current.fd, &st), 0);
   EXPECT_EQ(st.st_ino, InodeOf(path));
   // Emptied by the update, since its descriptor now belongs to the other record; closing both
   // would close the same descriptor twice.
   EXPECT_TRUE(IsInitial(temporary));
   EXPECT_EQ(fcntl(oldFd, F_GETFD), -1);   // the old file's descriptor is closed
   FileIO_CloseRecord(&current);
}

// Creating the temporary is refused when the name is a symbolic link or leads to a file other than
// the open one. Going on would replace something the caller did not open.
TEST(FileIOAtomic, ANameThatIsALinkOrNoLongerTheOpenFileIsRefused)
{
   ScratchDir dir;
   std::string victim = dir.WriteFile("victim", "precious");
   dir.WriteFile("victim~", "backup");
   std::string name = dir.Join("settings");
   Symlink(victim, name);
   std::string swapped = dir.WriteFile("swapped", "opened");
   std::string other = dir.WriteFile("other", "swapped in");

   struct Case {
      const char *name;
      std::function<void()> afterOpen;
      int error;
   } cases[] = {
      {name.c_str(), [] {}, ELOOP},
      {swapped.c_str(), [&] { rename(other.c_str(), swapped.c_str()); }, ESTALE},
   };
   std::string out = OutputAndLogOf([&] {
      for (const Case &c : cases) {
         FileIODescriptor current, temporary;
         FileIO_InitRecord(&current);
         FileIO_InitRecord(&temporary);
         // Opening succeeds even for the link, because a default open follows it; the refusal has
         // to come from the later step.
         FileIO_OpenDefault(&current, c.name, kReadWrite, FILEIO_OPEN);
         c.afterOpen();
         FileIOResult result = FileIO_AtomicTempFile(&current, &temporary);
         printf("%d %d %d|", result, errno == c.error, IsInitial(temporary));
         FileIO_CloseRecord(&current);
      }
   });
   EXPECT_EQ(out, "2 1 1|2 1 1|FileIO_AtomicTempFile: '" + name + "' is a symbolic link.\nFileIO_AtomicTempFile: '" +
                     swapped + "' has changed.\n");
   // "other" is missing from the list because the rename consumed it. No temporary name appears
   // either, so a refusal leaves nothing behind.
   EXPECT_EQ(DirectoryEntries(dir.Path()), (std::set<std::string>{"settings", "swapped", "victim", "victim~"}));
   EXPECT_EQ(dir.ReadFile("victim"), "precious");
   EXPECT_EQ(dir.ReadFile("victim~"), "backup");
}

TEST(FileIOAtomic, ADictionarySavedToALinkAnotherUserPlantedLeavesItsTargetAlone)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   std::string shared = dir.Join("shared");
   Mkdir(shared);
   // World-writable with the sticky bit, like /tmp: other users can add entries but cannot remove
   // or rename those of others.
   ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
   std::string victim = dir.WriteFile("victim", "precious");
   dir.WriteFile("victim~", "backup");
   std::string name = shared + "/prefs";
   ChildResult planter = RunInChild([&] { _exit(symlink(victim.c_str(), name.c_str()) == 0 ? 0 : 1); },
                                    ChildOptions{true, 60});
   ASSERT_TRUE(planter.exited && planter.exitStatus == 0) << planter.err;

   ChildResult saver = RunInChild([&] {
      Dictionary *dict = Dictionary_New();
      Dictionary_SetStringFmt(dict, "ours", "%s", "key");
      bool saved = Dictionary_WriteFile(dict, name.c_str());
      Dictionary_Delete(dict);
      // The status is inverted: 0 means that the save was refused, which is the outcome wanted
      // here.
      _exit(saved ? 1 : 0);
   });
   EXPECT_TRUE(saver.exited && saver.exitStatus == 0) << "the save was not refused";

   // The link itself must survive too. A save that renamed its result over the name would have
   // turned it into a regular file.
   EXPECT_TRUE(IsLink(name));
   EXPECT_EQ(DirectoryEntries(shared), std::set<std::string>{"prefs"});
   EXPECT_EQ(dir.ReadFile("victim"), "precious");
   EXPECT_EQ(dir.ReadFile("victim~"), "backup");
}

// Two failures at different stages: the rename is refused by the target, and the sync is refused
// by the descriptor. In both, the file on disk and the temporary must remain as they were.
TEST(FileIOAtomic, FailedRenameOrSyncLeavesEverythingAsItWas)
{
   ScratchDir dir;
   std::string target = dir.Join("target");
   ASSERT_EQ(mkdir(target.c_str(), 0755), 0);   // a file cannot be renamed over a folder
   std::string tempPath = dir.WriteFile("temp", "new");

   std::string out = OutputAndLogOf([&] {
      FileIODescriptor current, temporary;
      FileIO_InitRecord(&current);
      FileIO_InitRecord(&temporary);
      // A folder can be opened for reading, which gives a valid current record whose name no
      // regular file can be renamed over.
      FileIO_OpenDefault(&current, target.c_str(), kRead, FILEIO_OPEN);
      FileIO_OpenDefault(&temporary, tempPath.c_str(), kReadWrite, FILEIO_OPEN);
      int currentFd = current.fd, tempFd = temporary.fd;
      bool ok = FileIO_AtomicUpdateEx(&temporary, &current);
      // Expected as "0 1 1 1": failed, EISDIR, both records still holding their own descriptors,
      // and the temporary still open. The caller keeps both and has to close them.
      printf("%d %d %d %d|", ok, errno == EISDIR, current.fd == currentFd && temporary.fd == tempFd,
             FileIO_IsOpen(&temporary));

      // The temporary must reach the disk before its name moves: a descriptor that cannot be synced
      // (a pipe) under a real file's name is never renamed.
      int fds[2];
      if (pipe(fds) != 0) {
         return;
      }
      FileIO_CloseRecord(&temporary);
      temporary = FileIO_FromPosixFd(fds[1], O_WRONLY);
      // Set by hand because a record made from a bare descriptor has no name. It gets its own heap
      // copy instead of pointing into the string.
      temporary.fileName = strdup(tempPath.c_str());
      std::string regular = dir.WriteFile("regular", "old");
      FileIO_CloseRecord(&current);
      FileIO_OpenDefault(&current, regular.c_str(), kRead, FILEIO_OPEN);
      ok = FileIO_AtomicUpdateEx(&temporary, &current);
      // EINVAL is what fsync gives for a pipe. Had the rename come first, it would have succeeded
      // and "regular" would no longer read "old".
      printf("%d %d|", ok, errno == EINVAL);
   });
   std::string expected = "0 1 1 1|0 1|FileIO_AtomicUpdateEx: rename of '" + tempPath + "' to '" + target +
                          "' failed " + std::to_string(EISDIR) + ".\nFileIO_AtomicUpdateEx: sync of '" + tempPath +
                          "' failed " + std::to_string(EINVAL) + ".\n";
   EXPECT_EQ(out, expected);
   EXPECT_EQ(dir.ReadFile("temp"), "new");
   EXPECT_EQ(dir.ReadFile("regular"), "old");
}

TEST(FileIOAtomic, TempFileFailuresCleanUp)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
   std::string path = dir.WriteFile("f", "x");
   // The modes are opened wide so that the unprivileged child gets through opening the file and
   // creating the temporary, and fails just at the change of ownership.
   ASSERT_EQ(chmod(path.c_str(), 0666), 0);

   // Someone else's file: a plain user cannot give the temporary root's ownership.
   ChildOptions nobody;
   nobody.dropToNobody = true;
   std::string out = OutputAndLogOf(
      [&] {
         FileIODescriptor current, temporary;
         FileIO_InitRecord(&current);
         FileIO_InitRecord(&temporary);
         FileIO_OpenDefault(&current, path.c_str(), kReadWrite, FILEIO_OPEN);
         FileIOResult r = FileIO_AtomicTempFile(&current, &temporary);
         // The generic error, an emptied record and no "f~" entry beside the file.
         printf("%d %d %d|", r, IsInitial(temporary), access((path + "~").c_str(), F_OK) != 0);
         FileIO_CloseRecord(&current);
      },
      nobody);
   EXPECT_EQ(out, "2 1 1|FileIO_AtomicTempFile: Failed to chown temporary file, errno: " + std::to_string(EPERM) +
                     "\n");

   // The folder refuses new entries: the open's result comes back.
   ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
   out = OutputAndLogOf(
      [&] {
         FileIODescriptor current, temporary;
         FileIO_InitRecord(&current);
         FileIO_InitRecord(&temporary);
         FileIO_OpenDefault(&current, path.c_str(), kReadWrite, FILEIO_OPEN);
         printf("%d|", FileIO_AtomicTempFile(&current, &temporary));
      },
      nobody);
   EXPECT_EQ(out, "7|FileIO_AtomicTempFile: Failed to create temporary file, Insufficient permission to access "
                  "the file (7). errno: " +
                     std::to_string(EACCES) + "\n");

   // A descriptor without a name has no place for a temporary beside it.
   int fd = open(path.c_str(), O_RDWR);
   FileIODescriptor unnamed = FileIO_FromPosixFd(fd, O_RDWR);
   FileIODescriptor temporary;
   FileIO_InitRecord(&temporary);
   // The missing name ends in EFAULT, the same error a null path gives elsewhere, and the
   // temporary record stays in its initial state.
   EXPECT_EQ(FileIO_AtomicTempFile(&unnamed, &temporary), FILEIO_ERROR);
   EXPECT_EQ(errno, EFAULT);
   EXPECT_TRUE(IsInitial(temporary));
   FileIO_CloseRecord(&unnamed);
}
