/*
 * Gives a uid a name-service record first and a logind session second, since the unit is started
 * under the account's name. Start moves from checks that change nothing to the record files and
 * then the unit, and marks recorded_ and unit_ just before each step that Stop has to undo. Stop
 * goes by those two marks, so it also clears up after a Start that failed halfway, and a second
 * call finds nothing left to do.
 */
#include "support/loginSession.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/childProcess.h"

namespace {

const char kUserRecords[] = "/run/userdb";

std::string
RecordPath(const std::string &name, const char *kind)
{
   return std::string(kUserRecords) + "/" + name + "." + kind;
}

}  // namespace

LoginSession::~LoginSession()
{
   Stop();
}

bool
LoginSession::Start(uid_t uid, std::string &why)
{
   struct stat st;
   if (lstat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode) || access("/usr/bin/loginctl", X_OK) != 0) {
      why = "no systemd with logind here";
      return false;
   }
   uid_ = uid;
   const std::string id = std::to_string(uid);
   const std::string name = "qvrow" + id;
   // A clash returns before recorded_ is set, so Stop never unlinks records that this object did
   // not write.
   if (getpwnam(name.c_str()) != nullptr || getpwuid(uid) != nullptr) {
      why = "an account " + name + " or of uid " + id + " is there already";
      return false;
   }
   mkdir(kUserRecords, 0755);
   recorded_ = true;
   std::ofstream(RecordPath(name, "user"))
      << "{\"userName\":\"" << name << "\",\"uid\":" << id << ",\"gid\":" << id
      << ",\"homeDirectory\":\"/nonexistent\",\"shell\":\"/bin/sh\",\"disposition\":\"regular\"}\n";
   std::ofstream(RecordPath(name, "group")) << "{\"groupName\":\"" << name << "\",\"gid\":" << id << "}\n";
   // Lookups by number open a file named after the id, so 64961.user links to qvrow64961.user. The
   // target is relative to the folder.
   symlink((name + ".user").c_str(), RecordPath(id, "user").c_str());
   symlink((name + ".group").c_str(), RecordPath(id, "group").c_str());
   if (getpwnam(name.c_str()) == nullptr) {
      why = "this machine's name service reads no user record of /run/userdb (no nss-systemd)";
      Stop();
      return false;
   }
   unit_ = "qv-row-session-" + id + "-" + std::to_string(getpid()) + ".service";
   const int status = RunCommand({"systemd-run", "--quiet", "--unit=" + unit_, "--uid=" + name, "-p",
                                  "PAMName=login", "/bin/sleep", "600"});
   const std::string runtime = "/run/user/" + id;
   // The folder counts only once it belongs to uid, not as soon as something has that path.
   if (status != 0 || !WaitUntil(30000, [&] {
          return stat(runtime.c_str(), &st) == 0 && st.st_uid == uid && S_ISDIR(st.st_mode);
       })) {
      why = "logind gave " + name + " no session with " + runtime + " (systemd-run: " + std::to_string(status) + ")";
      Stop();
      return false;
   }
   runtime_ = runtime;
   return true;
}

void
LoginSession::Stop()
{
   if (!unit_.empty()) {
      // The records go last, so that the account still resolves while logind ends the session and
      // removes the folder.
      RunCommand({"systemctl", "stop", unit_});
      RunCommand({"loginctl", "terminate-user", std::to_string(uid_)});
      const std::string runtime = "/run/user/" + std::to_string(uid_);
      struct stat st;
      WaitUntil(30000, [&] { return stat(runtime.c_str(), &st) != 0; });
      unit_.clear();
   }
   if (recorded_) {
      const std::string id = std::to_string(uid_), name = "qvrow" + id;
      for (const std::string &path : {RecordPath(id, "user"), RecordPath(id, "group"), RecordPath(name, "user"),
                                      RecordPath(name, "group")}) {
         unlink(path.c_str());
      }
      recorded_ = false;
   }
   runtime_.clear();
}
