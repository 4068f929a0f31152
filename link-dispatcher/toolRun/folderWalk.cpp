/*
 * Opens a folder by walking its absolute path one name at a time, keeping an open descriptor and
 * the stat of each folder passed. FolderWalk_Open takes names off a queue and moves along a stack
 * of steps: a folder is pushed, ".." pops one, and a followed link puts its target's names at the
 * front of the queue. Each check uses the descriptor just opened, so what is checked is also what
 * is walked on from. The stack belongs to the returned FolderWalk, whose destructor closes it,
 * also after a walk that ended early.
 */
#include "link-dispatcher/toolRun/folderWalk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <deque>

FolderWalk::~FolderWalk()
{
   for (FolderWalkStep &step : steps) {
      if (step.fd >= 0) {
         close(step.fd);
      }
   }
}

FolderWalk::FolderWalk(FolderWalk &&other) noexcept
   : end(other.end), error(other.error), at(std::move(other.at)), atOwner(other.atOwner),
     steps(std::move(other.steps))
{
   // A moved-from vector may hold anything, so it is emptied: a descriptor left in both walks
   // would be closed twice.
   other.steps.clear();
}

FolderWalk &
FolderWalk::operator=(FolderWalk &&other) noexcept
{
   // Without this test a self-move would close the descriptors it is about to keep.
   if (this != &other) {
      for (FolderWalkStep &step : steps) {
         if (step.fd >= 0) {
            close(step.fd);
         }
      }
      end = other.end;
      error = other.error;
      at = std::move(other.at);
      atOwner = other.atOwner;
      steps = std::move(other.steps);
      other.steps.clear();
   }
   return *this;
}

bool
FolderWalk_Below(const std::string &path, const std::string &folder)
{
   if (folder == "/") {
      return path.size() > 1 && path[0] == '/';
   }
   // The slash after the prefix keeps whole names apart: "/homes/x" is not below "/home", since
   // its character 5 is 's'. The size test comes first, so a folder is not below itself.
   return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

static bool
BelowAny(const std::string &path, const std::vector<std::string> &folders)
{
   for (const std::string &folder : folders) {
      if (FolderWalk_Below(path, folder)) {
         return true;
      }
   }
   return false;
}

/* The names of a path, in order, without empty ones and "." ("..", which depends on the folders walked, stays). */
static std::deque<std::string>
Components(const std::string &path)
{
   std::deque<std::string> names;
   size_t start = 0;
   // "/var//lock/" gives "var" and "lock"; after the last slash start equals the size, which still
   // yields one empty name and ends the loop.
   while (start <= path.size()) {
      size_t end = path.find('/', start);
      const std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!name.empty() && name != ".") {
         names.push_back(name);
      }
      if (end == std::string::npos) {
         break;
      }
      start = end + 1;
   }
   return names;
}

/* A folder that someone but root may write: another owner's, or open to its group or to all (an access list's
 * entries show in the group bits). */
static bool
OthersMayWrite(const struct stat &folder)
{
   return folder.st_uid != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

/* An entry of root's in a folder of root's that no one else may write, or that is sticky: only root changes it. */
static bool
OnlyRootChanges(const struct stat &folder, const struct stat &entry)
{
   return entry.st_uid == 0 && folder.st_uid == 0 &&
          ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0);
}

// Hands back a reference to the caller's walk, which can't be copied, hence the std::move at each
// return. The steps stay as they are, so the folders reached so far remain open.
static FolderWalk &
Ended(FolderWalk &walk, FolderWalkEnd end, int error, const std::string &at)
{
   walk.end = end;
   walk.error = error;
   walk.at = at;
   return walk;
}

FolderWalk
FolderWalk_Open(const std::string &path, const FolderWalkRules &rules)
{
   FolderWalk walk;
   if (path.empty() || path[0] != '/') {
      return std::move(Ended(walk, FOLDER_WALK_FAILED, EINVAL, path));
   }
   FolderWalkStep root;
   root.path = "/";
   root.fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
   if (root.fd < 0 || fstat(root.fd, &root.st) != 0) {
      const int error = errno;
      if (root.fd >= 0) {
         close(root.fd);
      }
      return std::move(Ended(walk, FOLDER_WALK_FAILED, error, "/"));
   }
   root.rootsPath = true;
   root.othersWrite = OthersMayWrite(root.st);
   walk.steps.push_back(root);
   std::deque<std::string> left = Components(path);
   int links = 0;
   while (!left.empty()) {
      const std::string name = left.front();
      left.pop_front();
      // Dropping the last step returns to the folder really walked, even after a link. At "/" the
      // name has no effect, so the first step always stays.
      if (name == "..") {
         if (walk.steps.size() > 1) {
            close(walk.steps.back().fd);
            walk.steps.pop_back();
         }
         continue;
      }
      // This reference points into the vector and holds only until steps changes; the push at the
      // end of the loop comes after its last use.
      const FolderWalkStep &parent = walk.steps.back();
      FolderWalkStep step;
      step.path = parent.path + (parent.path == "/" ? "" : "/") + name;
      const bool below = BelowAny(step.path, rules.guarded) || (rules.guardWritable && parent.othersWrite);
      // O_PATH with O_NOFOLLOW opens a link itself, and opens a device or pipe without acting on
      // it; the type is judged afterwards from fstat.
      step.fd = openat(parent.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (step.fd < 0) {
         const int error = errno;
         return std::move(Ended(walk, error == ENOENT || error == ENOTDIR ? FOLDER_WALK_MISSING : FOLDER_WALK_FAILED,
                                error, step.path));
      }
      if (fstat(step.fd, &step.st) != 0) {
         const int error = errno;
         close(step.fd);
         return std::move(Ended(walk, FOLDER_WALK_FAILED, error, step.path));
      }
      const bool onlyRoot = OnlyRootChanges(parent.st, step.st);
      if (S_ISLNK(step.st.st_mode)) {
         char target[PATH_MAX];
         // The empty name reads the very link that was opened and checked, not whatever bears its
         // name now. A link that won't be followed isn't read, and errno is saved before close can
         // change it.
         const ssize_t size = below || !onlyRoot ? -1 : readlinkat(step.fd, "", target, sizeof target);
         const int error = errno;
         close(step.fd);
         if (below) {
            return std::move(Ended(walk, FOLDER_WALK_LINK_BELOW, ELOOP, step.path));
         }
         if (!onlyRoot) {
            return std::move(Ended(walk, FOLDER_WALK_OTHERS_LINK, ELOOP, step.path));
         }
         if (size == 0) {
            return std::move(Ended(walk, FOLDER_WALK_MISSING, ENOENT, step.path));
         }
         // The 41st link fails. A target that fills the buffer may have been cut short, so it is
         // refused too.
         if (++links > FOLDER_WALK_LINK_LIMIT || size < 0 || size >= (ssize_t)sizeof target) {
            return std::move(Ended(walk, FOLDER_WALK_FAILED, size < 0 ? error : ELOOP, step.path));
         }
         const std::string text(target, (size_t)size);
         std::deque<std::string> ahead = Components(text);
         // With "/var/lock" linking to "/run/lock", a walk to "/var/lock/x" has only "x" left here
         // and goes on with "run", "lock", "x". The link itself is never pushed, so a relative
         // target starts from the folder that holds it.
         left.insert(left.begin(), ahead.begin(), ahead.end());
         if (text[0] == '/') {
            while (walk.steps.size() > 1) {
               close(walk.steps.back().fd);
               walk.steps.pop_back();
            }
         }
         continue;
      }
      if (!S_ISDIR(step.st.st_mode)) {
         close(step.fd);
         return std::move(Ended(walk, FOLDER_WALK_MISSING, ENOTDIR, step.path));
      }
      if (below && rules.ownerChecked && step.st.st_uid != 0 && step.st.st_uid != rules.owner) {
         walk.atOwner = step.st.st_uid;
         close(step.fd);
         return std::move(Ended(walk, FOLDER_WALK_OWNER, EPERM, step.path));
      }
      // Both flags pass down the walk but differ in a sticky folder: below a root-owned /tmp of
      // mode 1777, a folder of root's keeps rootsPath, yet othersWrite is set for it and for all
      // below.
      step.rootsPath = parent.rootsPath && onlyRoot;
      step.othersWrite = parent.othersWrite || OthersMayWrite(step.st);
      walk.steps.push_back(step);
   }
   // Set only once no name is left; the path "/" gets here at once with its single step.
   walk.end = FOLDER_WALK_REACHED;
   return walk;
}
