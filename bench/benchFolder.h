/* A fresh scratch folder for benchmarks that write files. */
#ifndef QV_BENCH_BENCHFOLDER_H
#define QV_BENCH_BENCHFOLDER_H

#include <stdlib.h>

#include <string>

/* A new folder under TMPDIR (or /tmp); the run ends when none can be made. */
inline std::string
BenchFolder()
{
   const char *base = getenv("TMPDIR");
   std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvbench-XXXXXX";
   if (mkdtemp(&pattern[0]) == nullptr) {
      abort();
   }
   return pattern;
}

#endif
