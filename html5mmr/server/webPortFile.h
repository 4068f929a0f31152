/*
 * The port file through which extensionBridge finds the web front: one file
 * per display, "secureWebPort=<port>\nHttpsPort=<port>\n", mode 0444.
 *
 * The file is written in place (never renamed into place), because its
 * reader watches the file's inode. A file of ours left by a killed run is
 * replaced; a link or a file of another user at the path is never followed
 * or overwritten.
 *
 * The port folder is shared by the sessions of every user, so another user
 * can hold the name before the session starts or fill the folder's file
 * system. When the shared file cannot be made or written whole for any
 * reason (no space, quota, a read-only or refusing folder, a name held by
 * something of a user that is neither ours nor root), the file is written
 * instead in the runtime folder that XDG_RUNTIME_DIR names, provided it is
 * a folder of ours that no one else may write (so no other user can make an
 * entry in it), at RuntimePortFile_Path of the display number
 * (hubBridge/runtimePortFile.h). Only a trusted file of root's (or one of ours
 * that cannot be cleared) at the name keeps the port from going there,
 * since the reader takes that file first. Where the shared folder lets
 * users other than root and us remove or rename entries that are not theirs
 * (RuntimePortFile_OthersMayReplace), the port is written to the runtime
 * folder too, and the reader takes that file first. extensionBridge,
 * started by the same user's browser, reads the runtime folder's file
 * whenever the shared name holds no file of its user or root, or the shared
 * folder is one where others may replace it.
 */
#ifndef QV_HTML5MMR_SERVER_WEBPORTFILE_H
#define QV_HTML5MMR_SERVER_WEBPORTFILE_H

#include <stdint.h>

#include <string>

/* The path for the display in DISPLAY (the text after its first ":", or the
 * whole value); empty, with a log line, when DISPLAY is unset or empty. */
std::string GetWebPortPath(void);

/*
 * The path in the runtime folder for the same display; empty when DISPLAY
 * or XDG_RUNTIME_DIR is unset or empty, XDG_RUNTIME_DIR is not absolute, or
 * the display number holds a "/". The folder is checked when it is written.
 */
std::string GetPrivateWebPortPath(void);

/* The file's exact content for the two ports. */
std::string WebPortFileContent(uint16_t webSocketPort, uint16_t httpsPort);

/*
 * Writes the port file, at GetWebPortPath or, when that fails, at
 * GetPrivateWebPortPath (logged, with the shared path's reason); at both
 * when others may replace entries of the shared folder (logged). A file it
 * made but could not write whole is removed again. False when neither path
 * takes the file, with a log line, or, when failure is given, with the
 * reason there instead (what stands at the path, or the system's error, and
 * why the runtime folder could not take it) and nothing logged.
 */
bool WriteWebPortFile(uint16_t webSocketPort, uint16_t httpsPort, std::string *failure = nullptr);

/*
 * Removes the port files that the last successful write made, each only
 * while its path still names the file written (what another user put in
 * its place stays). False, logged, when one could not be removed or no
 * write made any.
 */
bool RemoveWebPortFile(void);

/* Lets a test put port files in its own folder; empty restores the system folder. */
void SetWebPortDirForTest(const std::string &dir);

#endif
