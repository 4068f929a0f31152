/*
 * The message module's process-wide state, posting, questions, progress,
 * hints, translation and the built-in standard-I/O callbacks.
 */
#include "user/msg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "log/log.h"
#include "misc/localeUtil.h"
#include "misc/strutil.h"
#include "misc/utilMem.h"
#include "productState/productState.h"
#include "public/dynbuf.h"
#include "public/verify.h"
#include "string/str.h"
#include "user/msgInt.h"

const char *const Msg_OKButtons[] = {MSGID(button.ok) "OK", nullptr};
const char *const Msg_OKCancelButtons[] = {MSGID(button.ok) "OK", MSGID(button.cancel) "Cancel", nullptr};
const char *const Msg_YesNoButtons[] = {MSGID(button.yes) "_Yes", MSGID(button.no) "_No", nullptr};
const char *const Msg_RetryCancelButtons[] = {MSGID(button.retry) "_Retry", MSGID(button.cancel) "Cancel", nullptr};
const char *const Msg_RetryAbortButtons[] = {MSGID(button.retry) "_Retry", MSGID(button.abort) "Cancel", nullptr};

namespace {

struct MsgState {
   MsgCallbacks callbacks;
   char *locale;
   struct Dictionary *catalogue;
   bool titlesCached;
   const char *titles[MSG_NUM_TYPES];
};

const MsgCallbacks kBuiltinCallbacks = {
   MsgPostStdio, MsgQuestionStdio, MsgProgressStdio, MsgHintStdio, nullptr, nullptr, nullptr,
   nullptr,      nullptr,          nullptr,          nullptr,      nullptr, nullptr, nullptr,
};

MXUserRecLock *msgLock = nullptr;
MsgState *msgState = nullptr;       // under msgLock
std::atomic<bool> setUp{false};

}  // namespace

MXUserRecLock *
MsgInit(void)
{
   MXUserRecLock *lock = MXUser_CreateRecLockOnce(&msgLock, "msgLock", RANK_msgLock);
   if (!setUp.load(std::memory_order_acquire)) {
      MXUser_AcquireRecLock(lock);
      if (msgState == nullptr) {
         msgState = (MsgState *)Util_CallocOrDie(1, sizeof *msgState);
         msgState->callbacks = kBuiltinCallbacks;
      }
      setUp.store(true, std::memory_order_release);
      MXUser_ReleaseRecLock(lock);
   }
   return lock;
}

bool
MsgIsSetUp(void)
{
   return setUp.load(std::memory_order_acquire);
}

void
Msg_ThreadExit(void)
{
   if (!MsgIsSetUp()) {
      return;
   }
   MsgThreadStateDrop();
}

void
Msg_BeginThreadList(void)
{
   if (!MsgIsSetUp()) {
      return;
   }
   MXUserRecLock *lock = MsgInit();
   MXUser_AcquireRecLock(lock);
   MsgThreadStateDrop();
   MXUser_ReleaseRecLock(lock);
}

void
Msg_Exit(void)
{
   if (!MsgIsSetUp()) {
      return;
   }
   MXUserRecLock *lock = MsgInit();
   MXUser_AcquireRecLock(lock);
   MsgEndGeneration();
   free(msgState->locale);
   free(msgState);
   msgState = nullptr;
   setUp.store(false, std::memory_order_release);
   MXUser_ReleaseRecLock(lock);
   MsgThreadStateDrop();
}

/*
 * Translation.
 */

namespace {

/* Titles are shown as built in, never translated. */
const char *const kTypeTitles[MSG_NUM_TYPES] = {
   MSGID(msg.msg.info) "Information",
   MSGID(msg.msg.info) "Information",
   MSGID(msg.msg.warning) "Warning",
   MSGID(msg.msg.error) "Error",
   MSGID(msg.msg.configEditor) "Configuration editor",
   nullptr,
   nullptr,
   nullptr,
   MSGID(msg.msg.homePageInfo) "Home page information",
};

/* The catalogue's text for an identifier, or null. */
const char *
CatalogueText(struct Dictionary *catalogue, const char *id)
{
   (void)id;
   // Nothing installs a catalogue yet.
   VERIFY(catalogue == nullptr);
   return nullptr;
}

/* The type's built-in title, the empty text for a type without one. */
const char *
TypeTitle(int type)
{
   if (type < 0 || type >= MSG_NUM_TYPES || kTypeTitles[type] == nullptr) {
      return "";
   }
   return strchr(kTypeTitles[type], ')') + 1;
}

}  // namespace

const char *
MsgLocalize(const char *idString, struct Dictionary *catalogue, char *idBuffer)
{
   const char *id;
   const char *rest;
   size_t idLength;
   bool tooLong;
   if (!MsgParseId(idString, &id, &idLength, &rest, &tooLong)) {
      VERIFY(!tooLong);
      if (idBuffer != nullptr) {
         idBuffer[0] = '\0';
      }
      return idString;
   }
   char key[MSG_MAX_ID];
   memcpy(key, id, idLength);
   key[idLength] = '\0';
   if (idBuffer != nullptr) {
      memcpy(idBuffer, key, idLength + 1);
   }
   const char *translated = catalogue != nullptr ? CatalogueText(catalogue, key) : nullptr;
   return translated != nullptr ? translated : rest;
}

char *
Msg_GetString(const char *idString)
{
   MXUserRecLock *lock = MsgInit();
   MXUser_AcquireRecLock(lock);
   char *copy = Util_StrdupOrDie(MsgLocalize(idString, msgState->catalogue, nullptr));
   MXUser_ReleaseRecLock(lock);
   return copy;
}

char *
Msg_GetStringSafe(const char *text)
{
   if (text == nullptr) {
      return nullptr;
   }
   const char *id;
   const char *rest;
   size_t idLength;
   bool tooLong;
   if (MsgParseId(text, &id, &idLength, &rest, &tooLong)) {
      return Msg_GetString(text);
   }
   return Util_StrdupOrDie(text);
}

char *
MsgStripMnemonic(const char *text)
{
   char *out = (char *)Util_MallocOrDie(strlen(text) + 1);
   char *o = out;
   for (const char *p = text; *p != '\0'; p++) {
      if (*p == '_') {
         if (p[1] == '_') {
            *o++ = '_';
            p++;
         }
         continue;
      }
      *o++ = *p;
   }
   *o = '\0';
   return out;
}

char *
Msg_GetPlainString(const char *idString)
{
   char *translated = Msg_GetString(idString);
   char *plain = MsgStripMnemonic(translated);
   free(translated);
   return plain;
}

/*
 * The built-in callbacks on standard input, output and error.
 */

namespace {

/* Consecutive failed reads of a prompt, other than the end of input, before the default is taken. */
const int kMaxFailedReads = 8;
const size_t kLineSize = 1024;

/* Writes the prompt with the highest choice. */
void
PromptStdio(int highest)
{
   char *prompt = Msg_GetString(MSGID(msg.msg.chooseNumber) "Select a number from 0-%d: ");
   char *text = Msg_Format(prompt, highest);
   fputs(text, stdout);
   fflush(stdout);
   free(text);
   free(prompt);
}

void
HeaderStdio(FILE *stream, const char *titleIdText, const char *message)
{
   char *title = Msg_GetString(titleIdText);
   fprintf(stream, "\n\n%s %s:\n%s\n", ProductState_ProductName(), title, message);
   free(title);
}

/* A number below limit followed only by blanks, tabs and carriage returns up to the line's end. */
bool
ParseChoice(const char *line, uint32_t limit, uint32_t *choice)
{
   const char *cursor = line;
   uint32_t value;
   if (!StrUtil_NextUint32(&value, &cursor)) {
      return false;
   }
   for (; *cursor != '\n' && *cursor != '\0'; cursor++) {
      if (*cursor != ' ' && *cursor != '\t' && *cursor != '\r') {
         return false;
      }
   }
   if (value >= limit) {
      return false;
   }
   *choice = value;
   return true;
}

/* Drops what is left of the current input line; false at the end of input. */
bool
DiscardLine(void)
{
   int c;
   while ((c = getchar()) != EOF) {
      if (c == '\n') {
         return true;
      }
   }
   return false;
}

}  // namespace

void
MsgPostStdio(int type, const char *msgID, const char *message)
{
   (void)msgID;
   fprintf(stderr, "\n%s %s:\n%s\n", ProductState_ProductName(), TypeTitle(type), message);
}

int
MsgQuestionStdio(const char *const *names, int defaultAnswer, const char *msgID, const char *message)
{
   (void)msgID;
   int count = 0;
   while (names != nullptr && names[count] != nullptr) {
      count++;
   }
   HeaderStdio(stdout, MSGID(msg.msg.question) "Question", message);
   for (int i = 0; i < count; i++) {
      printf("%d) %s\n", i, names[i]);
   }
   putchar('\n');

   int failedReads = 0;
   for (;;) {
      PromptStdio(count - 1);
      char line[kLineSize];
      if (fgets(line, sizeof line, stdin) == nullptr) {
         // Nobody is left to answer at the end of input: the default stands.
         if (feof(stdin) || ++failedReads >= kMaxFailedReads) {
            putchar('\n');
            fflush(stdout);
            return defaultAnswer;
         }
         clearerr(stdin);
         putchar('\n');
         continue;
      }
      failedReads = 0;
      size_t length = strlen(line);
      bool wholeLine = (length > 0 && line[length - 1] == '\n') || feof(stdin);
      if (!wholeLine) {
         DiscardLine();
         continue;
      }
      uint32_t choice;
      if (ParseChoice(line, (uint32_t)count, &choice)) {
         return (int)choice;
      }
   }
}

int32_t
MsgProgressStdio(const char *msgID, const char *message, int percent, bool cancelButton)
{
   (void)msgID;
   (void)cancelButton;
   // A progress line belongs to the thread that draws it.
   static thread_local char label[80];
   if (percent < 0) {
      snprintf(label, sizeof label, "%.79s", message != nullptr ? message : "");
   }
   char line[96];
   snprintf(line, sizeof line, "%.*s (%d%%)", 64, label, percent);
   printf("\r%-*.*s", 79, 79, line);
   if (percent > 100) {
      putchar('\n');
   }
   fflush(stdout);
   return 0;
}

int
MsgHintStdio(int hintType, const char *msgID, const char *message)
{
   (void)msgID;
   HeaderStdio(stdout, MSGID(msg.msg.hint) "Hint", message);
   int highest;
   if (hintType == MSG_HINTTYPE_OK) {
      highest = 0;
   } else if (hintType == MSG_HINTTYPE_OKCANCEL) {
      highest = 1;
   } else {
      // A kind without choices has no number to accept.
      fflush(stdout);
      return MSG_HINT_CONTINUE;
   }
   char *ok = Msg_GetString(Msg_OKButtons[0]);
   printf("%d) %s\n", 0, ok);
   free(ok);
   if (highest == 1) {
      char *cancel = Msg_GetString(Msg_OKCancelButtons[1]);
      printf("%d) %s\n", 1, cancel);
      free(cancel);
   }
   putchar('\n');
   for (;;) {
      PromptStdio(highest);
      int choice;
      int read = scanf("%d", &choice);
      if (read == EOF) {
         putchar('\n');
         fflush(stdout);
         return MSG_HINT_CONTINUE;
      }
      bool more = DiscardLine();
      if (read == 1 && choice >= 0 && choice <= highest) {
         return choice == 0 ? MSG_HINT_CONTINUE : MSG_HINT_CANCEL;
      }
      if (!more) {
         putchar('\n');
         fflush(stdout);
         return MSG_HINT_CONTINUE;
      }
   }
}

/*
 * Formatting with translated texts. A catalogue is outside text: a
 * translation whose conversions do not fit the arguments is never handed to
 * a va_list formatter; the arguments are captured by the built-in format and
 * the translation is formatted from the captured array, which checks every
 * kind, falling back to the built-in text.
 */

namespace {

void
LogUnfitTranslation(const char *opName, const char *id)
{
   Log_Warning("%s: the catalogue's text of \"%s\" does not fit its arguments; the built-in text is used.\n",
               opName, id);
}

/* fmt formatted with its arguments through its translation, if there is one. */
char *
FormatLocalized(const char *fmt, va_list args)
{
   const char *id;
   const char *builtin;
   size_t idLength;
   bool tooLong;
   if (!MsgParseId(fmt, &id, &idLength, &builtin, &tooLong)) {
      VERIFY(!tooLong);
      va_list va;
      va_copy(va, args);
      char *text = Str_VFormatAllocOrDie(nullptr, fmt, va);
      va_end(va);
      return text;
   }
   char idBuffer[MSG_MAX_ID];
   MXUserRecLock *lock = MsgInit();
   MXUser_AcquireRecLock(lock);
   const char *translated = MsgLocalize(fmt, msgState->catalogue, idBuffer);
   char *text = nullptr;
   if (translated != builtin) {
      MsgFmtArg *captured = nullptr;
      int numArgs = 0;
      char *error = nullptr;
      va_list va;
      va_copy(va, args);
      bool ok = MsgFmt_GetArgsSimple(builtin, va, &captured, &numArgs, &error);
      va_end(va);
      if (ok) {
         text = MsgFmt_FormatArgsAlloc(nullptr, translated, captured, numArgs);
         MsgFmt_ReleaseArgs(captured, numArgs);
      }
      free(error);
      if (text == nullptr) {
         LogUnfitTranslation("Msg_Format", idBuffer);
      }
   }
   MXUser_ReleaseRecLock(lock);
   if (text == nullptr) {
      va_list va;
      va_copy(va, args);
      text = Str_VFormatAllocOrDie(nullptr, builtin, va);
      va_end(va);
   }
   return text;
}

/*
 * What an argument shows in a localized message, as a new text, or null for
 * its own value. Only a well-formed identifier text is translated: an
 * argument is often outside text (a file name, a configured value).
 */
char *
LocalizedArgument(const MsgFmtArg *arg, struct Dictionary *catalogue)
{
   if (arg->type == MSGFMT_ARG_STRING8 && arg->v.string8 != nullptr) {
      const char *text = arg->v.string8;
      const char *id;
      const char *rest;
      size_t idLength;
      bool tooLong;
      if (strncmp(text, MSG_ID_PREFIX, MSG_ID_PREFIX_LEN) != 0) {
         return nullptr;
      }
      if (!MsgParseId(text, &id, &idLength, &rest, &tooLong)) {
         return Util_StrdupOrDie(text);
      }
      const char *translated = MsgLocalize(text, catalogue, nullptr);
      if (idLength > 7 && strncmp(id, "button.", 7) == 0) {
         return MsgStripMnemonic(translated);
      }
      return Util_StrdupOrDie(translated);
   }
   if (arg->type == MSGFMT_ARG_ERRNO) {
      if (arg->errorKind == MSGFMT_ERROR_POSIX) {
         char *local = Locale_Errno2LocalString(arg->errorNumber);
         if (local != nullptr) {
            return local;
         }
      }
      if (catalogue == nullptr) {
         return nullptr;
      }
      if (arg->errorKind == MSGFMT_ERROR_WINDOWS) {
         return Msg_Format(MSGID(msg.msg.systemErrorWindows) "Error %d (0x%x) [%s]", arg->errorNumber,
                           (unsigned)arg->errorNumber, arg->v.string8);
      }
      return Msg_Format(MSGID(msg.msg.systemError) "Error %d [%s]", arg->errorNumber, arg->v.string8);
   }
   return nullptr;
}

/* One message in the current language; under msgLock. */
char *
LocalizeElement(const MsgList *element, struct Dictionary *catalogue)
{
   MsgFmtArg *args = nullptr;
   if (element->numArgs > 0) {
      args = (MsgFmtArg *)Util_MallocOrDie(element->numArgs * sizeof *args);
      memcpy(args, element->args, element->numArgs * sizeof *args);
      for (int i = 0; i < element->numArgs; i++) {
         args[i].localizedText = LocalizedArgument(&element->args[i], catalogue);
      }
   }
   const char *translated = catalogue != nullptr ? CatalogueText(catalogue, element->id) : nullptr;
   char *text = nullptr;
   if (translated != nullptr) {
      text = MsgFmt_FormatArgsAlloc(nullptr, translated, args, element->numArgs);
      if (text == nullptr) {
         LogUnfitTranslation("MsgFormatMsgList", element->id);
      }
   }
   if (text == nullptr) {
      text = MsgFmt_FormatArgsAlloc(nullptr, element->format, args, element->numArgs);
      VERIFY(text != nullptr);
   }
   for (int i = 0; i < element->numArgs; i++) {
      free(args[i].localizedText);
   }
   free(args);
   return text;
}

/* The localized texts of a list, one line each; an empty list gives the empty text. */
char *
FormatMsgList(const MsgList *list)
{
   MXUserRecLock *lock = MsgInit();
   MXUser_AcquireRecLock(lock);
   DynBuf buf;
   DynBuf_InitEmpty(&buf);
   for (; list != nullptr; list = list->next) {
      char *text = LocalizeElement(list, msgState->catalogue);
      size_t length = strlen(text);
      DynBuf_AppendBytesOrDie(&buf, text, length, QV_SOURCE_PATH, __LINE__);
      if (length == 0 || text[length - 1] != '\n') {
         DynBuf_AppendBytesOrDie(&buf, "\n", 1, QV_SOURCE_PATH, __LINE__);
      }
      free(text);
   }
   DynBuf_AppendBytesOrDie(&buf, "", 1, QV_SOURCE_PATH, __LINE__);
   MXUser_ReleaseRecLock(lock);
   return (char *)DynBuf_ReleaseStorage(&buf);
}

char *messagesBuffer = nullptr;         // under msgLock
char *messagesAndResetBuffer = nullptr;  // under msgLock

const char *
KeepInBuffer(char **buffer, char *text)
{
   MXUserRecLock *lock = MsgInit();
   MXUser_AcquireRecLock(lock);
   free(*buffer);
   *buffer = text;
   MXUser_ReleaseRecLock(lock);
   return text;
}

}  // namespace

char *
Msg_VFormat(const char *fmt, va_list args)
{
   return FormatLocalized(fmt, args);
}

char *
Msg_Format(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *text = FormatLocalized(fmt, args);
   va_end(args);
   return text;
}

char *
Msg_LocalizeList(const MsgList *list)
{
   return FormatMsgList(list);
}

const char *
Msg_GetMessages(void)
{
   return KeepInBuffer(&messagesBuffer, FormatMsgList(Msg_GetMsgList()));
}

const char *
Msg_GetMessagesAndReset(void)
{
   const char *text = KeepInBuffer(&messagesAndResetBuffer, FormatMsgList(Msg_GetMsgList()));
   Msg_Reset(false);
   return text;
}

char *
MsgFormatNumber(unsigned decimals, double value)
{
   char fmt[16];
   VERIFY(Str_Format(fmt, sizeof fmt, "%%'.%uf", decimals) > 0);
   char *text = Str_FormatAlloc(nullptr, fmt, value);
   VERIFY(text != nullptr);
   return text;
}

char *
Msg_FormatSizeInBytes(uint64_t size)
{
   static const struct {
      const char *idText;
      int shift;
   } kUnits[] = {
      {MSGID(msg.msg.terabyte.abbreviation) "%s TB", 40},
      {MSGID(msg.msg.gigabyte.abbreviation) "%s GB", 30},
      {MSGID(msg.msg.megabyte.abbreviation) "%s MB", 20},
      {MSGID(msg.msg.kilobyte.abbreviation) "%s KB", 10},
   };
   const char *idText;
   double value;
   unsigned decimals = 0;
   if (size < 1024) {
      idText = size == 0   ? MSGID(msg.msg.byte.zero) "%s bytes"
               : size == 1 ? MSGID(msg.msg.byte.one) "%s byte"
                           : MSGID(msg.msg.byte.twoOrMore) "%s bytes";
      value = (double)size;
   } else {
      size_t i = 0;
      while (size < (uint64_t)1 << kUnits[i].shift) {
         i++;
      }
      idText = kUnits[i].idText;
      value = (double)size / (double)((uint64_t)1 << kUnits[i].shift);
      decimals = 1;
      double whole = (double)(uint32_t)(value + 0.5);
      if (value - whole < 0.01 && whole - value < 0.01) {
         value = whole;
         decimals = 0;
      }
   }
   char *number = MsgFormatNumber(decimals, value);
   char *text = Msg_Format(idText, number);
   free(number);
   return text;
}
