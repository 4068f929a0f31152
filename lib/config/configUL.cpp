/*
 * Keeps six separate dictionaries of settings, one a layer, and answers a lookup from the first
 * that holds the key. Setup builds and loads the whole state privately, then publishes it through
 * one atomic pointer; while that pointer is null, lookups fall back to the caller's default. Typed
 * lookups go through PreferenceGet, which takes the lock, picks a layer and copies the value out
 * before unlocking; the host-only lookup walks its own shorter list. The formatted getters build
 * the key and call the plain lookup. Assignments and logging verify that the state exists.
 */
#include "config/config.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "lock/mxuser.h"
#include "log/log.h"
#include "misc/utilMem.h"
#include "misc/utilPath.h"
#include "productState/productState.h"
#include "public/verify.h"
#include "string/str.h"
#include "user/dictionary.h"
#include "user/msg.h"

#define PREF_ETC_DIR "/etc/quorvane"
#define PREF_LIB_DIR "/usr/lib/quorvane"
#define PREF_USER_CONFIG "/.quorvane/config"
#define PREF_USER_PREFERENCES "/.quorvane/preferences"

/* Layers in the order a lookup consults them. */
enum PreferenceLayer {
   // These values index the layers, paths and kLayerHeaders arrays, and lookups count upwards
   // through them. Renumbering a layer therefore changes its precedence and has to be matched in
   // the header table.
   PREF_GLOBAL_SETTINGS = 0,
   PREF_NON_PERSISTENT = 1,
   PREF_USER_PREFS = 2,
   PREF_USER_DEFAULTS = 3,
   PREF_HOST_DEFAULTS = 4,
   PREF_SITE_DEFAULTS = 5,
   PREF_NUM_LAYERS = 6,
};

static const char *const kLayerHeaders[PREF_NUM_LAYERS] = {
   "DICT --- GLOBAL SETTINGS %s\n", "DICT --- NON PERSISTENT %s\n", "DICT --- USER PREFERENCES %s\n",
   "DICT --- USER DEFAULTS %s\n",   "DICT --- HOST DEFAULTS %s\n",  "DICT --- SITE DEFAULTS %s\n",
};

struct PreferenceState {
   // Guards the layers once the state is published. During creation no other thread can reach the
   // state, so loading runs without it.
   MXUserRecLock *lock;
   Dictionary *layers[PREF_NUM_LAYERS];
   char *paths[PREF_NUM_LAYERS];  // null for a layer without a file
};

static std::atomic<PreferenceState *> preferenceState{nullptr};

/* The test seams of the fixed places; null for the defaults. */
static struct {
   char *etcDir;
   char *libDir;
   char *homeDir;
} gRoots;

// The root owns its copy, so the former one is freed here and the caller's string need not outlive
// the call.
static void
PreferenceSetRoot(char **root, const char *dir)
{
   free(*root);
   *root = Util_StrdupOrDie(dir);
}

void
Preference_SetRootsForTest(const char *etcDir, const char *libDir, const char *homeDir)
{
   PreferenceSetRoot(&gRoots.etcDir, etcDir);
   PreferenceSetRoot(&gRoots.libDir, libDir);
   PreferenceSetRoot(&gRoots.homeDir, homeDir);
}

/* A root, followed by "/" and the full product name when the product is built with its own folders. */
static char *
PreferenceProductDir(const char *root)
{
   // Bit 0 of the compile options selects the product's own folder: with a product name of "Foo",
   // "/etc/quorvane" becomes "/etc/quorvane/Foo". Either way the caller frees the result.
   if ((ProductState_CompileOption() & 1) != 0) {
      return Str_FormatAllocOrDie(nullptr, "%s%s%s", root, "/", ProductState_FullProductName());
   }
   return Util_StrdupOrDie(root);
}

static char *
PreferenceUserPath(const char *file)
{
   // The file part starts with a slash, so it joins the prefix directly: a home of "/tmp/h" gives
   // "/tmp/h/.quorvane/config".
   if (gRoots.homeDir != nullptr) {
      return Str_FormatAllocOrDie(nullptr, "%s%s", gRoots.homeDir, file);
   }
   char *tilde = Str_FormatAllocOrDie(nullptr, "~%s", file);
   char *path = Util_ExpandString(tilde);
   free(tilde);
   return path;
}

/*
 * A missing file is the normal case for most layers, so every failure is
 * logged the same way and the layer keeps what was read before it.
 */
static void
PreferenceLoadLayer(PreferenceState *state, int layer)
{
   MsgList *messages = nullptr;
   if (!Dictionary_Load(state->layers[layer], state->paths[layer], &messages)) {
      MsgList_Emit(messages);
      Log_Info("PREF Optional preferences file not found at %s. Using default values.\n", state->paths[layer]);
   }
   MsgList_Free(messages);
}

// The host defaults must load before anything else, because they decide where libdir is and
// whether the user's files count. A path left null marks a layer without a file, and the later
// loading loop skips it.
static PreferenceState *
PreferenceStateCreate(bool userFilesAllowed)
{
   PreferenceState *state = (PreferenceState *)Util_CallocOrDie(1, sizeof *state);
   state->lock = MXUser_CreateRecLock("preferenceLock", RANK_preferenceLock);
   // Layers without a file get a dictionary too, so lookups, assignments and cleanup need no null
   // check.
   for (int i = 0; i < PREF_NUM_LAYERS; i++) {
      state->layers[i] = Dictionary_New();
   }

   char *configDir = PreferenceProductDir(gRoots.etcDir != nullptr ? gRoots.etcDir : PREF_ETC_DIR);
   state->paths[PREF_HOST_DEFAULTS] = Str_FormatAllocOrDie(nullptr, "%s%s", configDir, "/config");
   free(configDir);
   PreferenceLoadLayer(state, PREF_HOST_DEFAULTS);

   Dictionary *host = state->layers[PREF_HOST_DEFAULTS];
   const bool noDisable = false;
   bool disableUser = *(const bool *)Dictionary_Get(host, &noDisable, DictionaryValue_Bool, "disableUserPreferences");

   char *libDirDefault = PreferenceProductDir(gRoots.libDir != nullptr ? gRoots.libDir : PREF_LIB_DIR);
   // Dictionary_Get takes the address of a default and answers the address of a value. The string
   // may be libDirDefault itself or belong to the dictionary, so it is not freed, and
   // libDirDefault has to live until both paths below are built.
   const char *libDir = *(char *const *)Dictionary_Get(host, &libDirDefault, DictionaryValue_String, "libdir");
   state->paths[PREF_GLOBAL_SETTINGS] = Str_FormatAllocOrDie(nullptr, "%s%s", libDir, "/settings");
   state->paths[PREF_SITE_DEFAULTS] = Str_FormatAllocOrDie(nullptr, "%s%s", libDir, "/config");
   free(libDirDefault);

   // The host's switch is tested first and so wins over userFilesAllowed. When user files are
   // merely not allowed, nothing is logged.
   if (disableUser) {
      Log_Info("PREF Disabling user preferences because disableUserPreferences is set.\n");
   } else if (userFilesAllowed) {
      // Differing ids mean the process runs with another user's rights, while the home folder's
      // files belong to whoever started it.
      if (getuid() == geteuid()) {
         state->paths[PREF_USER_DEFAULTS] = PreferenceUserPath(PREF_USER_CONFIG);
         state->paths[PREF_USER_PREFS] = PreferenceUserPath(PREF_USER_PREFERENCES);
      } else {
         Log_Info("setuid: ignoring user's config and preferences\n");
      }
   }

   // This order does not set precedence, since each file fills its own dictionary. Host defaults
   // are missing because they are already loaded, and the non-persistent layer because it has no
   // file.
   static const int kLoadOrder[] = {PREF_GLOBAL_SETTINGS, PREF_SITE_DEFAULTS, PREF_USER_DEFAULTS, PREF_USER_PREFS};
   for (int layer : kLoadOrder) {
      if (state->paths[layer] != nullptr) {
         PreferenceLoadLayer(state, layer);
      }
   }
   return state;
}

// Frees a state that no other thread can use any more: one that was never published, or one
// already taken out of preferenceState. Null paths are fine for free.
static void
PreferenceStateFree(PreferenceState *state)
{
   for (int i = 0; i < PREF_NUM_LAYERS; i++) {
      Dictionary_Delete(state->layers[i]);
      free(state->paths[i]);
   }
   MXUser_ReleaseRecLockRef(state->lock);
   free(state);
}

static bool
PreferenceSetup(bool userFilesAllowed)
{
   if (preferenceState.load() != nullptr) {
      return true;
   }
   PreferenceState *fresh = PreferenceStateCreate(userFilesAllowed);
   PreferenceState *expected = nullptr;
   // Two threads can both find null above and each build a state. The exchange lets one publish;
   // the other frees its own, unseen copy, and its userFilesAllowed has no effect.
   if (!preferenceState.compare_exchange_strong(expected, fresh)) {
      PreferenceStateFree(fresh);
   }
   return true;
}

bool
Preference_Setup(void)
{
   return PreferenceSetup(true);
}

bool
Preference_SetupWithoutUser(void)
{
   return PreferenceSetup(false);
}

void
Preference_Teardown(void)
{
   // Taking the pointer out first makes later lookups see null, and a second teardown finds
   // nothing to free.
   PreferenceState *state = preferenceState.exchange(nullptr);
   if (state != nullptr) {
      PreferenceStateFree(state);
   }
}

/* A value copied out of a layer while the lock is held. */
union PreferenceValue {
   bool b;
   // Also carries tri-state values, which are read as 32-bit integers.
   int32_t i32;
   int64_t i64;
   double d;
   char *s;
};

/*
 * Reads the key from the first layer that has an entry for it, default
 * entries included; without one the read goes to the user preferences layer,
 * where it leaves a default entry for a non-zero default. Strings are copied.
 */
static PreferenceValue
PreferenceGet(const void *def, DictionaryValueType type, const char *key)
{
   // def must point to an object of the kind that type names; for a string that is a pointer to
   // the char pointer.
   PreferenceValue result;
   PreferenceState *state = preferenceState.load();
   const void *value = def;
   if (state == nullptr) {
      Log_Info("PREF early PreferenceGet(%s), using default\n", key);
   } else {
      MXUser_AcquireRecLock(state->lock);
      // Used when the loop finds no entry. If nothing sets "k", a first integer lookup with
      // default 5 leaves 5 in this layer, and a later one with default 7 finds that entry and
      // answers 5. A later assignment still wins, because the non-persistent layer is searched
      // earlier.
      int layer = PREF_USER_PREFS;
      for (int i = 0; i < PREF_NUM_LAYERS; i++) {
         if (Dictionary_IsDefined(state->layers[i], key)) {
            layer = i;
            break;
         }
      }
      value = Dictionary_Get(state->layers[layer], def, type, key);
   }

   // The value may lie inside a dictionary, so it is copied before the lock is released; another
   // thread could change the entry afterwards.
   switch (type) {
   case DictionaryValue_Bool:
      result.b = *(const bool *)value;
      break;
   case DictionaryValue_Int32:
   case DictionaryValue_Tristate:
      result.i32 = *(const int32_t *)value;
      break;
   case DictionaryValue_Int64:
      result.i64 = *(const int64_t *)value;
      break;
   case DictionaryValue_Double:
      result.d = *(const double *)value;
      break;
   default:
      result.s = Util_StrdupOrDie(*(const char *const *)value);
      break;
   }

   // Tests the pointer loaded at the start, not a fresh load, so the release matches the acquire.
   if (state != nullptr) {
      MXUser_ReleaseRecLock(state->lock);
   }
   return result;
}

bool
Preference_LookupBool(bool def, const char *key)
{
   return PreferenceGet(&def, DictionaryValue_Bool, key).b;
}

int
Preference_LookupTristate(int def, const char *key)
{
   int32_t value = def;
   return PreferenceGet(&value, DictionaryValue_Tristate, key).i32;
}

int32_t
Preference_LookupInt32(int32_t def, const char *key)
{
   return PreferenceGet(&def, DictionaryValue_Int32, key).i32;
}

int64_t
Preference_LookupInt64(int64_t def, const char *key)
{
   return PreferenceGet(&def, DictionaryValue_Int64, key).i64;
}

double
Preference_LookupDouble(double def, const char *key)
{
   return PreferenceGet(&def, DictionaryValue_Double, key).d;
}

char *
Preference_LookupString(const char *def, const char *key)
{
   return PreferenceGet(&def, DictionaryValue_String, key).s;
}

char *
Preference_LookupHostString(const char *def, const char *key)
{
   // Keeps the relative order of the full lookup. The program's non-persistent values are left out
   // along with the user's two layers.
   static const int kHostLayers[] = {PREF_GLOBAL_SETTINGS, PREF_HOST_DEFAULTS, PREF_SITE_DEFAULTS};
   PreferenceState *state = preferenceState.load();
   if (state == nullptr) {
      Log_Info("PREF early PreferenceGet(%s), using default\n", key);
      return Util_StrdupOrDie(def);
   }
   MXUser_AcquireRecLock(state->lock);
   char *value = nullptr;
   // Kept apart from value so that an entry whose string is null is not mistaken for a missing
   // one.
   bool found = false;
   for (int layer : kHostLayers) {
      if (Dictionary_IsDefined(state->layers[layer], key)) {
         // Reached only for a layer that has the key, so a miss leaves no default entry behind,
         // unlike PreferenceGet.
         const void *held = Dictionary_Get(state->layers[layer], &def, DictionaryValue_String, key);
         value = Util_StrdupOrDie(*(const char *const *)held);
         found = true;
         break;
      }
   }
   MXUser_ReleaseRecLock(state->lock);
   return found ? value : Util_StrdupOrDie(def);
}

char *
Preference_LookupPath(const char *def, const char *key)
{
   char *value = Preference_LookupString(def, key);
   if (value == nullptr) {
      return nullptr;
   }
   // The default is expanded as well, since the lookup hands it back like any other value.
   char *expanded = Util_ExpandString(value);
   free(value);
   return expanded;
}

bool
Preference_IsUnset(const char *key)
{
   PreferenceState *state = preferenceState.load();
   if (state == nullptr) {
      return true;
   }
   bool unset = true;
   MXUser_AcquireRecLock(state->lock);
   // Stops at the first layer that really sets the key. A default entry left by PreferenceGet does
   // not count, so the key stays unset after such a lookup.
   for (int i = 0; i < PREF_NUM_LAYERS && unset; i++) {
      unset = Dictionary_IsDefault(state->layers[i], key);
   }
   MXUser_ReleaseRecLock(state->lock);
   return unset;
}

int
Config_ResolveTristate(int fallback, int value)
{
   // Only -1 yields the fallback: with fallback 1, a value of -1 gives 1 and a value of 0 stays 0.
   return value == CONFIG_TRISTATE_DEFAULT ? fallback : value;
}

void
Preference_SetAssignment(const char *assignment, bool replace)
{
   PreferenceState *state = preferenceState.load();
   VERIFY(state != nullptr);
   MsgList *messages = nullptr;
   MXUser_AcquireRecLock(state->lock);
   if (replace) {
      Dictionary_SetAssignment(state->layers[PREF_NON_PERSISTENT], assignment, &messages);
   } else {
      Dictionary_SetAssignmentOnce(state->layers[PREF_NON_PERSISTENT], assignment, &messages);
   }
   MXUser_ReleaseRecLock(state->lock);
   MsgList_Free(messages);
}

void
Preference_LogAll(void)
{
   PreferenceState *state = preferenceState.load();
   VERIFY(state != nullptr);
   MXUser_AcquireRecLock(state->lock);
   for (int i = 0; i < PREF_NUM_LAYERS; i++) {
      bool userLayer = i == PREF_USER_PREFS || i == PREF_USER_DEFAULTS;
      // Without a path the user layers were not loaded, so they are passed over, even if the
      // preferences layer has gathered default entries.
      if (userLayer && state->paths[i] == nullptr) {
         continue;
      }
      Log_Info(kLayerHeaders[i], state->paths[i]);
      Dictionary_Log(state->layers[i]);
   }
   MXUser_ReleaseRecLock(state->lock);
}

/* The formatted getters: the key into a bounded stack buffer, then the plain lookup. */
#define CONFIG_FORMAT_KEY(key, fmt)            \
   char key[CONFIG_KEY_SIZE];                  \
   do {                                        \
      va_list args;                            \
      va_start(args, fmt);                     \
      Str_VFormat(key, sizeof key, fmt, args); \
      va_end(args);                            \
   } while (0)

char *
Config_GetStringFmt(const char *def, const char *fmt, ...)
{
   // The macro declares key in this function's scope, so it can be used once per scope, and only
   // in a variadic function whose last named parameter is fmt. Keys that differ only beyond the
   // cut become the same key.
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
   // Expansion applies to the value found, not to the formatted key.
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

// With no default to pass, fmt is the first parameter here, which is why the header's format
// attribute counts from 1 instead of 2.
bool
Config_IsUnsetFmt(const char *fmt, ...)
{
   CONFIG_FORMAT_KEY(key, fmt);
   return Preference_IsUnset(key);
}
