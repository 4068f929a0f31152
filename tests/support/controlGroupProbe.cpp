#include "support/controlGroupProbe.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "support/scratchDir.h"

namespace {

// The file systems' magic numbers (statfs(2)); spelled here so that the answer owes nothing to the runner's headers.
const unsigned long kCgroup2Magic = 0x63677270;
const unsigned long kCgroup1Magic = 0x27e0eb;

struct Hierarchy {
   const char *name;        // for the answer's why
   const char *type;        // in /proc/self/mounts
   const char *controller;  // the v1 controller it must carry; null for v2
   unsigned long magic;
};

const Hierarchy kV2 = {"cgroup v2", "cgroup2", nullptr, kCgroup2Magic};
const Hierarchy kV1Freezer = {"the v1 freezer", "cgroup", "freezer", kCgroup1Magic};

/* A field of /proc/self/mounts, whose blanks and backslashes are written as octal escapes. */
std::string
Unescaped(const std::string &field)
{
   std::string text;
   for (size_t i = 0; i < field.size(); i++) {
      if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
         text += (char)((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
         i += 3;
      } else {
         text += field[i];
      }
   }
   return text;
}

bool
HasWord(const std::string &list, const std::string &word)
{
   std::istringstream words(list);
   for (std::string one; std::getline(words, one, ',');) {
      if (one == word) {
         return true;
      }
   }
   return false;
}

/* The mount points of the hierarchy, the latest mounted last. */
std::vector<std::string>
MountPoints(const Hierarchy &hierarchy)
{
   std::vector<std::string> points;
   std::istringstream table(ReadWholeFile("/proc/self/mounts"));
   for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string device, point, type, options;
      if (fields >> device >> point >> type >> options && type == hierarchy.type &&
          (hierarchy.controller == nullptr || HasWord(options, hierarchy.controller))) {
         points.push_back(Unescaped(point));
      }
   }
   return points;
}

/* This process's group in the hierarchy, from /proc/self/cgroup ("0::PATH" for v2, "N:CONTROLLERS:PATH" for v1). */
bool
OwnGroupPath(const Hierarchy &hierarchy, std::string &path)
{
   std::istringstream lines(ReadWholeFile("/proc/self/cgroup"));
   for (std::string line; std::getline(lines, line);) {
      const size_t first = line.find(':');
      const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
      if (second == std::string::npos) {
         continue;
      }
      const std::string controllers = line.substr(first + 1, second - first - 1);
      if (hierarchy.controller == nullptr ? line.compare(0, 2, "0:") == 0 && controllers.empty()
                                          : HasWord(controllers, hierarchy.controller)) {
         path = line.substr(second + 1);
         return true;
      }
   }
   return false;
}

bool
ListsThisProcess(const std::string &folder)
{
   std::istringstream pids(ReadWholeFile(folder + "/cgroup.procs"));
   for (long pid; pids >> pid;) {
      if (pid == (long)getpid()) {
         return true;
      }
   }
   return false;
}

/*
 * The folder of this process's group below one of the hierarchy's mount
 * points: the group's path below the point, or a tail of it where the point
 * shows a group below the hierarchy's root (a container's). "" and why.
 */
std::string
OwnGroupFolder(const Hierarchy &hierarchy, std::string &why)
{
   std::string path;
   if (!OwnGroupPath(hierarchy, path)) {
      why = "/proc/self/cgroup names no group of it";
      return "";
   }
   const std::vector<std::string> points = MountPoints(hierarchy);
   if (points.empty()) {
      why = "none is mounted";
      return "";
   }
   std::string covered;
   bool looked = false;
   for (auto point = points.rbegin(); point != points.rend(); ++point) {
      struct statfs fs;
      if (statfs(point->c_str(), &fs) != 0 || (unsigned long)fs.f_type != hierarchy.magic) {
         covered += (covered.empty() ? "" : ", ") + *point;
         continue;
      }
      looked = true;
      // The group's whole path first, then ever shorter tails of it, down to the mount point itself.
      std::vector<std::string> tails;
      for (size_t from = 0; from != std::string::npos; from = path.find('/', from + 1)) {
         tails.push_back(path.substr(from));
      }
      tails.push_back("");
      for (const std::string &tail : tails) {
         const std::string folder = *point + (tail == "/" ? "" : tail);
         if (ListsThisProcess(folder)) {
            return folder;
         }
      }
   }
   why = looked ? "this process's group " + path + " lists it in no folder of its mounts"
                : "its mounts are covered by another file system (" + covered + ")";
   return "";
}

/* Makes a child group in folder, looks at what it offers and removes it: the kind, or none and why. */
ChildGroupKind
ChildGroupIn(const Hierarchy &hierarchy, const std::string &folder, std::string &why)
{
   struct stat st;
   if (stat(folder.c_str(), &st) != 0) {
      why = folder + ": " + strerror(errno);
      return ChildGroupKind::kNone;
   }
   if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
      std::ostringstream owner;
      owner << folder << " is not root's alone (uid " << st.st_uid << ", mode " << std::oct << (st.st_mode & 0777)
            << ")";
      why = owner.str();
      return ChildGroupKind::kNone;
   }
   std::string child;
   for (int n = 0; child.empty(); n++) {
      const std::string name = folder + "/qv-probe-" + std::to_string(getpid()) + "-" + std::to_string(n);
      if (mkdir(name.c_str(), 0755) == 0) {
         child = name;
      } else if (errno != EEXIST || n == 8) {
         why = "cannot make a group in " + folder + ": " + strerror(errno);
         return ChildGroupKind::kNone;
      }
   }
   const int procs = open((child + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
   const int procsError = errno;
   const auto offers = [&](const char *file) { return access((child + "/" + file).c_str(), W_OK) == 0; };
   ChildGroupKind kind = ChildGroupKind::kNone;
   if (procs < 0) {
      why = "cannot open a new group's cgroup.procs: " + std::string(strerror(procsError));
   } else if (hierarchy.controller != nullptr) {
      kind = offers("freezer.state") ? ChildGroupKind::kV1Freezer : ChildGroupKind::kNone;
      why = kind == ChildGroupKind::kNone ? "a new group has no freezer.state" : "";
   } else if (offers("cgroup.kill")) {
      kind = ChildGroupKind::kV2Kill;
   } else {
      kind = offers("cgroup.freeze") ? ChildGroupKind::kV2Freeze : ChildGroupKind::kNone;
      why = kind == ChildGroupKind::kNone ? "a new group has neither cgroup.kill nor cgroup.freeze"
                                          : "a new group has no cgroup.kill (a kernel before 5.14)";
   }
   if (procs >= 0) {
      close(procs);
   }
   rmdir(child.c_str());
   return kind;
}

ChildGroupKind
ProbeHierarchy(const Hierarchy &hierarchy, std::string &why)
{
   const std::string folder = OwnGroupFolder(hierarchy, why);
   return folder.empty() ? ChildGroupKind::kNone : ChildGroupIn(hierarchy, folder, why);
}

}  // namespace

ChildGroupAnswer
ProbeChildGroup(bool withV2)
{
   ChildGroupAnswer answer;
   if (withV2) {
      std::string why;
      answer.kind = ProbeHierarchy(kV2, why);
      if (answer.kind == ChildGroupKind::kV2Kill) {
         return answer;
      }
      answer.why = std::string(kV2.name) + ": " + why;
   }
   if (answer.kind == ChildGroupKind::kNone) {
      std::string why;
      answer.kind = ProbeHierarchy(kV1Freezer, why);
      if (answer.kind == ChildGroupKind::kNone) {
         answer.why += (answer.why.empty() ? "" : "; ") + std::string(kV1Freezer.name) + ": " + why;
      }
   }
   return answer;
}

const char *
ChildGroupKindName(ChildGroupKind kind)
{
   switch (kind) {
   case ChildGroupKind::kV2Kill:
      return "cgroup.kill";
   case ChildGroupKind::kV2Freeze:
      return "cgroup.freeze";
   case ChildGroupKind::kV1Freezer:
      return "the v1 freezer";
   case ChildGroupKind::kNone:
      break;
   }
   return "none";
}
