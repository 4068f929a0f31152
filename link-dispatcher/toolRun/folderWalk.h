/*
 * The walk that root takes to a folder of a user's or to one it puts into a
 * tool's run (toolRunFolderCover.h, install/accountFiles.h), without ever
 * resolving a path as root: from "/", one component at a time, each opened
 * with O_PATH|O_NOFOLLOW. A link is followed only above the guarded folders
 * and only where no one but root could have made it or can change it (a
 * link of root's in a folder of root's that no one else may write, or that
 * is sticky): the system's own layout (/var/lock, a /home elsewhere). Below
 * a guarded folder no link is followed at all, and each folder may be held
 * to an owner (an account, or root); a folder that someone but root may
 * write can guard what lies below it too (FolderWalkRules::guardWritable).
 * "." and ".." are taken from the folders walked, as the kernel takes them.
 * Every descriptor is O_CLOEXEC and closed with its walk.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_FOLDERWALK_H
#define QV_LINKDISPATCHER_TOOLRUN_FOLDERWALK_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

/* How many links one walk follows, as the kernel's own bound. */
#define FOLDER_WALK_LINK_LIMIT 40

enum FolderWalkEnd {
   FOLDER_WALK_REACHED,      // the last step is the folder
   FOLDER_WALK_MISSING,      // a component does not exist or is no folder (error, at)
   FOLDER_WALK_LINK_BELOW,   // a link below a guarded folder (at): not followed
   FOLDER_WALK_OTHERS_LINK,  // above the guarded folders, a link that someone but root made or can change (at)
   FOLDER_WALK_OWNER,        // below a guarded folder, a folder of neither the owner nor root (at, atOwner)
   FOLDER_WALK_FAILED,       // any other failure (error, at)
};

struct FolderWalkStep {
   std::string path;        // its path, every link resolved: "/" for the first
   int fd = -1;             // O_PATH
   struct stat st = {};
   bool rootsPath = false;  // no one but root can change what this path names, nor any path above it
   bool othersWrite = false;  // someone but root may write this folder, or one above it on the walk
};

struct FolderWalkRules {
   std::vector<std::string> guarded;  // folders by their real paths
   bool guardWritable = false;        // each folder that someone but root may write is a guarded one too
   bool ownerChecked = false;         // below a guarded folder, each folder is root's or owner's
   uid_t owner = 0;
};

class FolderWalk {
public:
   FolderWalk() = default;
   ~FolderWalk();
   FolderWalk(FolderWalk &&other) noexcept;
   FolderWalk &operator=(FolderWalk &&other) noexcept;
   FolderWalk(const FolderWalk &) = delete;
   FolderWalk &operator=(const FolderWalk &) = delete;

   FolderWalkEnd end = FOLDER_WALK_FAILED;
   int error = 0;
   std::string at;                     // the component's path where the walk ended, when not reached
   uid_t atOwner = 0;
   std::vector<FolderWalkStep> steps;  // from "/" down to the last folder reached

   bool Reached() const { return end == FOLDER_WALK_REACHED; }
   const FolderWalkStep &Folder() const { return steps.back(); }
};

/* Walks to the folder at the absolute path under the rules. */
FolderWalk FolderWalk_Open(const std::string &path, const FolderWalkRules &rules);

/* Whether path lies strictly below folder; both absolute, without "." or ".." ("/" holds every other path). */
bool FolderWalk_Below(const std::string &path, const std::string &folder);

#endif
