/*
 * The effective user and group of the calling thread. Every call here goes to
 * the kernel as a raw system call, which changes the credentials of the
 * calling thread only; the system library's functions of the same names would
 * change them for every thread of the process. A thread that raises itself to
 * root must drop back before it lets other work run on it.
 */
#ifndef QV_MISC_IDLINUX_H
#define QV_MISC_IDLINUX_H

#include <sys/types.h>

/* The system call's result: 0, or -1 with errno. An id of (uid_t)-1 keeps that id. */
int Id_SysSetuid(uid_t uid);
int Id_SysSetgid(gid_t gid);
int Id_SysSetresuid(uid_t ruid, uid_t euid, uid_t suid);
int Id_SysSetresgid(gid_t rgid, gid_t egid, gid_t sgid);
int Id_SysSetreuid(uid_t ruid, uid_t euid);
int Id_SysSetregid(gid_t rgid, gid_t egid);

/*
 * Makes root the effective user and answers the effective user it replaced,
 * or (uid_t)-1 when it was root already (nothing changes). Keep the answer and
 * give it to Id_DropFromRoot after the privileged work: the pair leaves a root
 * caller as root.
 */
uid_t Id_RaiseToRoot(void);
/* Makes uid the effective user, unless it is (uid_t)-1 or the effective user already. */
void Id_DropFromRoot(uid_t uid);

/*
 * True for a process running with rights it was not started with: the kernel
 * marked it secure, or its real, effective and saved user (or group) ids
 * differ, or they cannot be read.
 */
bool Id_IsSetUGid(void);

#endif
