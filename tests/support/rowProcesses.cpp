#include "support/rowProcesses.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scratchDir.h"

// Taken as the program starts, before any row makes a PID namespace in whose processes getpid() reads 1.
static const pid_t kSuitePid = getpid();

std::string
RowSleep(const std::string &seconds)
{
   return seconds + "." + std::to_string(kSuitePid);
}

std::string
RowDisplay(int row)
{
   return std::to_string(kSuitePid) + (row < 10 ? "0" : "") + std::to_string(row);
}

/*
 * Whether the PID namespace behind nsFd (which this closes) is shown to lie
 * beside ours, not at or below it: its parents lead past ours without
 * meeting it. Where that cannot be told (no descriptor, a kernel without
 * NS_GET_PARENT), the process counts as the row's, as it did before rows
 * ran beside each other: a check that cannot look must not find nothing.
 */
static bool
NamespaceBeside(int nsFd, const struct stat &ours)
{
   if (nsFd < 0) {
      return false;
   }
   for (int depth = 0; depth < 64; depth++) {
      struct stat st;
      if (fstat(nsFd, &st) != 0 || (st.st_dev == ours.st_dev && st.st_ino == ours.st_ino)) {
         close(nsFd);
         return false;
      }
      // NS_GET_PARENT refuses (EPERM) past the namespaces this process can see: the walk passed ours.
      const int parent = ioctl(nsFd, NS_GET_PARENT);
      const bool pastOurs = parent < 0 && errno == EPERM;
      close(nsFd);
      if (parent < 0) {
         return pastOurs;
      }
      nsFd = parent;
   }
   close(nsFd);
   return false;
}

/* Whether the process has not ended: a zombie's stat line shows state Z after its name. */
static bool
Live(const std::string &entry)
{
   const std::string text = ReadWholeFile(entry + "/stat");
   const size_t close = text.rfind(')');
   return close != std::string::npos && text.compare(close, 3, ") Z") != 0;
}

std::vector<pid_t>
LiveRowProcesses(const std::function<bool(pid_t)> &wanted)
{
   std::vector<pid_t> pids;
   struct stat ours;
   const bool known = stat("/proc/self/ns/pid", &ours) == 0;
   DIR *proc = opendir("/proc");
   for (struct dirent *entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
         continue;
      }
      const pid_t pid = (pid_t)atoi(entry->d_name);
      const std::string dir = std::string("/proc/") + entry->d_name;
      if (Live(dir) && wanted(pid) &&
          !(known && NamespaceBeside(open((dir + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC), ours))) {
         pids.push_back(pid);
      }
   }
   if (proc != nullptr) {
      closedir(proc);
   }
   return pids;
}

std::vector<pid_t>
LiveRowProcessesRunning(const std::vector<std::string> &argv)
{
   std::string line;
   for (const std::string &arg : argv) {
      line += arg + '\0';
   }
   return LiveRowProcesses(
      [&](pid_t pid) { return ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline") == line; });
}

std::vector<pid_t>
LiveRowProcessesHolding(const std::string &text)
{
   return LiveRowProcesses([&](pid_t pid) {
      return ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline").find(text) != std::string::npos;
   });
}
