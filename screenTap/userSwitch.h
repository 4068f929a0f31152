/*
 * Becoming the session's user for good: groups, group and user of every
 * thread of the process, as the system library changes them.
 */
#ifndef QV_SCREENTAP_USERSWITCH_H
#define QV_SCREENTAP_USERSWITCH_H

#include <sys/types.h>

#include <string>

/*
 * Switches the real, effective and saved ids of the whole process to uid,
 * with the account's group and supplementary groups, and checks that they
 * hold. False with the reason logged when uid names no account or any step
 * fails; the process may then be partly switched, and the caller must not go
 * on as that user.
 */
bool UserSwitch_To(uid_t uid);

/* The account of uid: its name, group and home (each pointer may be null); false when uid names none. */
bool UserSwitch_LookUpAccount(uid_t uid, std::string *name, gid_t *gid, std::string *home);

/* The account name of the process's real uid; false when it has none. */
bool UserSwitch_RealUserName(std::string *name);

#endif
