/*
 * Configuration: typed getters over the process's preference layers.
 *
 * A key is looked up in six layers, the first layer that holds it deciding:
 * global settings (libdir + "/settings"), non-persistent values set by the
 * program, the user's preferences ("~/.quorvane/preferences"), the user's
 * defaults ("~/.quorvane/config"), the host defaults ("/etc/quorvane/config")
 * and the site defaults (libdir + "/config"). libdir is the host defaults'
 * "libdir", by default "/usr/lib/quorvane".
 *
 * A getter called before Preference_Setup (or after Preference_Teardown)
 * answers its default and logs "PREF early PreferenceGet(<key>), using
 * default". A key that no layer sets answers the default of the first lookup
 * that passed a non-zero default, for the rest of the process (booleans
 * excepted: they always answer the caller's default).
 *
 * Every lookup runs under the recursive "preferenceLock"; any thread may call
 * the getters. Setup and teardown happen once each, at start and at exit.
 * Strings the getters answer are new copies the caller frees.
 */
#ifndef QV_CONFIG_CONFIG_H
#define QV_CONFIG_CONFIG_H

#include <stdarg.h>
#include <stdint.h>

#include "misc/panicRoutine.h"

/* Keys built from a format are cut to this many bytes, NUL included. */
#define CONFIG_KEY_SIZE 1024

/* The values of a tri-state setting. */
#define CONFIG_TRISTATE_FALSE 0
#define CONFIG_TRISTATE_TRUE 1
#define CONFIG_TRISTATE_DEFAULT (-1)

/* Getters with a formatted key (printf-style format and its arguments). */
char *Config_GetStringFmt(const char *def, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
char *Config_GetStringFmtAlt(const char *def, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
/* The value, or the default when it is what the lookup answers, with "~" and "$NAME" expanded. */
char *Config_GetPathFmt(const char *def, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
bool Config_GetBoolFmt(bool def, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
int32_t Config_GetInt32Fmt(int32_t def, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
int64_t Config_GetInt64Fmt(int64_t def, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
/* 1 true, 0 false, -1 default. */
int Config_GetTristateFmt(int def, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
double Config_GetDoubleFmt(double def, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
/* True when no layer sets the key (an entry that only holds a default does not count). */
bool Config_IsUnsetFmt(const char *fmt, ...) QV_PRINTF_FORMAT(1, 2);

/* The value, or fallback when the value is -1 (default). */
int Config_ResolveTristate(int fallback, int value);

/* Plain lookups with the key as it stands. */
bool Preference_LookupBool(bool def, const char *key);
int Preference_LookupTristate(int def, const char *key);
int32_t Preference_LookupInt32(int32_t def, const char *key);
int64_t Preference_LookupInt64(int64_t def, const char *key);
double Preference_LookupDouble(double def, const char *key);
/* A new copy of the value; null for a null value. */
char *Preference_LookupString(const char *def, const char *key);
/* As Preference_LookupString, with "~" and "$NAME" expanded. */
char *Preference_LookupPath(const char *def, const char *key);
/*
 * A new copy of the value that the host's own layers give (global settings,
 * host defaults, site defaults), or of def: for a setting that a process
 * running as root acts on, which no user's file may choose.
 */
char *Preference_LookupHostString(const char *def, const char *key);
/* True before setup, and when every layer lacks the key or holds only a default for it. */
bool Preference_IsUnset(const char *key);

/*
 * Creates and loads the layers once; later calls (from any thread) do
 * nothing. Both answer true.
 *
 * Preference_SetupWithoutUser never reads the invoking user's files: the
 * form for a process that runs as root on a user's behalf (installing,
 * setting up the system), whose log path and settings must not come from
 * that user. Whichever setup runs first decides for the process.
 *
 * Whatever the call, the user's files are skipped when the host defaults set
 * "disableUserPreferences", and when the real and effective user ids differ.
 */
bool Preference_Setup(void);
bool Preference_SetupWithoutUser(void);

/* Frees the layers; later lookups answer their defaults. Not while another thread looks up. */
void Preference_Teardown(void);

/*
 * Applies "name=value" to the non-persistent layer. With replace false a name
 * the layer already defines keeps its value. Problems are not reported. The
 * layers must exist.
 */
void Preference_SetAssignment(const char *assignment, bool replace);

/* Logs each layer's file and entries at info level. The layers must exist. */
void Preference_LogAll(void);

/*
 * Moves the fixed places of the layer files, for tests: etcDir stands for
 * "/etc/quorvane" (the host defaults' folder), libDir for "/usr/lib/quorvane"
 * (the default of "libdir"), homeDir for the home folder of the user's files
 * (by default "~" as the path expansion finds it). Null puts the default
 * back. Read by the next setup; call it while no layers exist.
 */
void Preference_SetRootsForTest(const char *etcDir, const char *libDir, const char *homeDir);

#endif
