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
 * can hold the name before the session starts (a file of theirs, or one of
 * root's that they moved there, which neither of us may remove) or fill the
 * folder's file system. When the shared file cannot be made or written
 * whole for any reason, the file is written instead in the runtime folder
 * that XDG_RUNTIME_DIR names, provided it is a folder of ours that no one
 * else may write (so no other user can make an entry in it), at
 * RuntimePortFile_Path of the display number (hubBridge/runtimePortFile.h).
 * Where the shared folder lets users other than root and us remove or
 * rename entries that are not theirs (RuntimePortFile_OthersMayReplace),
 * the port is written to the runtime folder too. extensionBridge, started
 * by the same user's browser, reads the runtime folder's file first
 * whenever it is there, so a write that publishes only the shared file
 * first removes one that an earlier run of ours left in the runtime folder.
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
 * when others may replace entries of the shared folder (logged). A file of
 * ours at GetPrivateWebPortPath is removed first. A file it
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
