/*
 * Reads and changes ids by system call number, bypassing the C library's wrappers. The raise and
 * drop pair keeps no state here: both ask the kernel for the current effective id, and the caller
 * carries the replaced id from one to the other.
 */
#include "misc/idLinux.h"

#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "public/verify.h"

int
Id_SysSetuid(uid_t uid)
{
   return (int)syscall(SYS_setuid, uid);
}

int
Id_SysSetgid(gid_t gid)
{
   return (int)syscall(SYS_setgid, gid);
}

int
Id_SysSetresuid(uid_t ruid, uid_t euid, uid_t suid)
{
   return (int)syscall(SYS_setresuid, ruid, euid, suid);
}

int
Id_SysSetresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
   return (int)syscall(SYS_setresgid, rgid, egid, sgid);
}

int
Id_SysSetreuid(uid_t ruid, uid_t euid)
{
   return (int)syscall(SYS_setreuid, ruid, euid);
}

int
Id_SysSetregid(gid_t rgid, gid_t egid)
{
   return (int)syscall(SYS_setregid, rgid, egid);
}

/* The kernel's answer for the calling thread, whatever the library caches. */
static uid_t
ThreadEffectiveUid(void)
{
   uid_t ruid, euid, suid;
   if (syscall(SYS_getresuid, &ruid, &euid, &suid) != 0) {
      return (uid_t)-1;
   }
   return euid;
}

uid_t
Id_RaiseToRoot(void)
{
   uid_t euid = ThreadEffectiveUid();
   VERIFY(euid != (uid_t)-1);
   if (euid == 0) {
      return (uid_t)-1;
   }
   // Real and saved ids stay as they are, so ids 1000/1000/0 become 1000/0/0, and the drop
   // restores 1000/1000/0, from which the thread can raise again.
   Id_SysSetresuid((uid_t)-1, 0, (uid_t)-1);
   return euid;
}

void
Id_DropFromRoot(uid_t uid)
{
   if (uid == (uid_t)-1 || uid == ThreadEffectiveUid()) {
      return;
   }
   Id_SysSetresuid((uid_t)-1, uid, (uid_t)-1);
}

bool
Id_IsSetUGid(void)
{
   uid_t ruid, euid, suid;
   gid_t rgid, egid, sgid;
   if (syscall(SYS_getresuid, &ruid, &euid, &suid) != 0 || syscall(SYS_getresgid, &rgid, &egid, &sgid) != 0) {
      return true;
   }
   // The kernel sets this at exec, also for file capabilities, which leave the ids equal; the
   // comparison below catches ids that differ now.
   if (getauxval(AT_SECURE) != 0) {
      return true;
   }
   return ruid != euid || ruid != suid || rgid != egid || rgid != sgid;
}
