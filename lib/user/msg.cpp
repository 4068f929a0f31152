/*
 * The message module's process-wide state, posting, questions, progress,
 * hints, translation and the built-in standard-I/O callbacks.
 */
#include "user/msg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "config/config.h"
#include "log/fileOutput.h"
#include "log/log.h"
#include "misc/localeUtil.h"
#include "misc/panic.h"
#include "misc/strutil.h"
#include "misc/thread.h"
#include "misc/utilMem.h"
#include "productState/productState.h"
#include "public/dynbuf.h"
#include "public/verify.h"
#include "string/str.h"
#include "unicode/unicodeSimpleTypes.h"
#include "user/dictionary.h"
#include "user/msgInt.h"

// Turns messages into text in the current language and passes them to callbacks that show them,
// ask a question or report progress; console versions are the defaults. One state, created on
// first use and guarded by a recursive lock, holds the callbacks, the locale and the catalogue,
// and a thread may overlay the callbacks with its own. Posts and questions add their text to the
// pending messages, detach and log the whole list, look for an answer in the configuration and
// then call back. A translation that is missing or does not fit its arguments gives way to the
// built-in text.
const char *const Msg_OKButtons[] = {MSGID(button.ok) "OK", nullptr};
const char *const Msg_OKCancelButtons[] = {MSGID(button.ok) "OK", MSGID(button.cancel) "Cancel", nullptr};
const char *const Msg_YesNoButtons[] = {MSGID(button.yes) "_Yes", MSGID(button.no) "_No", nullptr};
const char *const Msg_RetryCancelButtons[] = {MSGID(button.retry) "_Retry", MSGID(button.cancel) "Cancel", nullptr};
const char *const Msg_RetryAbortButtons[] = {MSGID(button.retry) "_Retry", MSGID(button.abort) "Cancel", nullptr};

namespace {

// LockState allocates this zeroed and Msg_Exit frees it together with the texts and the catalogue
// it owns. A null catalogue means that the built-in texts are in use.
struct MsgState {
   MsgCallbacks callbacks;
   char *locale;
   struct Dictionary *catalogue;
   /* What Msg_GetMessages and Msg_GetMessagesAndReset answered last. */
   char *messages;
   // Separate from the buffer above, so that the answer of one getter outlives a call of the
   // other.
   char *messagesAndReset;
};

// Filled by position, so the order must follow the fields of MsgCallbacks. The console versions
// cover posting, questions, progress and hints; the remaining slots are empty, and callers test
// for null before they call.
const MsgCallbacks kBuiltinCallbacks = {
   MsgPostStdio, MsgQuestionStdio, MsgProgressStdio, MsgHintStdio, nullptr, nullptr, nullptr,
   nullptr,      nullptr,          nullptr,          nullptr,      nullptr, nullptr, nullptr,
};

// Recursive, because functions that hold it call others that take it again: Msg_Post reads the
// callbacks under it, and LocalizedArgument calls Msg_Format. Msg_Exit leaves the lock in place
// for later use.
MXUserRecLock *msgLock = nullptr;
MsgState *msgState = nullptr;       // under msgLock
// Says without the lock whether msgState exists. It is stored under the lock with release order
// and read with acquire order.
std::atomic<bool> setUp{false};

/*
 * Takes "msgLock" and answers the global state, setting the module up when
 * it is not (also when Msg_Exit ran after the caller's last look).
 */
MsgState *
LockState(void)
{
   MXUser_AcquireRecLock(MXUser_CreateRecLockOnce(&msgLock, "msgLock", RANK_msgLock));
   if (msgState == nullptr) {
      msgState = (MsgState *)Util_CallocOrDie(1, sizeof *msgState);
      msgState->callbacks = kBuiltinCallbacks;
      setUp.store(true, std::memory_order_release);
   }
   return msgState;
}

void
UnlockState(void)
{
   MXUser_ReleaseRecLock(msgLock);
}

}  // namespace

MXUserRecLock *
MsgInit(void)
{
   MXUserRecLock *lock = MXUser_CreateRecLockOnce(&msgLock, "msgLock", RANK_msgLock);
   // The flag spares later callers the lock. LockState is called here just for its side effect of
   // building the state.
   if (!setUp.load(std::memory_order_acquire)) {
      LockState();
      UnlockState();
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
   LockState();
   MsgThreadStateDrop();
   UnlockState();
}

void
Msg_Exit(void)
{
   // Without a state there is nothing to free, and LockState below would build one merely to
   // destroy it. This also makes a second call harmless.
   if (!MsgIsSetUp()) {
      return;
   }
   MsgState *state = LockState();
   MsgEndGeneration();
   Dictionary_Delete(state->catalogue);
   free(state->locale);
   free(state->messages);
   free(state->messagesAndReset);
   free(state);
   // Cleared before the lock is released, so a thread that was waiting for it finds null in
   // LockState and builds a fresh state instead of using the freed one.
   msgState = nullptr;
   setUp.store(false, std::memory_order_release);
   UnlockState();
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
CatalogueText(Dictionary *catalogue, const char *id)
{
   // Handing over a null default lets a missing text come back as null, which callers take as the
   // sign to use the built-in text.
   const char *none = nullptr;
   const char *const *text = (const char *const *)Dictionary_Get(catalogue, &none, DictionaryValue_String, id);
   return text != nullptr ? *text : nullptr;
}

/* The type's built-in title, the empty text for a type without one. */
const char *
TypeTitle(int type)
{
   if (type < 0 || type >= MSG_NUM_TYPES || kTypeTitles[type] == nullptr) {
      return "";
   }
   // The titles that are not null carry an identifier that ends at the first closing bracket; the
   // title proper starts after it.
   return strchr(kTypeTitles[type], ')') + 1;
}

}  // namespace

// The answer is not a new text: it is idString itself, its tail after the identifier, or the
// catalogue's own string. Callers that pass the shared catalogue must therefore hold msgLock until
// they have copied or formatted the result.
const char *
MsgLocalize(const char *idString, struct Dictionary *catalogue, char *idBuffer)
{
   const char *id;
   const char *rest;
   size_t idLength;
   bool tooLong;
   if (!MsgParseId(idString, &id, &idLength, &rest, &tooLong)) {
      // A text without an identifier is returned as it stands. One whose identifier is too long
      // stops here, because it would not fit the fixed buffers.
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
   // FormatLocalized compares this pointer with the built-in text to learn whether a translation
   // was found, so the fallback has to stay the tail of idString and not a copy.
   return translated != nullptr ? translated : rest;
}

char *
Msg_GetString(const char *idString)
{
   MsgState *state = LockState();
   // Copied while the lock is held, since Msg_SetLocaleEx may delete the catalogue as soon as it
   // is released.
   char *copy = Util_StrdupOrDie(MsgLocalize(idString, state->catalogue, nullptr));
   UnlockState();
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
   // Parsing first keeps an overlong identifier away from the check in MsgLocalize; such a text is
   // copied unchanged, prefix and all.
   if (MsgParseId(text, &id, &idLength, &rest, &tooLong)) {
      return Msg_GetString(text);
   }
   return Util_StrdupOrDie(text);
}

char *
MsgStripMnemonic(const char *text)
{
   // Removing underscores can only shorten the text, so the input's length is enough.
   char *out = (char *)Util_MallocOrDie(strlen(text) + 1);
   char *o = out;
   for (const char *p = text; *p != '\0'; p++) {
      if (*p == '_') {
         // A doubled underscore stands for a real one and a single one is dropped: "_Yes" becomes
         // "Yes" and "a__b" becomes "a_b". An underscore at the very end disappears too.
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
   // The prompt ends without a line feed, so a line-buffered output could hold it back while the
   // program waits for input.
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
   // "2 \r\n" is accepted as 2, while "2x" is refused instead of being read as 2.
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
         // Resets the stream's error state before the next attempt.
         clearerr(stdin);
         putchar('\n');
         continue;
      }
      failedReads = 0;
      size_t length = strlen(line);
      // The buffer takes 1023 characters, so a longer line arrives without its line feed. A last
      // line that ends with the input instead of a line feed still counts as whole.
      bool wholeLine = (length > 0 && line[length - 1] == '\n') || feof(stdin);
      if (!wholeLine) {
         // Without this the tail of an overlong line would be read as the next answer.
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
   // A negative percentage starts a new operation and sets its label. Later calls keep showing
   // that label, whatever message they bring.
   if (percent < 0) {
      snprintf(label, sizeof label, "%.79s", message != nullptr ? message : "");
   }
   char line[96];
   // 64 characters of label, 2 for " (", at most 11 for the number and 2 for "%)" make 79, so with
   // the terminator the line fits.
   snprintf(line, sizeof line, "%.*s (%d%%)", 64, label, percent);
   // The carriage return draws over the previous line, and padding to 79 columns wipes out what a
   // longer one left behind.
   printf("\r%-*.*s", 79, 79, line);
   // A value above 100 ends the operation, so the cursor leaves the line for whatever is printed
   // next.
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
      // Input that is not a number stays unread after scanf. Dropping the line keeps the loop from
      // meeting the same characters again, and also reports whether more input can follow.
      bool more = DiscardLine();
      if (read == 1 && choice >= 0 && choice <= highest) {
         return choice == 0 ? MSG_HINT_CONTINUE : MSG_HINT_CANCEL;
      }
      // The last line held no valid choice and nothing can follow it, so the hint counts as
      // acknowledged, just as when scanf meets the end of input.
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

// Given to MsgFmt_Parse for the text between conversions, which needs no check; 0 lets the parse
// go on.
int
AcceptLiteral(void *, const char *, int)
{
   return 0;
}

int
CheckField(void *, const char *pos, unsigned int posLength, const char *type, unsigned int typeLength)
{
   int position, flags, width, precision;
   char lengthMod, conversion;
   if (MsgFmt_ParseSpec(pos, posLength, type, typeLength, &position, &flags, &width, &precision, &lengthMod,
                        &conversion) < 0) {
      return -2;
   }
   // Limits the padding and digits a translation may ask for. A nonzero result makes
   // FormatTranslation give up and its caller use the built-in text.
   return width > MSG_MAX_TRANSLATED_FIELD || precision > MSG_MAX_TRANSLATED_FIELD ? -1 : 0;
}

/* Formats a translation only when its fields are of a sane size; null otherwise or when it does not fit. */
char *
FormatTranslation(const char *translated, const MsgFmtArg *args, int numArgs)
{
   if (MsgFmt_Parse(AcceptLiteral, CheckField, nullptr, translated) != 0) {
      return nullptr;
   }
   return MsgFmt_FormatArgsAlloc(nullptr, translated, args, numArgs);
}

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
      // The arguments may be walked twice, once to capture them and once for the fallback, and a
      // va_list that has been read cannot be read again. Hence a fresh copy for each walk.
      va_copy(va, args);
      char *text = Str_VFormatAllocOrDie(nullptr, fmt, va);
      va_end(va);
      return text;
   }
   char idBuffer[MSG_MAX_ID];
   // Held until the translation has been formatted, because the text found belongs to the
   // catalogue.
   MsgState *state = LockState();
   const char *translated = MsgLocalize(fmt, state->catalogue, idBuffer);
   char *text = nullptr;
   // Equal pointers mean that the catalogue has no text for this identifier; the capture is
   // skipped and the built-in format is used below.
   if (translated != builtin) {
      MsgFmtArg *captured = nullptr;
      int numArgs = 0;
      char *error = nullptr;
      va_list va;
      va_copy(va, args);
      // The built-in format is the one written for these arguments, so it alone decides the types
      // they are read with. The translation then works on the captured array and may use them in
      // another order.
      bool ok = MsgFmt_GetArgsSimple(builtin, va, &captured, &numArgs, &error);
      va_end(va);
      if (ok) {
         text = FormatTranslation(translated, captured, numArgs);
         MsgFmt_ReleaseArgs(captured, numArgs);
      }
      free(error);
      if (text == nullptr) {
         LogUnfitTranslation("Msg_Format", idBuffer);
      }
   }
   UnlockState();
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
      // Null tells the formatter to show the argument's own value, which is what an ordinary
      // string such as a file name needs.
      if (strncmp(text, MSG_ID_PREFIX, MSG_ID_PREFIX_LEN) != 0) {
         return nullptr;
      }
      if (!MsgParseId(text, &id, &idLength, &rest, &tooLong)) {
         // The text has the prefix but no valid identifier. It is shown literally, and
         // MsgLocalize, which insists on a usable identifier length, is not reached.
         return Util_StrdupOrDie(text);
      }
      const char *translated = MsgLocalize(text, catalogue, nullptr);
      // Button names lose their mnemonic marks inside a sentence: "_Retry" reads "Retry". The
      // prefix "button." is 7 characters long, so at least one more must follow.
      if (idLength > 7 && strncmp(id, "button.", 7) == 0) {
         return MsgStripMnemonic(translated);
      }
      return Util_StrdupOrDie(translated);
   }
   if (arg->type == MSGFMT_ARG_ERRNO) {
      // The system's own text in the user's language is preferred for these errors. If there is
      // none, the number and the stored text are combined below.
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
      // Msg_Format takes msgLock again while the caller holds it, which works because the lock is
      // recursive.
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
      // A shallow copy, so that localized texts can be attached without touching the const
      // element. The other pointers still belong to the element, and at the end just the localized
      // texts and the array are freed.
      memcpy(args, element->args, element->numArgs * sizeof *args);
      for (int i = 0; i < element->numArgs; i++) {
         args[i].localizedText = LocalizedArgument(&element->args[i], catalogue);
      }
   }
   const char *translated = catalogue != nullptr ? CatalogueText(catalogue, element->id) : nullptr;
   char *text = nullptr;
   if (translated != nullptr) {
      text = FormatTranslation(translated, args, element->numArgs);
      if (text == nullptr) {
         LogUnfitTranslation("MsgFormatMsgList", element->id);
      }
   }
   if (text == nullptr) {
      // The built-in format was made for these arguments, so a failure here is treated as a broken
      // program and not as a bad translation.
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
MsgFormatMsgList(const MsgList *list)
{
   // One lock spans the whole list, so its lines come from the same catalogue even if another
   // thread changes the locale meanwhile.
   MsgState *state = LockState();
   DynBuf buf;
   DynBuf_InitEmpty(&buf);
   for (; list != nullptr; list = list->next) {
      char *text = LocalizeElement(list, state->catalogue);
      size_t length = strlen(text);
      DynBuf_AppendBytesOrDie(&buf, text, length, QV_SOURCE_PATH, __LINE__);
      // Adds a line feed where one is missing: "a" and "b\n" give "a\nb\n", and an empty text
      // gives an empty line.
      if (length == 0 || text[length - 1] != '\n') {
         DynBuf_AppendBytesOrDie(&buf, "\n", 1, QV_SOURCE_PATH, __LINE__);
      }
      free(text);
   }
   // DynBuf holds plain bytes; the appended empty string contributes the terminating NUL, also for
   // an empty list.
   DynBuf_AppendBytesOrDie(&buf, "", 1, QV_SOURCE_PATH, __LINE__);
   UnlockState();
   return (char *)DynBuf_ReleaseStorage(&buf);
}

/* One message's localized text, without a line feed added. */
char *
LocalizeOne(const MsgList *element)
{
   MsgState *state = LockState();
   char *text = LocalizeElement(element, state->catalogue);
   UnlockState();
   return text;
}

// Takes over the text and frees what the chosen buffer held before. The pointer it returns stays
// good until the next call for the same buffer or until Msg_Exit, so callers must not free it.
const char *
KeepInBuffer(char *MsgState::*buffer, char *text)
{
   MsgState *state = LockState();
   free(state->*buffer);
   state->*buffer = text;
   UnlockState();
   return text;
}

}  // namespace

// FormatLocalized reads copies of args, so the caller's va_list is left where it was.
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
   return MsgFormatMsgList(list);
}

const char *
Msg_GetMessages(void)
{
   return KeepInBuffer(&MsgState::messages, MsgFormatMsgList(Msg_GetMsgList()));
}

const char *
Msg_GetMessagesAndReset(void)
{
   const char *text = KeepInBuffer(&MsgState::messagesAndReset, MsgFormatMsgList(Msg_GetMsgList()));
   // The messages are dropped after their text has been stored, since the text is built from them.
   Msg_Reset(false);
   return text;
}

char *
MsgFormatNumber(unsigned decimals, double value)
{
   char fmt[16];
   // Builds the format in two steps: 1 decimal gives "%'.1f", where the apostrophe asks for the
   // locale's digit grouping. Even a ten-digit count needs 15 bytes with the terminator, within
   // the 16 here.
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
      // Zero, one and more have identifiers of their own, so a language can choose a separate form
      // for each.
      idText = size == 0   ? MSGID(msg.msg.byte.zero) "%s bytes"
               : size == 1 ? MSGID(msg.msg.byte.one) "%s byte"
                           : MSGID(msg.msg.byte.twoOrMore) "%s bytes";
      value = (double)size;
   } else {
      size_t i = 0;
      // Stops at the largest unit not above the size. It cannot run off the table, because sizes
      // here are at least 1024 and the last entry is 2^10.
      while (size < (uint64_t)1 << kUnits[i].shift) {
         i++;
      }
      idText = kUnits[i].idText;
      value = (double)size / (double)((uint64_t)1 << kUnits[i].shift);
      decimals = 1;
      // Drops the decimal when the value is within 0.01 of a whole number: 1536 gives 1.5 KB,
      // while 2050 is 2.002 and gives 2 KB. The unit is already fixed, so 1048575 shows as 1024 KB
      // and not 1 MB. The cast is wide enough, since even the largest size is below 2^24
      // terabytes.
      double whole = (double)(uint32_t)(value + 0.5);
      if (value - whole < 0.01 && whole - value < 0.01) {
         value = whole;
         decimals = 0;
      }
   }
   char *number = MsgFormatNumber(decimals, value);
   // The number goes in as text, so a translation just has to place a string.
   char *text = Msg_Format(idText, number);
   free(number);
   return text;
}

/*
 * Callback tables.
 */

/* Every slot of MsgCallbacks but beforeUnrecoverable, which only the global table decides. */
#define MSG_OVERRIDABLE_SLOTS(X) \
   X(post)                       \
   X(question)                   \
   X(progress)                   \
   X(hint)                       \
   X(lazyProgressStart)          \
   X(lazyProgress)               \
   X(lazyProgressEnd)            \
   X(postList)                   \
   X(questionList)               \
   X(progressList)               \
   X(hintList)                   \
   X(lazyProgressStartList)      \
   X(postNotify)

// Replaces the whole table, so a null slot switches that callback off. To change a single one,
// read the table with Msg_GetCallbacks first and set it back altered.
void
Msg_SetCallbacks(const MsgCallbacks *callbacks)
{
   MsgState *state = LockState();
   state->callbacks = *callbacks;
   UnlockState();
}

void
Msg_GetCallbacks(MsgCallbacks *callbacks)
{
   MsgState *state = LockState();
   *callbacks = state->callbacks;
   UnlockState();
}

// Unlike in the global table, a null slot here means that the global callback applies, as
// MsgGetCallbacks merges the two.
void
Msg_SetThreadCallbacks(const MsgCallbacks *callbacks)
{
   MsgGetThreadState(true)->callbacks = *callbacks;
}

void
Msg_GetThreadCallbacks(MsgCallbacks *callbacks)
{
   *callbacks = MsgGetThreadState(true)->callbacks;
}

// Fills the caller's own copy, the thread's callbacks laid over the global ones, so the callbacks
// can be called after msgLock has been released.
void
MsgGetCallbacks(MsgCallbacks *callbacks)
{
   Msg_GetCallbacks(callbacks);
   const MsgThreadState *state = MsgGetThreadState(false);
   if (state == nullptr) {
      return;
   }
#define MSG_OVERLAY_SLOT(slot)              \
   if (state->callbacks.slot != nullptr) {  \
      callbacks->slot = state->callbacks.slot; \
   }
   // A field newly added to MsgCallbacks must also join the slot list, or a thread's value for it
   // is ignored.
   MSG_OVERRIDABLE_SLOTS(MSG_OVERLAY_SLOT)
#undef MSG_OVERLAY_SLOT
}

/*
 * Posting, questions, progress and hints.
 */

namespace {

/* The pending messages, detached, after the header line, the messages and the dashes are logged. */
MsgList *
DetachAndLog(const char *opName, const char *title)
{
   // The caller owns the detached list from here on and frees it with MsgList_Free.
   MsgList *messages = Msg_GetMsgListAndReset();
   MsgLogBlock(opName, title, messages);
   return messages;
}

/* Both without mnemonic underscores and without regard to case. */
bool
MsgCompareButton(const char *button, const char *answer)
{
   // Compares with the built-in text after the identifier and not with the translation, so a
   // configured "yes" matches "_Yes" in whatever language is set.
   const char *builtin = strchr(button, ')') != nullptr && strncmp(button, MSG_ID_PREFIX, MSG_ID_PREFIX_LEN) == 0
                            ? strchr(button, ')') + 1
                            : button;
   char *a = MsgStripMnemonic(builtin);
   char *b = MsgStripMnemonic(answer);
   bool same = strcasecmp(a, b) == 0;
   free(a);
   free(b);
   return same;
}

// Stops at MSG_MAX_BUTTONS, which lets Msg_Question keep the translated names and their closing
// null in a fixed array. A null list counts as 0.
int
CountButtons(const char *const *names)
{
   int count = 0;
   while (names != nullptr && names[count] != nullptr && count < MSG_MAX_BUTTONS) {
      count++;
   }
   return count;
}

/* Asks once more after a reply out of range, then takes the default. */
template <typename Ask>
int
AskValidated(Ask ask, int count, int defaultAnswer)
{
   // The cast turns a negative reply into a huge number, so one comparison covers both ends: -1
   // becomes 4294967295. With a count of 0 no reply is valid and the default is returned.
   unsigned reply = (unsigned)ask();
   if (reply < (unsigned)count) {
      return (int)reply;
   }
   Log_Info("%s: Invalid reply: %u (max = %u). Reposting question.\n", "MsgQuestion", reply, (unsigned)count - 1);
   reply = (unsigned)ask();
   if (reply < (unsigned)count) {
      return (int)reply;
   }
   Log_Info("%s: Invalid reply: %u (max = %u).  Using default value.\n", "MsgQuestion", reply, (unsigned)count - 1);
   return defaultAnswer;
}

int32_t
ProgressWith(const MsgList *element, int percent, bool cancelButton)
{
   MsgCallbacks cb;
   MsgGetCallbacks(&cb);
   int32_t result = 0;
   char *text = element != nullptr ? LocalizeOne(element) : nullptr;
   if (cb.progress != nullptr) {
      result = cb.progress(element != nullptr ? element->id : nullptr, text != nullptr ? text : "", percent,
                           cancelButton);
   }
   // Both forms are called when both are set, and the result of this one replaces the other's.
   if (cb.progressList != nullptr) {
      result = cb.progressList(element, percent, cancelButton);
   }
   free(text);
   return result;
}

}  // namespace

// Tells its callers who answered: 2 for an "answer." setting that names a button, 1 for the
// automatic default, 0 for nobody. MsgHint treats 1 and 2 differently. The answer may be null when
// just the result matters.
int
MsgIsAnswered(const char *const *names, int defaultAnswer, const char *msgID, int *answer)
{
   int count = CountButtons(names);
   char *configured = Config_GetStringFmt(nullptr, "answer.%s", msgID);
   if (configured != nullptr) {
      for (int i = 0; i < count; i++) {
         if (MsgCompareButton(names[i], configured)) {
            Log_Info("%s: Using config default '%s' as the answer for '%s'\n", "MsgIsAnswered", configured, msgID);
            free(configured);
            if (answer != nullptr) {
               *answer = i;
            }
            return 2;
         }
      }
      // A setting that matches no button is ignored, and the automatic answer below still gets its
      // chance.
      free(configured);
   }
   if (Config_GetBoolFmt(false, "msg.autoAnswer")) {
      // This text is for the log, and an index outside the buttons is logged as empty. The default
      // itself is handed back unchanged.
      char *button = defaultAnswer >= 0 && defaultAnswer < count ? Msg_GetString(names[defaultAnswer])
                                                                 : Util_StrdupOrDie("");
      Log_Info("%s: Using builtin default '%s' as the answer for '%s'\n", "MsgIsAnswered", button, msgID);
      free(button);
      if (answer != nullptr) {
         *answer = defaultAnswer;
      }
      return 1;
   }
   return 0;
}

bool
Msg_IsAnswered(const char *const *names, int defaultAnswer, const char *msgID, int *answer)
{
   return MsgIsAnswered(names, defaultAnswer, msgID, answer) != 0;
}

void
Msg_Post(int type, const char *msgID)
{
   LockState();
   MsgCallbacks cb;
   MsgGetCallbacks(&cb);
   // Without an identifier nothing is posted, and the pending messages stay where they are.
   if (msgID == nullptr) {
      UnlockState();
      return;
   }
   MsgList *messages = DetachAndLog("Msg_Post", TypeTitle(type));
   // Released before the callbacks run, so a post that waits for the user does not block other
   // threads. The detached list and the copied table no longer need the lock.
   UnlockState();

   // Comes before the checks below, so it also hears of messages that the configuration keeps from
   // being shown.
   if (cb.postNotify != nullptr) {
      cb.postNotify(type, messages);
   }
   if (MsgIsAnswered(Msg_OKButtons, 0, msgID, nullptr) == 0) {
      // With "msg.noOK" set, messages other than errors go to the log as a warning instead of
      // being shown, and "msg.noOKnoWarning" silences that as well. Errors still reach the
      // callbacks.
      if (type != MSG_ERROR && Config_GetBoolFmt(false, "msg.noOK")) {
         if (!Config_GetBoolFmt(false, "msg.noOKnoWarning")) {
            char *text = MsgFormatMsgList(messages);
            Log_Warning("MSG: %s\n", text);
            free(text);
         }
      } else if (cb.post != nullptr) {
         if (cb.postList != nullptr) {
            cb.postList(type, messages);
         }
         char *text = MsgFormatMsgList(messages);
         cb.post(type, msgID, text);
         free(text);
      } else if (cb.postList != nullptr) {
         cb.postList(type, messages);
      }
   }
   MsgList_Free(messages);
}

void
Msg_PostFmt(int type, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Msg_VAddPending(fmt, args);
   va_end(args);
   // Copied because Msg_Post detaches and frees the pending list to which the identifier belongs.
   char *id = Util_StrdupOrDie(MsgList_GetMsgID(Msg_GetMsgList()));
   Msg_Post(type, id);
   free(id);
}

void
Msg_PostMsgList(int type, const MsgList *messages)
{
   if (messages == nullptr) {
      return;
   }
   char *id = Util_StrdupOrDie(messages->id);
   Msg_AppendMsgList(messages);
   Msg_Post(type, id);
   free(id);
}

int
Msg_Question(const char *const *names, int defaultAnswer, const char *fmt, ...)
{
   MsgCallbacks cb;
   MsgGetCallbacks(&cb);
   va_list args;
   va_start(args, fmt);
   Msg_VAddPending(fmt, args);
   va_end(args);
   MsgList *messages = DetachAndLog("Msg_Question", "");
   // The question is the newest of the messages, the last of the pending ones.
   const char *msgID = MsgList_GetMsgID(messages);

   int count = CountButtons(names);
   int reply;
   // A nonzero result has also filled in the reply, so the empty branch leaves it set.
   if (MsgIsAnswered(names, defaultAnswer, msgID, &reply) != 0) {
      // Answered by the configuration.
   } else if (cb.question != nullptr) {
      const char *translated[MSG_MAX_BUTTONS + 1];
      for (int i = 0; i < count; i++) {
         translated[i] = Msg_GetString(names[i]);
      }
      translated[count] = nullptr;
      char *text = MsgFormatMsgList(messages);
      // The callback may run twice, so the translated names and the text are freed after the final
      // reply.
      reply = AskValidated([&] { return cb.question(translated, defaultAnswer, msgID, text); }, count,
                           defaultAnswer);
      free(text);
      for (int i = 0; i < count; i++) {
         free((char *)translated[i]);
      }
   } else if (cb.questionList != nullptr) {
      // Used just when there is no plain question callback, whereas Msg_Post calls both forms. It
      // receives the names untranslated.
      reply = AskValidated([&] { return cb.questionList(names, defaultAnswer, messages); }, count, defaultAnswer);
   } else {
      Log_Info("%s: Invalid reply: %u (max = %u).  Using default value.\n", "MsgQuestion", 0u, 4294967295u);
      reply = defaultAnswer;
   }
   Log_Info("%s: %s reply=%d\n", "MsgQuestion", msgID, reply);
   // The identifier points into this list, so the log line above has to come first.
   MsgList_Free(messages);
   return reply;
}

int32_t
Msg_Progress(int percent, bool cancelButton, const char *fmt, ...)
{
   if (fmt == nullptr) {
      return ProgressWith(nullptr, percent, cancelButton);
   }
   va_list args;
   va_start(args, fmt);
   MsgList *element = MsgCreateElement("Msg_Progress", fmt, args);
   va_end(args);
   int32_t result = ProgressWith(element, percent, cancelButton);
   MsgList_Free(element);
   return result;
}

int32_t
Msg_ProgressScaled(int percent, int opsDone, int opsTotal, bool cancelButton)
{
   // Without a number of steps there is nothing to scale, and the divisions below would fail.
   if (opsTotal == 0) {
      return ProgressWith(nullptr, percent, cancelButton);
   }
   // These values mark the start and end of a single step; passing them on would restart or finish
   // the display of the whole operation.
   if (percent == -1 || percent == 101) {
      return 0;
   }
   // Each step gets an equal share of the scale. With 1 of 4 steps done the share runs from 25 to
   // 50, and a step that is 50 percent through gives 25 + 25 * 50 / 100 = 37 in whole numbers.
   int32_t start = (100 * opsDone) / opsTotal;
   int32_t end = (100 * opsDone + 100) / opsTotal;
   return ProgressWith(nullptr, start + (end - start) * percent / 100, cancelButton);
}

void *
Msg_LazyProgressStart(bool allowCancel, const char *fmt, ...)
{
   MsgCallbacks cb;
   MsgGetCallbacks(&cb);
   va_list args;
   va_start(args, fmt);
   MsgList *element = MsgCreateElement("Msg_LazyProgressStart", fmt, args);
   va_end(args);
   void *handle = nullptr;
   if (cb.lazyProgressStart != nullptr) {
      char *text = LocalizeOne(element);
      handle = cb.lazyProgressStart(element->id, text, allowCancel);
      free(text);
   }
   // If both start callbacks are set, this handle replaces the first one and is what the caller
   // passes on later.
   if (cb.lazyProgressStartList != nullptr) {
      handle = cb.lazyProgressStartList(element);
   }
   MsgList_Free(element);
   return handle;
}

int32_t
Msg_LazyProgress(void *handle, bool allowCancel, int percent, const char *fmt, ...)
{
   MsgCallbacks cb;
   MsgGetCallbacks(&cb);
   // Checked first, so no message is built when nobody would see it.
   if (cb.lazyProgress == nullptr) {
      return 0;
   }
   if (fmt == nullptr) {
      return cb.lazyProgress(handle, nullptr, "", allowCancel, percent);
   }
   va_list args;
   va_start(args, fmt);
   MsgList *element = MsgCreateElement("Msg_LazyProgress", fmt, args);
   va_end(args);
   char *text = LocalizeOne(element);
   int32_t result = cb.lazyProgress(handle, element->id, text, allowCancel, percent);
   free(text);
   MsgList_Free(element);
   return result;
}

int32_t
Msg_LazyProgressEnd(void *handle)
{
   MsgCallbacks cb;
   MsgGetCallbacks(&cb);
   return cb.lazyProgressEnd != nullptr ? cb.lazyProgressEnd(handle) : 0;
}

int
MsgHint(int hintType, const MsgList *messages)
{
   if (messages == nullptr) {
      return MSG_HINT_NOTSHOWN;
   }
   char *builtin = MsgExpandBuiltin(messages);
   Log_Info("%s: %s\n%s---------------------------------------\n", "MsgHint", messages->id, builtin);
   free(builtin);

   int answer;
   int answered = MsgIsAnswered(hintType == MSG_HINTTYPE_OK ? Msg_OKButtons : Msg_OKCancelButtons, 0,
                                messages->id, &answer);
   // A button named in the configuration counts as the user's own choice, with index 1 for Cancel.
   // The automatic default is reported as a hint not shown instead.
   if (answered == 2) {
      return answer == 1 ? MSG_HINT_CANCEL : MSG_HINT_CONTINUE;
   }
   if (answered == 1) {
      return MSG_HINT_NOTSHOWN;
   }
   if (Config_GetBoolFmt(false, "msg.noOK")) {
      Log_Info("%s: Not showing hint %s (%s).\n", "MsgHint", messages->id, "msg.noOK");
      return MSG_HINT_NOTSHOWN;
   }
   MsgCallbacks cb;
   MsgGetCallbacks(&cb);
   int result = MSG_HINT_NOTSHOWN;
   if (cb.hint != nullptr) {
      // The plain callback gets the text of the first message alone; the list callback below
      // receives the whole list, and its result wins.
      char *text = LocalizeOne(messages);
      result = cb.hint(hintType, messages->id, text);
      free(text);
   }
   if (cb.hintList != nullptr) {
      result = cb.hintList(hintType, messages);
   }
   return result;
}

int
Msg_HintMsgList(bool defaultShow, int hintType, const MsgList *messages)
{
   (void)defaultShow;
   return MsgHint(hintType, messages);
}

int
Msg_Hint(bool defaultShow, int hintType, const char *fmt, ...)
{
   (void)defaultShow;
   va_list args;
   va_start(args, fmt);
   MsgList *list = MsgList_VCreate(fmt, args);
   va_end(args);
   int result = MsgHint(hintType, list);
   MsgList_Free(list);
   return result;
}

/*
 * Catalogue and locale.
 */

namespace {

/* A locale or catalogue name that stays one folder or file name inside the catalogue folder. */
bool
IsPathComponent(const char *name)
{
   // Both names become single parts of a path, so a slash, "." or ".." would lead to another
   // folder. "de" passes, "de/x" does not.
   return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
          strcmp(name, "..") != 0;
}

/* The catalogue's path, or null when it cannot be built. */
char *
CataloguePath(const char *locale, const char *catalogueName, const char *directory)
{
   if (!IsPathComponent(locale) || !IsPathComponent(catalogueName)) {
      return nullptr;
   }
   if (directory != nullptr) {
      // Directory "/d", locale "de" and name "ui" give "/d/messages/de/ui.rtmsg".
      return Str_FormatAlloc(nullptr, "%s%smessages%s%s%s%s.%s", directory, "/", "/", locale, "/", catalogueName,
                             "rtmsg");
   }
   char *libdir = Preference_LookupPath("/usr/lib/quorvane", "libdir");
   char *path = nullptr;
   if (libdir != nullptr && libdir[0] != '\0') {
      char *messages = Str_FormatAlloc(nullptr, "%s%s", libdir, "/messages");
      if (messages != nullptr) {
         path = Str_FormatAlloc(nullptr, "%s%s%s%s%s.%s", messages, "/", locale, "/", catalogueName, "rtmsg");
      }
      free(messages);
   }
   free(libdir);
   return path;
}

void
LogLoadFailure(const MsgList *messages, const char *path)
{
   MsgList_Emit(messages);
   Log_Warning("Cannot load message dictionary \"%s\".\n", path);
}

}  // namespace

void
Msg_SetLocaleEx(const char *locale, const char *catalogueName, const char *directory)
{
   MsgInit();
   const char *encoding = Unicode_EncodingEnumToName(Unicode_CurrentEncoding());
   Log_Info("%s: HostLocale=%s UserLocale=%s\n", "Msg_SetLocaleEx", encoding != nullptr ? encoding : "",
            locale != nullptr ? locale : "NULL");
   Dictionary *catalogue = nullptr;
   if (locale != nullptr) {
      char *path = CataloguePath(locale, catalogueName, directory);
      if (path == nullptr) {
         Log_Warning("Cannot determine message file path for locale \"%s\".\n", locale);
         return;
      }
      // The file is read into a new dictionary without the lock, so other threads go on using the
      // former catalogue during the load.
      catalogue = Dictionary_New();
      MsgList *messages = nullptr;
      bool loaded = Dictionary_LoadUtf8(catalogue, path, &messages);
      if (!loaded) {
         // The built-in texts are English: an English locale needs no catalogue.
         if (strncmp(locale, "en", 2) != 0) {
            LogLoadFailure(messages, path);
         }
         Dictionary_Delete(catalogue);
      }
      MsgList_Free(messages);
      free(path);
      // A failed load ends before the exchange below, leaving the former locale and catalogue in
      // force.
      if (!loaded) {
         return;
      }
   }
   // Catalogue and locale change under one lock, so readers do not see a mixture. A null locale
   // arrives here with a null catalogue, which brings back the built-in texts.
   MsgState *state = LockState();
   Dictionary_Delete(state->catalogue);
   state->catalogue = catalogue;
   free(state->locale);
   state->locale = locale != nullptr ? Util_StrdupOrDie(locale) : nullptr;
   UnlockState();
}

void
Msg_SetLocale(const char *locale, const char *catalogueName)
{
   Msg_SetLocaleEx(locale, catalogueName, nullptr);
}

char *
Msg_GetLocale(void)
{
   MsgState *state = LockState();
   // Copied under the lock, as a later change of locale frees the stored name. The caller frees
   // the copy, and null means that no locale is set.
   char *locale = state->locale != nullptr ? Util_StrdupOrDie(state->locale) : nullptr;
   UnlockState();
   return locale;
}

bool
Msg_LoadMessageFile(const char *locale, const char *path)
{
   if (path == nullptr) {
      return false;
   }
   // Held during the load, because appending alters the catalogue that other threads translate
   // from.
   MsgState *state = LockState();
   MsgList *messages = nullptr;
   bool loaded;
   // An existing catalogue is extended and keeps its locale. The locale argument counts just when
   // this file supplies the first catalogue.
   if (state->catalogue != nullptr) {
      loaded = Dictionary_Append(state->catalogue, path, &messages);
   } else {
      Dictionary *catalogue = Dictionary_New();
      loaded = Dictionary_LoadUtf8(catalogue, path, &messages);
      if (loaded) {
         state->catalogue = catalogue;
         free(state->locale);
         state->locale = locale != nullptr ? Util_StrdupOrDie(locale) : nullptr;
      } else {
         Dictionary_Delete(catalogue);
      }
   }
   if (!loaded) {
      LogLoadFailure(messages, path);
   }
   MsgList_Free(messages);
   UnlockState();
   return loaded;
}

/*
 * The unrecoverable-error message of the panic path.
 */

void
Msg_UnrecoverableText(const char *fmt, ...)
{
   if (!Panic_GetFlag()) {
      return;
   }
   char message[1024];
   va_list args;
   va_start(args, fmt);
   Str_VFormat(message, sizeof message, fmt, args);
   va_end(args);

   // Starts on a new line when messages are already pending, so the error stands apart from what
   // led to it.
   Msg_AddPending(MSGID(msg.log.error.unrecoverable) "%s%s unrecoverable error: (%s)\n%s", Msg_Present() ? "\n" : "",
                  ProductState_ProductName(), Thread_CurrentName(), message);
   const char *logFile = Log_GetFileName();
   if (logFile != nullptr) {
      Msg_AddPending(MSGID(msg.panic.haveLog) "A log file is available in \"%s\".  ", logFile);
   }
   Msg_AddPending(MSGID(msg.panic.requestSupport.withoutLog) "You can request support.  ");
   if (ProductState_HasCapability(16)) {
      Msg_AddPending(MSGID(msg.panic.requestSupport.collectData) "To gather diagnostic data for the support "
                     "service, keep the log files of this session and any core file the process left.\n");
   } else {
      Msg_AddPending(MSGID(msg.panic.requestSupport.collectLogs) "To gather diagnostic data for the support "
                     "service, keep the log files of this session and send them with your request.\n");
   }
   MsgCallbacks cb;
   // Reads the global table and not the thread's overlay, since this callback belongs to the whole
   // process. It runs before the message is shown.
   Msg_GetCallbacks(&cb);
   if (cb.beforeUnrecoverable != nullptr) {
      cb.beforeUnrecoverable();
   }
   // The parts added above are still pending, so this one call posts them together. Being an
   // error, the message is not held back by "msg.noOK".
   Msg_PostFmt(MSG_ERROR, MSGID(msg.panic.response) "We will respond on the basis of your support entitlement.\n");
}
