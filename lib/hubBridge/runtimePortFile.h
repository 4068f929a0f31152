/*
 * The port file's place in the user's own runtime folder, where mediaHub
 * writes it when the shared port folder cannot take it or can lose it to
 * another user, and where the same user's extensionBridge reads it before
 * the shared one. Both sides take the path and the check of the runtime
 * folder from here, so they cannot drift apart; mediaHub also takes the
 * check of the shared folder.
 */
#ifndef QV_HUBBRIDGE_RUNTIMEPORTFILE_H
#define QV_HUBBRIDGE_RUNTIMEPORTFILE_H

#include <string>

/* The file's name in the runtime folder, followed by the display number. */
#define RUNTIME_PORT_FILE_PREFIX "quorvane-mrd_mmr."

/*
 * XDG_RUNTIME_DIR (its trailing slashes dropped), "/", the prefix and
 * displayNumber; empty when XDG_RUNTIME_DIR is unset or not an absolute
 * path, or when displayNumber holds a "/".
 */
std::string RuntimePortFile_Path(const std::string &displayNumber);

/*
 * Opens the folder of path (a link is not followed) when it is a folder of
 * the effective user's that neither group nor others may write, so that no
 * other user can have made or can replace an entry in it; -1 otherwise, with
 * the reason in why ("runtime folder DIR ...") when why is not null.
 */
int RuntimePortFile_OpenFolder(const std::string &path, std::string *why);

/*
 * Whether users other than root and the effective user can remove or rename
 * entries of the open folder dirFd that are not theirs: it belongs to
 * another user, or group or others may write it without the sticky bit. A
 * file there can then be swapped after it is published. True when dirFd
 * cannot be examined.
 */
bool RuntimePortFile_OthersMayReplace(int dirFd);

#endif
