/*
 * Message lists and the calling thread's pending messages.
 *
 * The pending messages live in a thread-local state that a thread-exit
 * destructor frees, so a thread never sees messages or callbacks left behind
 * by an ended thread, whatever identifier the system hands out again.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "log/log.h"
#include "misc/utilMem.h"
#include "public/verify.h"
#include "user/msgInt.h"

namespace {

// Fast access to the state. The same pointer is also stored under stateKey, which is what gets it
// freed at thread end, so the two must be set and cleared together.
thread_local MsgThreadState *tlsState = nullptr;
pthread_key_t stateKey;
pthread_once_t stateKeyOnce = PTHREAD_ONCE_INIT;
// Compared with the number stored in each thread state. A state made at 1 is stale once
// MsgEndGeneration has moved this to 2, and its owner empties it on the next MsgGetThreadState.
std::atomic<uint64_t> generation{1};

void
FreeList(MsgList *list)
{
   while (list != nullptr) {
      MsgList *next = list->next;
      MsgFreeElement(list);
      list = next;
   }
}

void
MsgThreadStateFree(MsgThreadState *state)
{
   FreeList(state->head);
   free(state);
}

// Runs at thread end with the value of stateKey. Clearing tlsState first matters when another
// destructor of the same thread still adds a message: it then gets a fresh state instead of freed
// memory.
void
StateDestructor(void *value)
{
   MsgThreadState *state = (MsgThreadState *)value;
   if (tlsState == state) {
      tlsState = nullptr;
   }
   MsgThreadStateFree(state);
}

void
CreateStateKey(void)
{
   VERIFY(pthread_key_create(&stateKey, StateDestructor) == 0);
}

// Turns a plain argument list into the va_list that MsgFmt_GetArgsSimple takes, so that
// CreateLiteral can capture its single text.
bool
CaptureArgs(MsgFmtArg **args, int *numArgs, char **error, const char *fmt, ...)
{
   va_list va;
   va_start(va, fmt);
   bool ok = MsgFmt_GetArgsSimple(fmt, va, args, numArgs, error);
   va_end(va);
   return ok;
}

[[noreturn]] void
CaptureFailed(const char *opName, char *error, const char *fmt)
{
   Panic("%s error: %s\nformat <%s>\n", opName, error != nullptr ? error : "", fmt);
}

/* The whole text as the one argument of "msg.literal", so its "%" signs stay literal. */
MsgList *
CreateLiteral(const char *opName, const char *text)
{
   MsgList *element = (MsgList *)Util_CallocOrDie(1, sizeof *element);
   char *error = nullptr;
   int numArgs = 0;
   if (!CaptureArgs(&element->args, &numArgs, &error, "%s", text)) {
      CaptureFailed(opName, error, text);
   }
   element->numArgs = numArgs;
   element->id = Util_StrdupOrDie(MSG_LITERAL_ID);
   element->format = Util_StrdupOrDie("%s");
   return element;
}

MsgList *
CreateWithId(const char *opName, const char *fmt, const char *id, size_t idLength, const char *rest, va_list args)
{
   MsgList *element = (MsgList *)Util_CallocOrDie(1, sizeof *element);
   char *error = nullptr;
   int numArgs = 0;
   va_list va;
   va_copy(va, args);
   // The arguments are matched against the text after the identifier, so a "%" inside the
   // identifier consumes nothing. Reading through a copy leaves the caller's va_list where it was.
   bool ok = MsgFmt_GetArgsSimple(rest, va, &element->args, &numArgs, &error);
   va_end(va);
   if (!ok) {
      CaptureFailed(opName, error, fmt);
   }
   element->numArgs = numArgs;
   element->id = Util_StrndupOrDie(id, idLength);
   element->format = Util_StrdupOrDie(rest);
   return element;
}

/* Whether a text holds a conversion other than "%%". */
bool
HasConversion(const char *text)
{
   for (const char *p = strchr(text, '%'); p != nullptr; p = strchr(p, '%')) {
      // A lone "%" at the end counts as a conversion too, since p[1] is then the NUL; this also
      // keeps the step of two below inside the string. In "5%% of %d" the first pair is skipped
      // and "%d" answers true.
      if (p[1] != '%') {
         return true;
      }
      p += 2;
   }
   return false;
}

// Takes ownership of the element. Head and tail are either both null or both set, and every
// function that detaches or frees the list has to keep that.
void
AppendPending(MsgThreadState *state, MsgList *element)
{
   element->next = nullptr;
   if (state->tail == nullptr) {
      state->head = element;
   } else {
      state->tail->next = element;
   }
   state->tail = element;
}

}  // namespace

// On success id and rest point into text, so they live only as long as it does; on failure they
// are left unset. "@&!*@*@(disk.full)No space on %s" gives the identifier "disk.full" with length
// 9 and the rest "No space on %s". The first ")" ends the identifier, which may be empty.
bool
MsgParseId(const char *text, const char **id, size_t *idLength, const char **rest, bool *tooLong)
{
   *tooLong = false;
   if (text == nullptr || strncmp(text, MSG_ID_PREFIX, MSG_ID_PREFIX_LEN) != 0) {
      return false;
   }
   const char *start = text + MSG_ID_PREFIX_LEN;
   const char *close = strchr(start, ')');
   if (close == nullptr) {
      return false;
   }
   // 127 bytes pass and 128 do not, which leaves room for the NUL in a buffer of MSG_MAX_ID bytes.
   if ((size_t)(close - start) >= MSG_MAX_ID) {
      *tooLong = true;
      return false;
   }
   *id = start;
   *idLength = (size_t)(close - start);
   *rest = close + 1;
   return true;
}

MsgList *
MsgCreateElement(const char *opName, const char *fmt, va_list args)
{
   const char *id;
   const char *rest;
   size_t idLength;
   bool tooLong;
   if (MsgParseId(fmt, &id, &idLength, &rest, &tooLong)) {
      return CreateWithId(opName, fmt, id, idLength, rest, args);
   }
   // The formats of the code carry short identifiers; a long one is a fault of the code.
   VERIFY(!tooLong);
   // Without a prefix the arguments are not read at all: "Copied %d files" is kept with its "%d"
   // as plain text.
   return CreateLiteral(opName, fmt);
}

MsgList *
MsgCreateElementStr(const char *text)
{
   const char *id;
   const char *rest;
   size_t idLength;
   bool tooLong;
   // An overlong identifier is no VERIFY here, because the text may come from outside; the whole
   // text, prefix included, becomes the literal message.
   if (!MsgParseId(text, &id, &idLength, &rest, &tooLong)) {
      return CreateLiteral("MsgList_VAppend", text);
   }
   if (HasConversion(rest)) {
      // No arguments came with the text: its conversions would read what was never passed.
      MsgList *element = CreateLiteral("MsgList_VAppend", rest);
      // Only the identifier is replaced. The format stays "%s" with the rest as its argument, so
      // "Load %d" is shown as written under its own identifier.
      free(element->id);
      element->id = Util_StrndupOrDie(id, idLength);
      return element;
   }
   // With no conversion in the rest it can serve as the format itself, with no arguments; a "%%"
   // in it still expands to one "%".
   MsgList *element = (MsgList *)Util_CallocOrDie(1, sizeof *element);
   element->id = Util_StrndupOrDie(id, idLength);
   element->format = Util_StrdupOrDie(rest);
   return element;
}

// The copy stands alone: its next is null whatever the original was linked to, and the caller does
// the linking.
MsgList *
MsgCopyElement(const MsgList *element)
{
   MsgList *copy = (MsgList *)Util_CallocOrDie(1, sizeof *copy);
   copy->id = Util_StrdupOrDie(element->id);
   copy->format = Util_StrdupOrDie(element->format);
   copy->numArgs = element->numArgs;
   if (element->args != nullptr) {
      copy->args = MsgFmt_DupArgs(element->args, element->numArgs);
      MEM_ALLOC(copy->args);
   }
   return copy;
}

// Frees this one element and does not follow next, so a caller walking a list must read next
// beforehand, as FreeList does.
void
MsgFreeElement(MsgList *element)
{
   free(element->id);
   free(element->format);
   MsgFmt_ReleaseArgs(element->args, element->numArgs);
   free(element);
}

char *
MsgExpandBuiltin(const MsgList *element)
{
   char *text = MsgFmt_FormatArgsAlloc(nullptr, element->format, element->args, element->numArgs);
   VERIFY(text != nullptr);
   return text;
}

void
MsgList_VAppend(MsgList **list, const char *fmt, va_list args)
{
   if (list == nullptr) {
      return;
   }
   MsgList *element = MsgCreateElement("MsgList_VAppend", fmt, args);
   element->next = *list;
   *list = element;
}

void
MsgList_Append(MsgList **list, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   MsgList_VAppend(list, fmt, args);
   va_end(args);
}

void
MsgList_AppendStr(MsgList **list, const char *text)
{
   if (list == nullptr) {
      return;
   }
   MsgList *element = MsgCreateElementStr(text);
   element->next = *list;
   *list = element;
}

void
MsgList_AppendMsgList(MsgList **list, MsgList *other)
{
   if (list == nullptr) {
      MsgList_Free(other);
      return;
   }
   if (other == nullptr) {
      return;
   }
   // The walk covers other, not *list. With other holding C, B and *list holding A, the result is
   // C, B, A. The two must not share elements, or the link would close a cycle.
   MsgList *last = other;
   while (last->next != nullptr) {
      last = last->next;
   }
   last->next = *list;
   *list = other;
}

MsgList *
MsgList_VCreate(const char *fmt, va_list args)
{
   return MsgCreateElement("MsgList_VAppend", fmt, args);
}

MsgList *
MsgList_Create(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   MsgList *list = MsgList_VCreate(fmt, args);
   va_end(args);
   return list;
}

MsgList *
MsgList_CreateStr(const char *text)
{
   return MsgCreateElementStr(text);
}

MsgList *
MsgList_Copy(const MsgList *list)
{
   MsgList *head = nullptr;
   // link is the address of the pointer to fill next, first head and then each copy's next, which
   // keeps the order without a special case for the first element.
   MsgList **link = &head;
   for (; list != nullptr; list = list->next) {
      *link = MsgCopyElement(list);
      link = &(*link)->next;
   }
   return head;
}

void
MsgList_Free(MsgList *list)
{
   FreeList(list);
}

// On a pending list, which runs oldest first, the last element is the newest message instead.
const char *
MsgList_GetMsgID(const MsgList *list)
{
   if (list == nullptr) {
      return nullptr;
   }
   while (list->next != nullptr) {
      list = list->next;
   }
   return list->id;
}

char *
MsgList_ToString(const MsgList *list)
{
   if (list == nullptr) {
      return nullptr;
   }
   char *all = nullptr;
   size_t length = 0;
   for (; list != nullptr; list = list->next) {
      char *text = MsgExpandBuiltin(list);
      size_t textLength = strlen(text);
      // An empty text also gets a newline, so each message yields at least one line. For "a" and
      // then "b\n" the length goes from 0 to 2 to 4, and the last allocation is 5 bytes with the
      // NUL.
      bool addNewline = textLength == 0 || text[textLength - 1] != '\n';
      all = (char *)Util_ReallocOrDie(all, length + textLength + (addNewline ? 1 : 0) + 1);
      memcpy(all + length, text, textLength);
      length += textLength;
      if (addNewline) {
         all[length++] = '\n';
      }
      all[length] = '\0';
      free(text);
   }
   return all;
}

void
MsgList_Emit(const MsgList *list)
{
   for (; list != nullptr; list = list->next) {
      char *text = MsgExpandBuiltin(list);
      size_t textLength = strlen(text);
      bool endsLine = textLength > 0 && text[textLength - 1] == '\n';
      // The expanded text goes in as an argument, never as the format, so "%" signs in it are not
      // interpreted again.
      Log_Info("[%s] %s%s", list->id, text, endsLine ? "" : "\n");
      free(text);
   }
}

bool
MsgList_Present(const MsgList *list)
{
   return list != nullptr;
}

MsgThreadState *
MsgGetThreadState(bool create)
{
   MsgThreadState *state = tlsState;
   uint64_t current = generation.load(std::memory_order_acquire);
   if (state != nullptr && state->generation != current) {
      // Msg_Exit ran since the state was made: it starts afresh.
      FreeList(state->head);
      // The state is emptied in place, callbacks included, so tlsState and stateKey both stay
      // valid. This happens even when create is false.
      memset(state, 0, sizeof *state);
      state->generation = current;
   }
   if (state == nullptr && create) {
      MsgInit();
      pthread_once(&stateKeyOnce, CreateStateKey);
      state = (MsgThreadState *)Util_CallocOrDie(1, sizeof *state);
      state->generation = current;
      // Storing the pointer under the key arms StateDestructor for this thread; without it the
      // state would leak when the thread ends.
      VERIFY(pthread_setspecific(stateKey, state) == 0);
      tlsState = state;
   }
   return state;
}

void
MsgThreadStateDrop(void)
{
   MsgThreadState *state = tlsState;
   // Leaving here also avoids touching stateKey, which may not have been created when no thread
   // has made a state yet.
   if (state == nullptr) {
      return;
   }
   tlsState = nullptr;
   // A value left under the key would make StateDestructor free the same state again at thread
   // end.
   pthread_setspecific(stateKey, nullptr);
   MsgThreadStateFree(state);
}

// Only the counter changes, because a thread cannot reach the thread-local states of others. Each
// thread frees its stale messages itself on its next MsgGetThreadState, or when it ends.
void
MsgEndGeneration(void)
{
   generation.fetch_add(1, std::memory_order_acq_rel);
}

void
MsgLogBlock(const char *opName, const char *title, const MsgList *messages)
{
   Log_Info("%s:%s%s\n", opName, title[0] != '\0' ? " " : "", title);
   MsgList_Emit(messages);
   Log_Info("%s", MSG_LOG_DASHES);
}

// Drops the messages but keeps the thread's callbacks. The tail has to be cleared with the head,
// or the next AppendPending would write into a freed element.
void
MsgResetState(MsgThreadState *state, bool log)
{
   if (state == nullptr) {
      return;
   }
   if (log) {
      MsgLogBlock("Msg_Reset", "", state->head);
   }
   FreeList(state->head);
   state->head = nullptr;
   state->tail = nullptr;
}

void
Msg_VAddPending(const char *fmt, va_list args)
{
   MsgList *element = MsgCreateElement("MsgList_VAppend", fmt, args);
   AppendPending(MsgGetThreadState(true), element);
}

void
Msg_AddPending(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Msg_VAddPending(fmt, args);
   va_end(args);
}

void
Msg_AddPendingStr(const char *text)
{
   AppendPending(MsgGetThreadState(true), MsgCreateElementStr(text));
}

void
Msg_AppendMsgList(const MsgList *list)
{
   if (list == nullptr) {
      return;
   }
   MsgThreadState *state = MsgGetThreadState(true);
   // The list holds the newest first; pending messages go oldest first.
   MsgList *reversed = nullptr;
   // Prepending each copy turns the order round: C, B, A becomes A, B, C, which is then appended
   // behind what is already pending. The caller's list is left untouched.
   for (; list != nullptr; list = list->next) {
      MsgList *copy = MsgCopyElement(list);
      copy->next = reversed;
      reversed = copy;
   }
   while (reversed != nullptr) {
      // Read before the call, since AppendPending overwrites the element's next.
      MsgList *next = reversed->next;
      AppendPending(state, reversed);
      reversed = next;
   }
}

// The pointer holds only until the thread resets or detaches its messages, its state is dropped,
// or a stale state is emptied by a later call.
const MsgList *
Msg_GetMsgList(void)
{
   MsgThreadState *state = MsgGetThreadState(false);
   return state != nullptr ? state->head : nullptr;
}

MsgList *
Msg_GetMsgListAndReset(void)
{
   // Asking for creation guarantees a state to read, so a thread that never used messages gets one
   // here and the answer is null.
   MsgThreadState *state = MsgGetThreadState(true);
   MsgList *list = state->head;
   state->head = nullptr;
   state->tail = nullptr;
   return list;
}

bool
Msg_Present(void)
{
   return Msg_GetMsgList() != nullptr;
}

void
Msg_Reset(bool log)
{
   // No state is created merely to be emptied. With log set, an existing state without messages
   // still logs the title and the dashes, while a thread without a state logs nothing.
   MsgResetState(MsgGetThreadState(false), log);
}

void
Msg_LogAndReset(void)
{
   // The list is detached before it is logged, so the thread's pending list is already empty while
   // the messages are written. Unlike Msg_Reset with log set, no title or dashes surround them.
   MsgList *list = Msg_GetMsgListAndReset();
   MsgList_Emit(list);
   MsgList_Free(list);
}
