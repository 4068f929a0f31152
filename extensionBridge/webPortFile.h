/*
 * Reading the port file that mediaHub publishes: its path from DISPLAY, and
 * the secure WebSocket port in its "secureWebPort=" line.
 *
 * The folder is shared by every session of the host, so the file is trusted
 * only when it is a regular file (a link is not followed) that belongs to us
 * or to root and that neither group nor others may write; it is opened
 * without blocking (a FIFO cannot stall the reader) and read only up to
 * WEB_PORT_FILE_MAX_BYTES.
 *
 * Another user can hold the shared name before the session (a file of
 * theirs, or one of root's that they moved there), fill the folder, or,
 * where the folder lets users other than root and us remove entries that
 * are not theirs, swap the file after it is published; mediaHub then writes
 * the file in the user's runtime folder instead or as well
 * (RuntimePortFile_Path of hubBridge/runtimePortFile.h, the same rule as
 * mediaHub's). That file is read first whenever it is there and trusted,
 * and only while the runtime folder is a folder of ours that no one else
 * may write; a mediaHub that publishes only the shared file removes an old
 * one of its user's there first.
 */
#ifndef QV_EXTENSIONBRIDGE_WEBPORTFILE_H
#define QV_EXTENSIONBRIDGE_WEBPORTFILE_H

#include <string>

#define WEB_PORT_FILE_PREFIX "/var/quorvane/mrd_desktop/mrd_mmr."
#define WEB_PORT_LINE_KEY "secureWebPort="
/* Longest port file accepted; mediaHub's is some 40 bytes. */
const long WEB_PORT_FILE_MAX_BYTES = 4096;

/*
 * WEB_PORT_FILE_PREFIX followed by DISPLAY after its first ":" (all of it
 * when it holds none); empty, with an ERROR line, when DISPLAY is unset or
 * empty.
 */
std::string GetWebPortPath();

/*
 * RuntimePortFile_Path of the display number; empty when DISPLAY is unset
 * or empty, or when that path is.
 */
std::string GetPrivateWebPortPath();

/*
 * A descriptor of the trusted port file at path (close-on-exec), or -1
 * (errno set; EPERM for a file that is not trusted).
 */
int WebPortFile_OpenTrusted(const std::string &path);

/*
 * The port in the first line of text that begins with "secureWebPort=": the
 * rest of that line when it is 1 to 5 digits with a value in 1..65535, else
 * empty.
 */
std::string WebPortFile_ParsePort(const std::string &text);

/*
 * A descriptor of the port file that mediaHub published, and its path: the
 * trusted file at webPortPrivatePath while its folder is a folder (not a
 * link) of ours that neither group nor others may write; else the trusted
 * file at webPortPath. -1 when neither, with errno and path those of
 * webPortPath.
 */
int WebPortFile_OpenPublished(std::string *path);

/* The port in the published file (WebPortFile_OpenPublished), or empty (ERROR line) when it cannot be read or has none. */
std::string WebPortFile_ReadPort();

/* The same for the trusted file at path. */
std::string WebPortFile_ReadPortAt(const std::string &path);

/*
 * The port to hand out: the port of WebPortFile_ReadPort while a listener
 * of ours holds it (extensionBridge/webPortListener.h); empty, as for a
 * missing file, otherwise (an INFO line; a socket table that cannot be read
 * is said once by the listener check).
 */
std::string RetrievePortNumber();

#endif
