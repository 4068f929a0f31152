#include "config/config.h"

#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "misc/utilMem.h"
#include "misc/utilPath.h"
#include "string/str.h"

/* The value kinds a lookup asks for, numbered as the dictionary numbers them. */
enum PreferenceType {
   PREF_TYPE_STRING = 1,
   PREF_TYPE_BOOL = 2,
   PREF_TYPE_INT32 = 3,
   PREF_TYPE_DOUBLE = 4,
   PREF_TYPE_TRISTATE = 5,
   PREF_TYPE_INT64 = 6,
};

/*
 * The address of the value a lookup reads. Until the layers exist that is
 * the caller's own default.
 */
static const void *
PreferenceGet(const void *def, PreferenceType, const char *key)
{
   Log_Info("PREF early PreferenceGet(%s), using default\n", key);
   return def;
}

bool
Preference_LookupBool(bool def, const char *key)
{
   return *(const bool *)PreferenceGet(&def, PREF_TYPE_BOOL, key);
}

int
Preference_LookupTristate(int def, const char *key)
{
   int32_t value = def;
   return *(const int32_t *)PreferenceGet(&value, PREF_TYPE_TRISTATE, key);
}

int32_t
Preference_LookupInt32(int32_t def, const char *key)
{
   return *(const int32_t *)PreferenceGet(&def, PREF_TYPE_INT32, key);
}

int64_t
Preference_LookupInt64(int64_t def, const char *key)
{
   return *(const int64_t *)PreferenceGet(&def, PREF_TYPE_INT64, key);
}

double
Preference_LookupDouble(double def, const char *key)
{
   return *(const double *)PreferenceGet(&def, PREF_TYPE_DOUBLE, key);
}

char *
Preference_LookupString(const char *def, const char *key)
{
   const char *value = *(const char *const *)PreferenceGet(&def, PREF_TYPE_STRING, key);
   return Util_StrdupOrDie(value);
}

char *
Preference_LookupPath(const char *def, const char *key)
{
   char *value = Preference_LookupString(def, key);
   if (value == nullptr) {
      return nullptr;
   }
   char *expanded = Util_ExpandString(value);
   free(value);
   return expanded;
}

bool
Preference_IsUnset(const char *)
{
   return true;
}

int
Config_ResolveTristate(int fallback, int value)
{
   return value == CONFIG_TRISTATE_DEFAULT ? fallback : value;
}

bool
Preference_Setup(void)
{
   return true;
}

bool
Preference_SetupWithoutUser(void)
{
   return true;
}

void
Preference_Teardown(void)
{
}

void
Preference_SetAssignment(const char *, bool)
{
}

void
Preference_LogAll(void)
{
}

/* The formatted getters: the key into a bounded stack buffer, then the plain lookup. */
#define CONFIG_FORMAT_KEY(key, fmt)          \
   char key[CONFIG_KEY_SIZE];                \
   do {                                      \
      va_list args;                          \
      va_start(args, fmt);                   \
      Str_VFormat(key, sizeof key, fmt, args); \
      va_end(args);                          \
   } while (0)

char *
Config_GetStringFmt(const char *def, const char *fmt, ...)
{
   CONFIG_FORMAT_KEY(key, fmt);
   return Preference_LookupString(def, key);
}

char *
Config_GetStringFmtAlt(const char *def, const char *fmt, ...)
{
   CONFIG_FORMAT_KEY(key, fmt);
   return Preference_LookupString(def, key);
}

char *
Config_GetPathFmt(const char *def, const char *fmt, ...)
{
   CONFIG_FORMAT_KEY(key, fmt);
   return Preference_LookupPath(def, key);
}

bool
Config_GetBoolFmt(bool def, const char *fmt, ...)
{
   CONFIG_FORMAT_KEY(key, fmt);
   return Preference_LookupBool(def, key);
}

int32_t
Config_GetInt32Fmt(int32_t def, const char *fmt, ...)
{
   CONFIG_FORMAT_KEY(key, fmt);
   return Preference_LookupInt32(def, key);
}

int64_t
Config_GetInt64Fmt(int64_t def, const char *fmt, ...)
{
   CONFIG_FORMAT_KEY(key, fmt);
   return Preference_LookupInt64(def, key);
}

int
Config_GetTristateFmt(int def, const char *fmt, ...)
{
   CONFIG_FORMAT_KEY(key, fmt);
   return Preference_LookupTristate(def, key);
}

double
Config_GetDoubleFmt(double def, const char *fmt, ...)
{
   CONFIG_FORMAT_KEY(key, fmt);
   return Preference_LookupDouble(def, key);
}

bool
Config_IsUnsetFmt(const char *fmt, ...)
{
   CONFIG_FORMAT_KEY(key, fmt);
   return Preference_IsUnset(key);
}
