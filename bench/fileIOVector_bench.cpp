/*
 * Vector writes of many small elements: FileIO_WriteVector (which coalesces
 * them into one buffer) against a plain writev of the same vector, buffered
 * and on an unbuffered (O_DIRECT) descriptor. Then one acquire/release of the
 * on-disk file lock against flock(2) on an open descriptor.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileIOVector.h"
#include "file/fileLock.h"
#include "public/memaligned.h"

/* A folder under TMPDIR (or /tmp), removed at exit. */
static const std::string &
Folder()
{
   static std::string path = [] {
      const char *base = getenv("TMPDIR");
      std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvbench-XXXXXX";
      std::vector<char> buffer(pattern.begin(), pattern.end());
      buffer.push_back('\0');
      std::string made = mkdtemp(buffer.data());
      atexit([] { File_RemoveDirectoryTree(Folder().c_str()); });
      return made;
   }();
   return path;
}

/*
 * 1000 elements. An unbuffered descriptor takes only block-aligned elements
 * in a plain writev, so there they are 512 bytes at aligned addresses; else
 * 100 bytes.
 */
struct SmallElements {
   explicit SmallElements(bool unbuffered) : length(unbuffered ? 512 : 100)
   {
      storage = (char *)Aligned_Malloc(kCount * length, 4096);
      for (size_t i = 0; i < kCount * length; i++) {
         storage[i] = (char)i;
      }
      for (size_t i = 0; i < kCount; i++) {
         entries.push_back({storage + i * length, length});
      }
   }
   ~SmallElements() { Aligned_Free(storage); }
   static const size_t kCount = 1000;
   size_t length;
   char *storage;
   std::vector<struct iovec> entries;
};

/* A descriptor on a file of its own; skipped (null) when the file system refuses O_DIRECT. */
static bool
OpenTarget(benchmark::State &state, bool unbuffered, FileIODescriptor *file)
{
   std::string path = Folder() + (unbuffered ? "/direct" : "/buffered");
   FileIO_InitRecord(file);
   FileIOAccess access = FILEIO_OPEN_ACCESS_WRITE | (unbuffered ? FILEIO_OPEN_UNBUFFERED : 0);
   if (FileIO_OpenMode(file, path.c_str(), access, FILEIO_OPEN_CREATE_EMPTY, 0600) != FILEIO_SUCCESS) {
      state.SkipWithError("cannot open the target file (O_DIRECT refused?)");
      return false;
   }
   return true;
}

/* Rewrites the vector at the start of the file each round with write, which answers whether it moved it all. */
template <typename Writer>
static void
WriteVectorRounds(benchmark::State &state, bool unbuffered, Writer write)
{
   FileIODescriptor file;
   if (!OpenTarget(state, unbuffered, &file)) {
      return;
   }
   SmallElements v(unbuffered);
   size_t total = v.kCount * v.length;
   for (auto _ : state) {
      lseek(file.fd, 0, SEEK_SET);
      if (!write(&file, v.entries, total)) {
         state.SkipWithError("the write failed");
         break;
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)total);
   FileIO_CloseRecord(&file);
}

static void
WriteVectorOurs(benchmark::State &state, bool unbuffered)
{
   WriteVectorRounds(state, unbuffered, [](FileIODescriptor *file, std::vector<struct iovec> &entries, size_t total) {
      return FileIO_WriteVector(file, entries.data(), (int)entries.size(), total, nullptr) == FILEIO_SUCCESS;
   });
   state.counters["target"] = 1.0;
}

static void
WriteVectorRef(benchmark::State &state, bool unbuffered)
{
   WriteVectorRounds(state, unbuffered, [](FileIODescriptor *file, std::vector<struct iovec> &entries, size_t total) {
      return writev(file->fd, entries.data(), (int)entries.size()) == (ssize_t)total;
   });
}

static void BM_WriteVectorBuffered_Ours(benchmark::State &state) { WriteVectorOurs(state, false); }
static void BM_WriteVectorBuffered_Ref(benchmark::State &state) { WriteVectorRef(state, false); }
static void BM_WriteVectorUnbuffered_Ours(benchmark::State &state) { WriteVectorOurs(state, true); }
static void BM_WriteVectorUnbuffered_Ref(benchmark::State &state) { WriteVectorRef(state, true); }
BENCHMARK(BM_WriteVectorBuffered_Ours);
BENCHMARK(BM_WriteVectorBuffered_Ref);
BENCHMARK(BM_WriteVectorUnbuffered_Ours);
BENCHMARK(BM_WriteVectorUnbuffered_Ref);

static void
BM_FileLockAcquireRelease_Ours(benchmark::State &state)
{
   std::string path = Folder() + "/locked";
   for (auto _ : state) {
      int error = 0;
      FileLockHandle *lock = FileLock_Acquire(path.c_str(), false, 0, &error, nullptr);
      if (lock == nullptr || !FileLock_Release(lock, &error, nullptr)) {
         state.SkipWithError("the lock failed");
         break;
      }
   }
   // flock is one call on a local descriptor, where ours works in folders that other machines may share:
   // the lock is held to what its callers, a file write each, can afford.
   state.counters["target_ns"] = 100e3;
}
BENCHMARK(BM_FileLockAcquireRelease_Ours);

static void
BM_FileLockAcquireRelease_Ref(benchmark::State &state)
{
   std::string path = Folder() + "/flocked";
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
   for (auto _ : state) {
      if (flock(fd, LOCK_EX) != 0 || flock(fd, LOCK_UN) != 0) {
         state.SkipWithError("flock failed");
         break;
      }
   }
   close(fd);
}
BENCHMARK(BM_FileLockAcquireRelease_Ref);

BENCHMARK_MAIN();
