/*
 * Expands and derives file paths, and tests paths, addresses and secrets. Util_ExpandString cuts
 * its text into chunks, replaces those that begin with "~" or "$" and joins the pieces in a
 * growing buffer. Util_DeriveFileName splits a path and joins it again with another name or
 * extension. The only shared state is the home override, an atomic pointer that UtilHomeOf
 * consults before the environment and the password database. The comparisons count differences
 * rather than stopping at the first.
 */
#include "misc/utilPath.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>

#include "log/log.h"
#include "misc/posix.h"
#include "misc/utilMem.h"
#include "public/dynbuf.h"

static std::atomic<char *> xHomeOverride{nullptr};

void
Util_OverrideHomeDir(const char *directory)
{
   // The copy is complete before the exchange publishes it, so a reader sees the old text or the
   // new one, never a mix. A null directory stores null, which turns the override off.
   char *old = xHomeOverride.exchange(Util_StrdupOrDie(directory));
   // A reader on another thread may still hold the old copy; it is a one-off at start-up, so keep it.
   (void)old;
}

/*
 * A set-uid or set-gid program, or one with raised file capabilities: the
 * kernel marks such a start as secure execution, and the caller's environment
 * must not choose where the process reads and writes.
 */
static bool
UtilDistrustsEnvironment(void)
{
   // getauxval gives 0 when the kernel passed no such entry, which counts as an ordinary start.
   return getauxval(AT_SECURE) != 0;
}

static bool
UtilIsNameChar(char c)
{
   // isalnum depends on the locale, so isascii comes first and a byte of a multi-byte UTF-8
   // character always ends a name. The casts keep negative char values away from the ctype
   // functions.
   return isascii(static_cast<unsigned char>(c)) && (isalnum(static_cast<unsigned char>(c)) || c == '_');
}

// Offsets into the path being expanded. The chunks follow each other without gaps and cover the
// whole text.
struct UtilChunk {
   size_t start;
   size_t length;
};

/* The home directory that "~" or "~user" (user may be empty) stands for, or null to keep the chunk. */
static char *
UtilHomeOf(const char *user, bool distrust)
{
   char *override = xHomeOverride.load();
   // Tested before the user name and the distrust flag, so the override also holds for "~user" and
   // under secure execution.
   if (override != nullptr) {
      return Util_StrdupOrDie(override);
   }
   if (user[0] == '\0' && !distrust) {
      const char *home = Posix_GetenvUtf8("HOME");
      if (home == nullptr) {
         Log_Info("Could not expand environment variable HOME.\n");
         return nullptr;
      }
      // A relative HOME would put "~" under whatever folder the process happens to run in.
      if (home[0] == '/') {
         return Util_StrdupOrDie(home);
      }
      Log_Info("Ignoring HOME \"%s\": not an absolute path.\n", home);
   }
   // Reached for a named user, under secure execution, or when HOME is relative. An unset HOME has
   // already returned null above, which leaves the "~" as written.
   struct passwd *pw = user[0] == '\0' ? Posix_GetpwuidUtf8(geteuid()) : Posix_GetpwnamUtf8(user);
   // The directory is copied before the password database is closed, because the entry is not ours
   // to keep. After that, pw is only compared with null.
   char *home = pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0' ? Util_StrdupOrDie(pw->pw_dir)
                                                                              : nullptr;
   Posix_EndpwentUtf8();
   if (pw == nullptr) {
      Log_Info("Could not get passwd for user '%s'.\n", user);
   } else if (home == nullptr) {
      Log_Info("Could not get home directory for user.\n");
   }
   return home;
}

/* What "$name" becomes: a new string (possibly empty). */
static char *
UtilVariableValue(const char *name, const char *path, bool distrust)
{
   const char *value = Posix_GetenvUtf8(name);
   // The environment wins over the built-in PID and USER. Under secure execution the value found
   // serves only to choose the log message below.
   if (value != nullptr && !distrust) {
      return Util_StrdupOrDie(value);
   }
   if (strcasecmp(name, "PID") == 0) {
      char pid[32];
      snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
      return Util_StrdupOrDie(pid);
   }
   if (strcasecmp(name, "USER") == 0) {
      struct passwd *pw = Posix_GetpwuidUtf8(getuid());
      return Util_StrdupOrDie(pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "unknown");
   }
   if (value != nullptr) {
      Log_Info("Environment variable '%s' ignored in '%s': secure execution.\n", name, path);
   } else {
      Log_Info("Environment variable '%s' not defined in '%s'.\n", name, path);
   }
   // An empty string removes "$NAME" from the result; null would make Util_ExpandString keep it as
   // written.
   return Util_StrdupOrDie("");
}

/* Cuts the text into chunks; false when there are more than UTIL_EXPAND_MAX_CHUNKS. */
static bool
UtilCutChunks(const char *text, UtilChunk *chunks, size_t *count)
{
   size_t length = strlen(text);
   size_t pos = 0;
   *count = 0;
   while (pos < length) {
      size_t end;
      // A "~" counts only at the very start, and its chunk runs to the first "/", so a "$" inside
      // it is not cut out. "~bob/$X.log" becomes "~bob" (start 0, length 4), "/" (4, 1), "$X" (5,
      // 2) and ".log" (7, 4).
      if (pos == 0 && text[0] == '~') {
         const char *slash = strchr(text, '/');
         end = slash != nullptr ? static_cast<size_t>(slash - text) : length;
      } else if (text[pos] == '$') {
         // Starting one past the "$" makes a lone "$" a chunk of length 1, so the loop always
         // moves on.
         end = pos + 1;
         while (end < length && UtilIsNameChar(text[end])) {
            end++;
         }
      } else {
         const char *dollar = strchr(text + pos, '$');
         end = dollar != nullptr ? static_cast<size_t>(dollar - text) : length;
      }
      // Tested before the store, so exactly UTIL_EXPAND_MAX_CHUNKS chunks still fit the caller's
      // array.
      if (*count == UTIL_EXPAND_MAX_CHUNKS) {
         return false;
      }
      chunks[(*count)++] = {pos, end - pos};
      pos = end;
   }
   return true;
}

char *
Util_ExpandString(const char *path)
{
   if (path[0] != '~' && strchr(path, '$') == nullptr) {
      return Util_StrdupOrDie(path);
   }
   UtilChunk chunks[UTIL_EXPAND_MAX_CHUNKS];
   size_t count;
   if (!UtilCutChunks(path, chunks, &count)) {
      Log_Info("%s: Filename \"%s\" has too many chunks.\n", "Util_ExpandString", path);
      return nullptr;
   }
   bool distrust = UtilDistrustsEnvironment();
   DynBuf result;
   DynBuf_InitEmpty(&result);
   for (size_t i = 0; i < count; i++) {
      const char *chunk = path + chunks[i].start;
      // No chunk is empty, so length - 1 cannot wrap. The name means something only for chunks
      // that begin with "~" or "$"; for others it is made and freed unused.
      char *name = Util_StrndupOrDie(chunk + 1, chunks[i].length - 1);
      char *replacement = nullptr;
      if (i == 0 && chunk[0] == '~') {
         replacement = UtilHomeOf(name, distrust);
      } else if (chunk[0] == '$' && name[0] != '\0') {
         replacement = UtilVariableValue(name, path, distrust);
      }
      free(name);
      // Null keeps the chunk's own text, which is also how a lone "$" survives. Replacements are
      // not scanned again, so a "$" inside a variable's value stays as it is.
      bool appended = replacement != nullptr ? DynBuf_AppendBytes(&result, replacement, strlen(replacement))
                                             : DynBuf_AppendBytes(&result, chunk, chunks[i].length);
      free(replacement);
      if (!appended) {
         Log_Info("%s: Cannot allocate memory to expand $ in \"%s\".\n", "Util_ExpandString", path);
         DynBuf_FreeStorage(&result);
         return nullptr;
      }
   }
   // The pieces were appended without their terminators, so the string needs its NUL here.
   if (!DynBuf_AppendBytes(&result, "", 1)) {
      Log_Info("%s: Cannot allocate memory for the expansion of \"%s\".\n", "Util_ExpandString", path);
      DynBuf_FreeStorage(&result);
      return nullptr;
   }
   return static_cast<char *>(DynBuf_ReleaseStorage(&result));
}

/*
 * Directory and last component. The directory loses its trailing "/" run; a
 * root-only directory is kept as "/" so that siblings of "/x" stay absolute.
 */
static void
UtilSplitPath(const char *path, char **directory, char **base)
{
   const char *slash = strrchr(path, '/');
   if (slash == nullptr) {
      *directory = Util_StrdupOrDie("");
      *base = Util_StrdupOrDie(path);
      return;
   }
   size_t dirLength = slash - path;
   // For "/a//b.txt" the last slash is at 3; dropping the slash at 2 leaves length 2, so the parts
   // are "/a" and "b.txt". For "/x" the length is 0 from the start.
   while (dirLength > 0 && path[dirLength - 1] == '/') {
      dirLength--;
   }
   *directory = dirLength == 0 ? Util_StrdupOrDie("/") : Util_StrndupOrDie(path, dirLength);
   *base = Util_StrdupOrDie(slash + 1);
}

static char *
UtilJoin(const char *directory, const char *name, const char *extension)
{
   // A "." directory is dropped, so a sibling of "./a" named "b" comes out as "b".
   bool bare = directory == nullptr || directory[0] == '\0' || strcmp(directory, ".") == 0;
   const char *separator = bare || strcmp(directory, "/") == 0 ? "" : "/";
   // The inner 1 is for the dot and the last for the NUL: "/a", "b" and "txt" need 2 + 1 + 1 + 4 +
   // 1 = 9 bytes for "/a/b.txt".
   size_t length = (bare ? 0 : strlen(directory)) + strlen(separator) + strlen(name) +
                   (extension != nullptr ? strlen(extension) + 1 : 0) + 1;
   char *result = static_cast<char *>(Util_MallocOrDie(length));
   snprintf(result, length, "%s%s%s%s%s", bare ? "" : directory, separator, name, extension != nullptr ? "." : "",
            extension != nullptr ? extension : "");
   return result;
}

char *
Util_DeriveFileName(const char *source, const char *newName, const char *newExtension)
{
   if (source == nullptr || (newName == nullptr && newExtension == nullptr)) {
      Log_Warning("invalid use of function\n");
      return nullptr;
   }
   char *directory;
   char *base;
   UtilSplitPath(source, &directory, &base);
   char *result;
   if (newName != nullptr) {
      // An absolute newName replaces the directory too. An extension already in newName stays:
      // "b.txt" with "bak" gives "b.txt.bak".
      result = UtilJoin(Util_IsAbsolutePath(newName) ? nullptr : directory, newName, newExtension);
   } else {
      // Searching the last component leaves dots in folder names alone, and only the last
      // extension goes: "a.tar.gz" with "zip" gives "a.tar.zip".
      char *dot = strrchr(base, '.');
      if (dot != nullptr) {
         *dot = '\0';
      }
      result = UtilJoin(directory, base, newExtension);
   }
   free(directory);
   free(base);
   return result;
}

bool
Util_IsAbsolutePath(const char *path)
{
   return path != nullptr && path[0] == '/';
}

char *
Util_RealPath(const char *path)
{
   return Posix_RealPathUtf8(path);
}

bool
Util_StrEqual(const char *a, const char *b)
{
   return strcmp(a, b) == 0;
}

bool
Util_IsIPv4Literal(const char *text)
{
   struct in_addr address;
   return inet_pton(AF_INET, text, &address) == 1;
}

bool
Util_IsIPv6Literal(const char *text)
{
   char host[47];
   struct in6_addr address;
   // "fe80::1%eth0" leaves "fe80::1", while an empty text or one starting with "%" matches
   // nothing. An IPv6 address takes at most 45 characters, so a longer text cut at 46 still fails
   // below.
   if (sscanf(text, "%46[^%]", host) != 1) {
      return false;
   }
   return inet_pton(AF_INET6, host, &address) == 1;
}

bool
Util_IsIPLiteral(const char *text)
{
   return Util_IsIPv4Literal(text) || Util_IsIPv6Literal(text);
}

bool
Util_MemDiffConstTime(const void *a, const void *b, size_t length, size_t *diffCount)
{
   // Volatile makes the compiler perform each read, so it cannot end the loop at the first
   // difference.
   const volatile unsigned char *x = static_cast<const volatile unsigned char *>(a);
   const volatile unsigned char *y = static_cast<const volatile unsigned char *>(b);
   size_t differing = 0;
   for (size_t i = 0; i < length; i++) {
      differing += x[i] != y[i];
   }
   if (diffCount != nullptr) {
      *diffCount = differing;
   }
   return differing != 0;
}

bool
Util_MemDiffersConstTime(const void *a, const void *b, size_t length)
{
   return Util_MemDiffConstTime(a, b, length, nullptr);
}

bool
Util_StrDiffConstTime(const char *secret, const char *guess, size_t *diffCount)
{
   const volatile char *s = secret;
   const volatile char *g = guess;
   size_t differing = 0;
   size_t j = 0;
   for (size_t i = 0;; i++) {
      // The NUL of the secret is compared as well, which is what catches a longer guess: "abc"
      // against "abcd" differs once, at the secret's NUL. Against "ab", the "c" meets the guess's
      // NUL and the count is 1 too.
      differing += s[i] != g[j];
      // The guess's position stops at its NUL, so its length does not show in the time.
      j += g[j] != '\0';
      if (s[i] == '\0') {
         break;
      }
   }
   if (diffCount != nullptr) {
      *diffCount = differing;
   }
   return differing != 0;
}

bool
Util_StrDiffersConstTime(const char *secret, const char *guess)
{
   return Util_StrDiffConstTime(secret, guess, nullptr);
}
