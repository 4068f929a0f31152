/*
 * Exercises vectored reads and writes on file descriptors, the coalescing of many small elements
 * into one buffer, and the pool that supplies aligned buffers. Vector supplies the elements; the
 * data goes through the library one way and is checked against a plain pread or a string kept by
 * the test. A successful FileIOTryCoalesce has to be followed by FileIOUncoalesce, which hands
 * read data back to the elements and releases the buffer. Options and the pool are process-wide,
 * so tests that need a known state run in a child and report failure by its exit status.
 */
#include "file/fileIOVector.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/uio.h>

#include <random>
#include <thread>
#include <vector>

#include "config/config.h"
#include "file/fileIOAlignedPool.h"
#include "file/fileTestSupport.h"
#include "public/memaligned.h"
#include "support/panicCapture.h"
#include "support/scratchDir.h"

namespace {

const FileIOAccess kReadWrite = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

/* Elements over storage the object owns, optionally starting one byte past an aligned address. */
class Vector {
public:
   // With aligned set, skew is ignored. Otherwise the element starts skew bytes into its block: a
   // length of 4096 with skew 1 covers bytes 1 to 4096 of a 4098-byte block. The extra byte keeps
   // the allocation above zero for an empty element.
   void Add(size_t length, bool aligned = false, size_t skew = 0)
   {
      char *block = (char *)Aligned_Malloc(length + skew + 1, 4096);
      // The block's own address is kept apart, because a skewed iov_base is not an address that
      // can be freed.
      blocks_.push_back(block);
      entries_.push_back({block + (aligned ? 0 : skew), length});
      total_ += length;
   }
   // The object owns its blocks, so it is used in place or through a pointer; a copy would free
   // them a second time.
   ~Vector()
   {
      for (char *block : blocks_) {
         Aligned_Free(block);
      }
   }
   // The generator is taken by reference, so a second fill continues its sequence and gets other
   // bytes than the first.
   void Fill(std::mt19937 &random)
   {
      for (struct iovec &e : entries_) {
         for (size_t i = 0; i < e.iov_len; i++) {
            ((char *)e.iov_base)[i] = (char)random();
         }
      }
   }
   // Called before reading back, so that bytes left over from the write cannot pass for bytes
   // read.
   void Clear()
   {
      for (struct iovec &e : entries_) {
         memset(e.iov_base, 0, e.iov_len);
      }
   }
   // Joins the elements in vector order, which is how they lie in the file.
   std::string Bytes() const
   {
      std::string bytes;
      for (const struct iovec &e : entries_) {
         bytes.append((const char *)e.iov_base, e.iov_len);
      }
      return bytes;
   }
   // The pointer holds until the next Add, which may move the array.
   struct iovec *Entries() { return entries_.data(); }
   int Count() const { return (int)entries_.size(); }
   size_t Total() const { return total_; }

private:
   std::vector<char *> blocks_;
   std::vector<struct iovec> entries_;
   size_t total_ = 0;
};

// Makes one pread, which leaves the file position alone. The result is shorter than length at the
// end of the file and empty on an error, so comparing strings checks the size as well.
std::string
PreadAll(int fd, size_t length, off_t offset)
{
   std::string bytes(length, '\0');
   ssize_t n = pread(fd, &bytes[0], length, offset);
   bytes.resize(n < 0 ? 0 : (size_t)n);
   return bytes;
}

// A failed open is recorded but does not stop the caller. The caller closes the returned record.
FileIODescriptor
OpenOrFail(const std::string &path, FileIOAccess access)
{
   FileIODescriptor file;
   FileIO_InitRecord(&file);
   EXPECT_EQ(FileIO_OpenMode(&file, path.c_str(), access, FILEIO_OPEN_CREATE, 0600), FILEIO_SUCCESS) << path;
   return file;
}

/* Random vectors of 1 to 2000 elements (beyond the system's vector limit), mostly small, some empty. */
TEST(FileIOVector, RandomVectorsMatchPlainReadsAndWrites)
{
   ScratchDir dir;
   FileIODescriptor file = OpenOrFail(dir.Join("data"), kReadWrite);
   // The fixed seed makes a failing round repeat with the same lengths, offsets and data.
   std::mt19937 random(19);
   // What the file should hold from its first byte to its last, updated beside each write.
   std::string model;
   for (int round = 0; round < 24; round++) {
      SCOPED_TRACE(round);
      Vector v;
      // Round 0 is set to 2000 elements, so the limit is crossed whatever the generator yields.
      int count = round == 0 ? 2000 : 1 + (int)(random() % 2000);
      for (int i = 0; i < count; i++) {
         // About one element in eight may reach 19999 bytes; the others stay below 300, and either
         // kind can be empty.
         size_t length = random() % 8 == 0 ? random() % 20000 : random() % 300;
         v.Add(length, false, random() % 7);
      }
      v.Fill(random);
      uint64_t offset = random() % 100000;
      // Even rounds pass the offset to the call; odd rounds seek first and use the descriptor's
      // position.
      bool positional = round % 2 == 0;

      size_t done = 1;
      if (positional) {
         ASSERT_EQ(FileIO_WriteVectorAt(&file, v.Entries(), v.Count(), offset, v.Total(), &done), FILEIO_SUCCESS);
      } else {
         ASSERT_EQ(lseek(file.fd, (off_t)offset, SEEK_SET), (off_t)offset);
         ASSERT_EQ(FileIO_WriteVector(&file, v.Entries(), v.Count(), v.Total(), &done), FILEIO_SUCCESS);
         // A write at the position must move it past the whole vector, even when the vector took
         // several system calls.
         EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), (off_t)(offset + v.Total()));
      }
      EXPECT_EQ(done, v.Total());
      // Writing beyond the end leaves a gap that reads as zeros. For a 50-byte file and 10 bytes
      // written at 100, the model grows to 110 with zeros from 50 to 99.
      if (model.size() < offset + v.Total()) {
         model.resize(offset + v.Total(), '\0');
      }
      model.replace(offset, v.Total(), v.Bytes());
      // One byte more than the model holds is asked for, so a file that grew too long fails too.
      ASSERT_EQ(PreadAll(file.fd, model.size() + 1, 0), model);

      // Read back another random stretch that lies inside the file.
      uint64_t from = random() % (model.size() - v.Total() + 1);
      v.Clear();
      if (positional) {
         ASSERT_EQ(FileIO_ReadVectorAt(&file, v.Entries(), v.Count(), from, v.Total(), &done), FILEIO_SUCCESS);
      } else {
         ASSERT_EQ(lseek(file.fd, (off_t)from, SEEK_SET), (off_t)from);
         ASSERT_EQ(FileIO_ReadVector(&file, v.Entries(), v.Count(), v.Total(), &done), FILEIO_SUCCESS);
      }
      EXPECT_EQ(done, v.Total());
      EXPECT_EQ(v.Bytes(), model.substr(from, v.Total()));
   }

   // Reading past the end: the bytes there, then end of file (inside an element, or at an element's start).
   for (size_t first : {(size_t)10, (size_t)20}) {
      Vector tail;
      tail.Add(first);
      tail.Add(100);
      size_t done = 0;
      // The read starts 20 bytes before the end. With a first element of 10, the second gets 10
      // bytes; with 20, the first is full and the second gets none. Either way done is 20,
      // although the result is an error.
      EXPECT_EQ(FileIO_ReadVectorAt(&file, tail.Entries(), tail.Count(), model.size() - 20, tail.Total(), &done),
                FILEIO_READ_ERROR_EOF);
      EXPECT_EQ(done, 20u);
      EXPECT_EQ(tail.Bytes().substr(0, 20), model.substr(model.size() - 20));
   }
   FileIO_CloseRecord(&file);
}

TEST(FileIOVector, SingleBufferAtAnOffset)
{
   ScratchDir dir;
   FileIODescriptor file = OpenOrFail(dir.Join("data"), kReadWrite);
   // The later part is written first: a call that ignored its offset and used the position would
   // put both words in the wrong place.
   ASSERT_EQ(FileIO_WriteAt(&file, "world", 5, 6), FILEIO_SUCCESS);
   ASSERT_EQ(FileIO_WriteAt(&file, "hello ", 6, 0), FILEIO_SUCCESS);
   EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 0) << "the position does not move";
   char buffer[11];
   ASSERT_EQ(FileIO_ReadAt(&file, buffer, sizeof buffer, 0), FILEIO_SUCCESS);
   EXPECT_EQ(std::string(buffer, sizeof buffer), "hello world");
   // The file has 11 bytes, so one of the two asked for exists, and a partial read counts as end
   // of file.
   EXPECT_EQ(FileIO_ReadAt(&file, buffer, 2, 10), FILEIO_READ_ERROR_EOF);

   // Callers split transfers above the limit; a total beyond it ends the process.
   struct iovec huge[2] = {{buffer, FILEIO_MAX_TRANSFER}, {buffer, 1}};
   // Searching backwards from position 0 can match just at the start, so this asks whether the
   // panic text begins with the prefix.
   EXPECT_EQ(PanicCapture_TextOf([&] { FileIO_ReadVectorAt(&file, huge, 2, 0, FILEIO_MAX_TRANSFER + 1ul, nullptr); })
                .rfind("VERIFY lib/file/fileIOPosix:", 0),
             0u);
   EXPECT_EQ(PanicCapture_TextOf([&] { FileIO_WriteVector(&file, huge, 2, FILEIO_MAX_TRANSFER + 1ul, nullptr); })
                .rfind("VERIFY lib/file/fileIOPosix:", 0),
             0u);
   FileIO_CloseRecord(&file);
}

TEST(FileIOVector, CoalescingDecisions)
{
   // Unforced coalescing needs six elements and an average below 16384 bytes: 16383 passes, 16384
   // does not. Force lifts both limits, as two elements of 100000 show, but a single element has
   // nothing to join, and a count of zero or less is refused.
   struct Case {
      const char *what;
      int count;
      size_t length;
      bool force;
      bool coalesced;
   } cases[] = {
      {"six small elements", 6, 100, false, true},
      {"five elements", 5, 100, false, false},
      {"six elements averaging the size limit", 6, 16384, false, false},
      {"six elements just below it", 6, 16383, false, true},
      {"one element", 1, 100, false, false},
      {"one element, forced", 1, 100, true, false},
      {"two elements, forced", 2, 100000, true, true},
      {"no elements", 0, 0, true, false},
      {"a negative count", -1, 0, true, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<std::string> storage;
      std::vector<struct iovec> entries;
      for (int i = 0; i < c.count; i++) {
         storage.push_back(std::string(c.length, (char)('a' + i)));
      }
      // Pointers are taken once storage is complete, since adding a string can move the earlier
      // ones.
      for (std::string &s : storage) {
         entries.push_back({&s[0], s.size()});
      }
      size_t total = c.length * (size_t)(c.count > 0 ? c.count : 0);
      struct iovec single = {nullptr, 0};
      bool coalesced = FileIOTryCoalesce(entries.data(), c.count, total, true, c.force, 0, &single);
      // Stops the test on a mismatch, because the steps below use single according to this answer.
      ASSERT_EQ(coalesced, c.coalesced);
      if (coalesced) {
         ASSERT_EQ(single.iov_len, total);
         std::string gathered((const char *)single.iov_base, total);
         std::string joined;
         for (const std::string &s : storage) {
            joined += s;
         }
         EXPECT_EQ(gathered, joined) << "a write's buffer holds the vector";
         FileIOUncoalesce(&single, entries.data(), c.count, total, true, 0);
      }
   }

   // A read: only the bytes done reach the elements; an unbuffered descriptor gets an aligned pool buffer.
   char a[4] = "---", b[4] = "---", c[4] = "---", d[4] = "---", e[4] = "---", f[4] = "---";
   // Each array has four bytes and gives three to its element, so the closing zero survives and
   // the arrays can be read as strings.
   struct iovec entries[] = {{a, 3}, {b, 3}, {c, 3}, {d, 3}, {e, 3}, {f, 3}};
   struct iovec single;
   uint32_t allocated, busyBefore, busy;
   // Other tests in this process may have used the pool, so the busy count is compared with its
   // value before the call.
   FileIOAligned_PoolCounts(&allocated, &busyBefore);
   ASSERT_TRUE(FileIOTryCoalesce(entries, 6, 18, false, false, FILEIO_OPEN_UNBUFFERED, &single));
   EXPECT_EQ((uintptr_t)single.iov_base % 4096, 0u);
   FileIOAligned_PoolCounts(&allocated, &busy);
   EXPECT_EQ(busy, busyBefore + 1);
   // Eight of the 18 bytes count as read: a gets "abc", b "def", and c "gh" with its last dash
   // kept. The elements after c stay as they were.
   memcpy(single.iov_base, "abcdefgh", 8);
   FileIOUncoalesce(&single, entries, 6, 8, false, FILEIO_OPEN_UNBUFFERED);
   EXPECT_EQ(std::string(a) + b + c + d, "abcdefgh----");
   FileIOAligned_PoolCounts(&allocated, &busy);
   EXPECT_EQ(busy, busyBefore);
}

/* Options come from the configuration once per process, so each set is tried in a child. */
TEST(FileIOVector, CoalescingOptions)
{
   ScratchDir roots;
   for (const char *folder : {"etc", "lib", "home"}) {
      Mkdir(roots.Join(folder));
   }
   // Runs body in a child with the given assignments in force. The child may inherit options that
   // this process has already read, so they are forgotten after the assignments are set, and the
   // next use reads them again.
   auto withOptions = [&](const std::vector<std::string> &assignments, const std::function<void()> &body) {
      ChildResult r = RunInChild([&] {
         Preference_SetRootsForTest(roots.Join("etc").c_str(), roots.Join("lib").c_str(), roots.Join("home").c_str());
         Preference_Setup();
         for (const std::string &a : assignments) {
            Preference_SetAssignment(a.c_str(), true);
         }
         FileIOPosix_ForgetOptionsForTest();
         body();
         // Failures recorded in the child do not reach the parent's test result, so they are
         // turned into an exit status. An ASSERT leaves body alone, and this check still sees it.
         if (::testing::Test::HasFailure()) {
            _exit(1);
         }
      });
      EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.out << r.err << "signal " << r.signal;
   };

   char bytes[600];
   memset(bytes, 'x', sizeof bytes);
   // All six elements name the same 100 bytes. That is enough, because these cases look at the
   // decision and the buffer, not at the gathered content.
   std::vector<struct iovec> six(6, {bytes, 100});
   struct iovec single;

   // Disabled: no transfer at the current position coalesces, but the positional fallback still does.
   withOptions({"filePosix.coalesce.enable=FALSE"}, [&] {
      EXPECT_FALSE(FileIOTryCoalesce(six.data(), 6, 600, true, false, 0, &single));
      ASSERT_TRUE(FileIOTryCoalesce(six.data(), 6, 600, true, true, 0, &single));
      FileIOUncoalesce(&single, six.data(), 6, 600, true, 0);
   });
   withOptions({"filePosix.coalesce.count=2", "filePosix.coalesce.size=50"}, [&] {
      // The average is the given total divided by the count: 120 / 3 = 40 is below the limit of
      // 50, while 150 / 3 = 50 is not.
      EXPECT_TRUE(FileIOTryCoalesce(six.data(), 3, 120, true, false, 0, &single));
      FileIOUncoalesce(&single, six.data(), 3, 120, true, 0);
      EXPECT_FALSE(FileIOTryCoalesce(six.data(), 3, 150, true, false, 0, &single));
   });
   // Aligned: every coalescing buffer comes from the aligned pool.
   withOptions({"filePosix.coalesce.aligned=TRUE"}, [&] {
      // The open flags are 0, so it is the option and not an unbuffered descriptor that calls for
      // alignment.
      ASSERT_TRUE(FileIOTryCoalesce(six.data(), 6, 600, true, false, 0, &single));
      EXPECT_EQ((uintptr_t)single.iov_base % 4096, 0u);
      uint32_t allocated, busy;
      FileIOAligned_PoolCounts(&allocated, &busy);
      EXPECT_EQ(busy, 1u);
      FileIOUncoalesce(&single, six.data(), 6, 600, true, 0);
   });
   // A count of no elements is answered before the average is taken, whatever the options say.
   withOptions({"filePosix.coalesce.count=0"}, [&] {
      ScratchDir dir;
      FileIODescriptor file = OpenOrFail(dir.Join("data"), kReadWrite);
      for (int count : {0, -3}) {
         // A start value of 7 shows that the call itself sets done to 0 when it fails.
         size_t done = 7;
         EXPECT_EQ(FileIO_WriteVector(&file, six.data(), count, 0, &done), FILEIO_ERROR);
         EXPECT_EQ(done, 0u);
         done = 7;
         EXPECT_EQ(FileIO_ReadVector(&file, six.data(), count, 0, &done), FILEIO_ERROR);
         EXPECT_EQ(done, 0u);
         EXPECT_EQ(FileIO_WriteVectorAt(&file, six.data(), count, 0, 0, &done), FILEIO_ERROR);
         // Unlike the public calls, this one takes an empty vector as a success with nothing to
         // do.
         EXPECT_EQ(FileIOPwritevCoalesced(&file, six.data(), count, 0, 0, &done), FILEIO_SUCCESS);
      }
      FileIO_CloseRecord(&file);
   });
}

/* A pipe hands out what was written so far: whole elements go on, the end of input inside one is the end. */
TEST(FileIOVector, PipeReadsStopAtTheEndOfInput)
{
   // The vector wants 100, 200 and 300 bytes. Pieces of 100 and 150 fill the first element and 150
   // bytes of the second, so done is 250. A lone piece of 100 ends exactly between two elements
   // and is an end of file as well, since the vector is not full.
   struct Case {
      std::vector<size_t> pieces;  // written one at a time, then the pipe is closed
      FileIOResult result;
      size_t done;
   } cases[] = {
      {{100, 200, 300}, FILEIO_SUCCESS, 600},
      {{100, 150}, FILEIO_READ_ERROR_EOF, 250},
      {{100}, FILEIO_READ_ERROR_EOF, 100},
      {{}, FILEIO_READ_ERROR_EOF, 0},
   };
   for (const Case &c : cases) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      std::thread writer([&] {
         for (size_t piece : c.pieces) {
            std::string bytes(piece, 'p');
            EXPECT_EQ(write(fds[1], bytes.data(), piece), (ssize_t)piece);
            // The pause gives the reader time to take each piece by itself, so that it meets short
            // reads and has to go on.
            usleep(20000);
         }
         // Without this close, the reader would wait for more input and not see an end.
         close(fds[1]);
      });
      Vector v;
      for (size_t length : {100, 200, 300}) {
         v.Add(length);
      }
      FileIODescriptor file = FileIO_FromPosixFd(fds[0], O_RDONLY);
      size_t done = 0;
      // These checks are EXPECTs so that the join below is reached; destroying a thread that is
      // still joinable ends the process.
      EXPECT_EQ(FileIO_ReadVector(&file, v.Entries(), v.Count(), v.Total(), &done), c.result);
      EXPECT_EQ(done, c.done);
      EXPECT_EQ(v.Bytes().substr(0, done), std::string(done, 'p'));
      writer.join();
      close(fds[0]);
   }
}

/* A file system that fills up inside an element: the bytes that fit are on disk, and the answer says no space. */
TEST(FileIOVector, FullFileSystemStopsInsideAnElement)
{
   ScratchDir dir;
   std::string mountPoint = dir.Join("small");
   Mkdir(mountPoint);
   ChildResult r = RunInPrivateMounts([&] {
      // At most 65536 of the 120000 bytes fit. The first element takes 40000 of them, so the space
      // runs out in the second, no more than 25536 bytes in.
      if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
         printf("no tmpfs: %s", strerror(errno));
         _exit(2);
      }
      for (bool positional : {false, true}) {
         std::string path = mountPoint + (positional ? "/at" : "/here");
         FileIODescriptor file = OpenOrFail(path, kReadWrite);
         Vector v;
         for (int i = 0; i < 3; i++) {
            v.Add(40000);
         }
         size_t done = 0;
         FileIOResult result = positional ? FileIO_WriteVectorAt(&file, v.Entries(), v.Count(), 0, v.Total(), &done)
                                          : FileIO_WriteVector(&file, v.Entries(), v.Count(), v.Total(), &done);
         EXPECT_EQ(result, FILEIO_WRITE_ERROR_NOSPC);
         EXPECT_GT(done, 0u);
         EXPECT_LT(done, v.Total());
         EXPECT_NE(done % 40000, 0u) << "inside an element";
         // The count reported has to be what reached the file, not what was attempted.
         EXPECT_EQ(FileIO_SizeOf(&file), (int64_t)done);
         // Removing the file gives its space back; otherwise the second pass would start on a full
         // file system.
         FileIO_CloseAndRemove(&file);
      }
      if (::testing::Test::HasFailure()) {
         _exit(1);
      }
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(r);
   EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.out << r.err;
}

/*
 * Unbuffered descriptors need aligned elements. A vector with an unaligned one
 * is refused by the system and goes on element by element through an aligned
 * buffer, also after earlier calls moved whole batches.
 */
TEST(FileIOVector, UnbufferedDescriptorFallsBackOnUnalignedElements)
{
   ScratchDir dir;
   std::string path = dir.Join("direct");
   FileIODescriptor file;
   FileIO_InitRecord(&file);
   // Not every file system accepts unbuffered opens, so a refusal skips the test.
   if (FileIO_OpenMode(&file, path.c_str(), kReadWrite | FILEIO_OPEN_UNBUFFERED, FILEIO_OPEN_CREATE, 0600) !=
       FILEIO_SUCCESS) {
      GTEST_SKIP() << "no O_DIRECT under " << dir.Path() << ": " << strerror(errno);
   }
   // An ordinary descriptor reads the result back without alignment rules and without the code
   // under test.
   int plain = open(path.c_str(), O_RDONLY);
   std::mt19937 random(7);
   // Taken from the running system, so that the aligned elements fill one system call exactly and
   // the unaligned one opens the next.
   long iovMax = sysconf(_SC_IOV_MAX);

   struct Case {
      const char *what;
      int alignedBefore;  // aligned 4096-byte elements ahead of the unaligned one
   } cases[] = {
      {"unaligned first", 0},
      {"unaligned after a full batch", (int)iovMax},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Vector v;
      for (int i = 0; i < c.alignedBefore; i++) {
         v.Add(4096, true);
      }
      // The length is a whole number of blocks and just the address is off by one. The aligned
      // element after it checks that the transfer carries on past the fallback.
      v.Add(4096, false, 1);
      v.Add(8192, true);
      v.Fill(random);
      std::string written = v.Bytes();
      size_t done = 0;
      // Offset 4096 is itself aligned, so the element's address is the one cause of a refusal.
      ASSERT_EQ(FileIO_WriteVectorAt(&file, v.Entries(), v.Count(), 4096, v.Total(), &done), FILEIO_SUCCESS);
      EXPECT_EQ(done, v.Total());
      EXPECT_EQ(PreadAll(plain, v.Total(), 4096), written);

      v.Clear();
      ASSERT_EQ(FileIO_ReadVectorAt(&file, v.Entries(), v.Count(), 4096, v.Total(), &done), FILEIO_SUCCESS);
      EXPECT_EQ(done, v.Total());
      EXPECT_EQ(v.Bytes(), written);
   }

   // At the current position many small (block-sized) elements are coalesced into one aligned buffer.
   Vector small;
   // Sixteen elements averaging 512 bytes meet both coalescing limits, and together they make 8192
   // bytes, a whole number of blocks.
   for (int i = 0; i < 16; i++) {
      small.Add(512, false, 3);
   }
   small.Fill(random);
   std::string written = small.Bytes();
   ASSERT_EQ(lseek(file.fd, 0, SEEK_SET), 0);
   size_t done = 0;
   ASSERT_EQ(FileIO_WriteVector(&file, small.Entries(), small.Count(), small.Total(), &done), FILEIO_SUCCESS);
   EXPECT_EQ(PreadAll(plain, small.Total(), 0), written);
   // The write moved the position to 8192, so it is set back before the read.
   small.Clear();
   ASSERT_EQ(lseek(file.fd, 0, SEEK_SET), 0);
   ASSERT_EQ(FileIO_ReadVector(&file, small.Entries(), small.Count(), small.Total(), &done), FILEIO_SUCCESS);
   EXPECT_EQ(small.Bytes(), written);

   close(plain);
   FileIO_CloseRecord(&file);
}

/*
 * On an unbuffered descriptor a vector of block-aligned elements goes to the
 * system as it is, with no aligned buffer taken from the pool; one with an
 * unaligned element still goes through one. An aligned vector that the
 * system refuses (here: at an unaligned file position) ends as the coalesced
 * transfer does.
 */
TEST(FileIOVector, UnbufferedAlignedVectorAtThePositionTakesNoBuffer)
{
   ScratchDir dir;
   std::string path = dir.Join("direct");
   ChildResult r = RunInChild([&] {
      // The pool is process-wide: the child empties what it inherited.
      FileIOPosix_InitOptions();
      // Exit followed by init leaves a pool with no buffers, so the allocation counts below start
      // from 0.
      FileIOAligned_PoolExit();
      FileIOAligned_PoolInit();
      FileIODescriptor file;
      FileIO_InitRecord(&file);
      if (FileIO_OpenMode(&file, path.c_str(), kReadWrite | FILEIO_OPEN_UNBUFFERED, FILEIO_OPEN_CREATE, 0600) !=
          FILEIO_SUCCESS) {
         // A skip recorded in the child would not reach the parent, which looks for this status
         // and skips in its place.
         _exit(77);
      }
      int plain = open(path.c_str(), O_RDONLY);
      std::mt19937 random(5);
      // Counts allocated and not busy buffers: a released buffer stays allocated for a while, so
      // its use still shows after the transfer is over.
      auto poolAllocated = [] {
         uint32_t allocated, busy;
         FileIOAligned_PoolCounts(&allocated, &busy);
         return allocated;
      };
      Vector aligned, unaligned;
      for (int i = 0; i < 16; i++) {
         aligned.Add(512, true);
         // Element 7 alone gets the skew of 3; for the others the aligned flag overrides it.
         unaligned.Add(512, i != 7, 3);
      }
      // The aligned vector has to go first, while the pool is empty, to show a count of 0. The
      // other then leaves 1, as its write and its read use the same buffer in turn.
      for (Vector *v : {&aligned, &unaligned}) {
         SCOPED_TRACE(v == &aligned ? "aligned" : "one unaligned element");
         v->Fill(random);
         std::string written = v->Bytes();
         size_t done = 0;
         ASSERT_EQ(lseek(file.fd, 0, SEEK_SET), 0);
         ASSERT_EQ(FileIO_WriteVector(&file, v->Entries(), v->Count(), v->Total(), &done), FILEIO_SUCCESS);
         EXPECT_EQ(done, v->Total());
         EXPECT_EQ(PreadAll(plain, v->Total(), 0), written);
         v->Clear();
         ASSERT_EQ(lseek(file.fd, 0, SEEK_SET), 0);
         ASSERT_EQ(FileIO_ReadVector(&file, v->Entries(), v->Count(), v->Total(), &done), FILEIO_SUCCESS);
         EXPECT_EQ(done, v->Total());
         EXPECT_EQ(v->Bytes(), written);
         EXPECT_EQ(poolAllocated(), v == &aligned ? 0u : 1u);
      }

      // Some file systems (tmpfs) take unbuffered transfers at any position: there the system refuses nothing.
      const bool refusesUnaligned = [&] {
         int direct = open(path.c_str(), O_WRONLY | O_DIRECT);
         void *block = aligned_alloc(4096, 4096);
         const bool refused = direct >= 0 && block != nullptr && pwrite(direct, block, 4096, 100) < 0;
         free(block);
         if (direct >= 0) {
            close(direct);
         }
         return refused;
      }();
      if (refusesUnaligned) {
         FileIOResult results[2];
         int i = 0;
         for (Vector *v : {&aligned, &unaligned}) {
            // Each vector starts from position 100, the aligned one sent as it is and the other
            // through a buffer. Both must end with the same error and with done set from 1 to 0.
            ASSERT_EQ(lseek(file.fd, 100, SEEK_SET), 100);
            size_t done = 1;
            results[i++] = FileIO_WriteVector(&file, v->Entries(), v->Count(), v->Total(), &done);
            EXPECT_EQ(done, 0u);
         }
         EXPECT_NE(results[0], FILEIO_SUCCESS);
         EXPECT_EQ(results[0], results[1]);
      } else {
         printf("the file system under %s takes an unbuffered transfer at an unaligned position: no refusal to end\n",
                dir.Path().c_str());
      }
      close(plain);
      FileIO_CloseRecord(&file);
      if (::testing::Test::HasFailure()) {
         _exit(1);
      }
   });
   if (r.exited && r.exitStatus == 77) {
      GTEST_SKIP() << "no O_DIRECT under " << dir.Path();
   }
   // Shown on success too, so that the note about a file system without refusals appears in the
   // log.
   printf("%s", r.out.c_str());
   EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.out << r.err << "signal " << r.signal;
}

TEST(FileIOAlignedPool, ThirtyBuffersThenOneOffsAndIdleOnesAreFreedAfterASecond)
{
   // The pool is process-wide: a child starts from an empty one.
   ChildResult r = RunInChild([] {
      FileIOPosix_InitOptions();
      std::vector<void *> held;
      for (int i = 0; i < FILEIO_ALIGNED_POOL_SLOTS; i++) {
         // The first request is for the largest size and the rest are for 10 bytes. Each takes one
         // slot whatever its size, so thirty requests use up the pool.
         void *buffer = FileIOAligned_PoolMalloc(i == 0 ? FILEIO_ALIGNED_POOL_BUFFER_SIZE : 10);
         ASSERT_NE(buffer, nullptr);
         EXPECT_EQ((uintptr_t)buffer % FILEIO_ALIGNED_POOL_ALIGNMENT, 0u);
         held.push_back(buffer);
      }
      // With no slot free the call returns null at once and does not wait for a release.
      EXPECT_EQ(FileIOAligned_PoolMalloc(10), nullptr) << "every slot busy";
      EXPECT_EQ(FileIOAligned_PoolMalloc(FILEIO_ALIGNED_POOL_BUFFER_SIZE + 1), nullptr) << "too large";

      // The coalescing buffer is then a one-off, which the pool does not take back.
      char bytes[6][10] = {};
      struct iovec entries[6];
      for (int i = 0; i < 6; i++) {
         entries[i] = {bytes[i], 10};
      }
      struct iovec single;
      ASSERT_TRUE(FileIOTryCoalesce(entries, 6, 60, false, false, FILEIO_OPEN_UNBUFFERED, &single));
      EXPECT_EQ((uintptr_t)single.iov_base % 4096, 0u);
      // The pool answers false for a buffer it does not own and leaves it alone, so the release by
      // FileIOUncoalesce below is the first.
      EXPECT_FALSE(FileIOAligned_PoolFree(single.iov_base));
      // A done count of 0 copies nothing back to the elements.
      FileIOUncoalesce(&single, entries, 6, 0, false, FILEIO_OPEN_UNBUFFERED);

      for (void *buffer : held) {
         EXPECT_TRUE(FileIOAligned_PoolFree(buffer));
      }
      uint32_t allocated, busy;
      FileIOAligned_PoolCounts(&allocated, &busy);
      // Released buffers stay allocated for reuse: 30 are kept and none is busy.
      EXPECT_EQ(allocated, 30u);
      EXPECT_EQ(busy, 0u);

      // Idle buffers go at the first release that comes more than a second after theirs.
      usleep(1100 * 1000);
      // This takes one of the idle buffers, and its release frees the other 29, whose own release
      // is over a second old. The one just given back is recent and stays, which leaves 1.
      void *again = FileIOAligned_PoolMalloc(10);
      EXPECT_TRUE(FileIOAligned_PoolFree(again));
      FileIOAligned_PoolCounts(&allocated, &busy);
      EXPECT_EQ(allocated, 1u);
      EXPECT_EQ(busy, 0u);

      // Torn down with a buffer still out: its holder frees it, and the pool can start again.
      void *out = FileIOAligned_PoolMalloc(10);
      LogCapture log(LogCapture::kAllLevels);
      FileIOAligned_PoolExit();
      EXPECT_NE(log.Text().find("FileIOAligned_PoolExit: 1 busy buffers!  Proceeding with trepidation.\n"),
                std::string::npos);
      // The pool has forgotten the buffer, so false tells the holder to free it with Aligned_Free.
      EXPECT_FALSE(FileIOAligned_PoolFree(out));
      Aligned_Free(out);
      // Between exit and the next init a request gets null and a log line, not a buffer.
      EXPECT_EQ(FileIOAligned_PoolMalloc(10), nullptr);
      EXPECT_NE(log.Text().find("FileIOAligned_PoolMalloc called without FileIOAligned_Pool lock\n"),
                std::string::npos);
      FileIOAligned_PoolInit();
      void *fresh = FileIOAligned_PoolMalloc(10);
      EXPECT_NE(fresh, nullptr);
      EXPECT_TRUE(FileIOAligned_PoolFree(fresh));
      FileIOAligned_PoolExit();
      if (::testing::Test::HasFailure()) {
         _exit(1);
      }
   });
   EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.out << r.err;
}

TEST(FileIOAlignedPool, ThreadsNeverShareABuffer)
{
   // The pool is set up before the threads start, so they compete just for buffers.
   FileIOPosix_InitOptions();
   std::vector<std::thread> threads;
   std::atomic<int> clashes{0};
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([t, &clashes] {
         for (int i = 0; i < 300; i++) {
            unsigned char *buffer = (unsigned char *)FileIOAligned_PoolMalloc(64);
            // A null is a permitted answer when no buffer can be had, so that turn is left out and
            // not counted as a clash.
            if (buffer == nullptr) {
               continue;
            }
            // Each thread marks the buffer with its own number. If two held the same one, the
            // later mark would replace the earlier, and the check after the yield would find a
            // foreign value.
            memset(buffer, t, 64);
            sched_yield();
            for (int k = 0; k < 64; k++) {
               if (buffer[k] != (unsigned char)t) {
                  // Counted in an atomic and judged after the joins; the break counts a spoiled
                  // buffer once, not once per byte.
                  clashes++;
                  break;
               }
            }
            FileIOAligned_PoolFree(buffer);
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(clashes.load(), 0);
}

}  // namespace
