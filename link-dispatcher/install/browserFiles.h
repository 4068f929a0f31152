/*
 * The browsers' machine-wide files that install puts in place: the
 * native-messaging host manifest and the managed URL allow list, copied
 * from the plug-in folder into Chrome's and Edge's folders. Each copy
 * replaces its target whole (never a half-written file), keeps the
 * source's mode less group and other write, and belongs to root.
 */
#ifndef QV_LINKDISPATCHER_INSTALL_BROWSERFILES_H
#define QV_LINKDISPATCHER_INSTALL_BROWSERFILES_H

/* The manifest for Chrome, then for Edge; true when at least one copy was made. */
bool InstallNativeMessagingHostInSystem();

/* The allow list for Chrome, then for Edge; true only when both copies were made. */
bool CreateUrlAllowlistInSystem();

#endif
