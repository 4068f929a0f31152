/*
 * User-facing messages of the system libraries.
 *
 * A message is a printf-style format that begins with a message identifier,
 * "@&!*@*@(" + identifier + ")" + the built-in (English) text, plus its
 * arguments, which are captured the moment the message is made (texts
 * copied), so nothing the caller frees later is referenced. A format without
 * the prefix is kept as the identifier "msg.literal" with the format "%s" and
 * the whole text as its argument, so that its "%" signs stay literal.
 *
 * Messages are collected in a MsgList that a caller hands in, or in the
 * calling thread's pending messages; a higher level posts them, asks a
 * question, shows progress or a hint through a table of callbacks (global,
 * with per-thread overrides). The built-in callbacks use standard input,
 * output and error. Texts are translated by the catalogue of the user's
 * locale: a dictionary file of identifier = translated format lines.
 *
 * Threads: a MsgList belongs to its caller and has no lock. Pending messages
 * and thread callbacks belong to the calling thread alone; they are dropped
 * when the thread ends. The global callbacks, the locale and the catalogue
 * are guarded by "msgLock"; no callback runs while it is held by the posting,
 * question, progress and hint operations.
 *
 * Every text this module answers is a new heap string that the caller frees,
 * except where a comment says otherwise.
 */
#ifndef QV_USER_MSG_H
#define QV_USER_MSG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "misc/msgfmt.h"
#include "misc/panicRoutine.h"

struct Dictionary;

#define MSG_MAGIC "@&!*@*@"
#define MSG_MAGIC_LEN 7
/* The prefix of a text with an identifier: the magic and "(". */
#define MSG_ID_PREFIX MSG_MAGIC "("
#define MSG_ID_PREFIX_LEN (MSG_MAGIC_LEN + 1)
/* An identifier is shorter than this many bytes. */
#define MSG_MAX_ID 128
#define MSG_LITERAL_ID "msg.literal"
/* A translation with a wider field or a larger precision is unfit: it would make a message huge. */
#define MSG_MAX_TRANSLATED_FIELD 1024
/* Most buttons a question shows. */
#define MSG_MAX_BUTTONS 9

/* Builds an identifier text from an identifier and its built-in text. */
#define MSGID(id) MSG_ID_PREFIX #id ")"

/* Message types: the first argument of Msg_Post. */
typedef enum MsgType {
   MSG_INFO = 0,
   MSG_INFO_TIMEOUT = 1,
   MSG_WARNING = 2,
   MSG_ERROR = 3,
   MSG_CONFIG_EDITOR = 4,
   MSG_HOME_PAGE_INFO = 8,
   MSG_NUM_TYPES = 9,
} MsgType;

/* Hint kinds and the answers of MsgHint. */
typedef enum MsgHintType {
   MSG_HINTTYPE_OK = 0,
   MSG_HINTTYPE_OKCANCEL = 1,
} MsgHintType;

typedef enum MsgHintResult {
   MSG_HINT_CONTINUE = 0,
   MSG_HINT_CANCEL = 1,
   MSG_HINT_NOTSHOWN = 2,
} MsgHintResult;

/*
 * One message. A list is a pointer to its first element, null when empty.
 * Lists built with MsgList_Append hold the newest message first; the pending
 * messages of a thread are held oldest first.
 */
typedef struct MsgList {
   struct MsgList *next;
   char *id;          // the identifier
   char *format;      // the built-in format, the text after ")"
   MsgFmtArg *args;   // captured arguments (texts copied)
   int32_t numArgs;
} MsgList;

/* The callback table; a null slot is skipped. Button arrays are null-terminated. */
typedef struct MsgCallbacks {
   void (*post)(int type, const char *msgID, const char *message);
   int (*question)(const char *const *names, int defaultAnswer, const char *msgID, const char *message);
   int32_t (*progress)(const char *msgID, const char *message, int percent, bool cancelButton);
   int (*hint)(int hintType, const char *msgID, const char *message);
   void *(*lazyProgressStart)(const char *msgID, const char *message, bool allowCancel);
   int32_t (*lazyProgress)(void *handle, const char *msgID, const char *message, bool allowCancel, int percent);
   int32_t (*lazyProgressEnd)(void *handle);
   void (*postList)(int type, const MsgList *messages);
   int (*questionList)(const char *const *names, int defaultAnswer, const MsgList *messages);
   int32_t (*progressList)(const MsgList *messages, int percent, bool cancelButton);
   int (*hintList)(int hintType, const MsgList *messages);
   void *(*lazyProgressStartList)(const MsgList *messages);
   void (*beforeUnrecoverable)(void);
   void (*postNotify)(int type, const MsgList *messages);
} MsgCallbacks;

/* Null-terminated button lists (untranslated identifier texts). */
extern const char *const Msg_OKButtons[];
extern const char *const Msg_OKCancelButtons[];
extern const char *const Msg_YesNoButtons[];
extern const char *const Msg_RetryCancelButtons[];
extern const char *const Msg_RetryAbortButtons[];

/*
 * Message lists. A null list address adds nothing. Arguments that cannot be
 * captured end the process through the panic routine.
 */
void MsgList_VAppend(MsgList **list, const char *fmt, va_list args) QV_PRINTF_FORMAT(2, 0);
void MsgList_Append(MsgList **list, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
/* A text from anywhere: a malformed identifier makes it a literal message. */
void MsgList_AppendStr(MsgList **list, const char *text);
/* Links other in front of *list (its messages become the newest); with a null list address other is freed. */
void MsgList_AppendMsgList(MsgList **list, MsgList *other);
MsgList *MsgList_VCreate(const char *fmt, va_list args) QV_PRINTF_FORMAT(1, 0);
MsgList *MsgList_Create(const char *fmt, ...) QV_PRINTF_FORMAT(1, 2);
MsgList *MsgList_CreateStr(const char *text);
MsgList *MsgList_Copy(const MsgList *list);
void MsgList_Free(MsgList *list);
/* The identifier of the last element (the oldest message), owned by the list; null for an empty list. */
const char *MsgList_GetMsgID(const MsgList *list);
/* The built-in texts, one line each, in list order; null for an empty list. */
char *MsgList_ToString(const MsgList *list);
/* Logs each message at info level as "[id] text". */
void MsgList_Emit(const MsgList *list);
bool MsgList_Present(const MsgList *list);

/* The calling thread's pending messages (oldest first). */
void Msg_AddPending(const char *fmt, ...) QV_PRINTF_FORMAT(1, 2);
void Msg_VAddPending(const char *fmt, va_list args) QV_PRINTF_FORMAT(1, 0);
void Msg_AddPendingStr(const char *text);
/* Adds copies of the list's messages, oldest first. */
void Msg_AppendMsgList(const MsgList *list);
/* The pending list, still owned by the thread. */
const MsgList *Msg_GetMsgList(void);
/* The pending list, detached: the caller frees it. */
MsgList *Msg_GetMsgListAndReset(void);
bool Msg_Present(void);
void Msg_Reset(bool log);
void Msg_LogAndReset(void);
/*
 * The localized pending messages, one line each, in a buffer that the module
 * owns and that every thread shares: use it before the next call. The
 * AndReset form uses a second buffer and drops the messages.
 */
const char *Msg_GetMessages(void);
const char *Msg_GetMessagesAndReset(void);
/* The localized texts of the list's messages, one line each; the empty text for an empty list. */
char *Msg_LocalizeList(const MsgList *list);

/* Showing messages, through the effective callbacks. */
void Msg_Post(int type, const char *msgID);
void Msg_PostFmt(int type, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
void Msg_PostMsgList(int type, const MsgList *messages);
int Msg_Question(const char *const *names, int defaultAnswer, const char *fmt, ...) QV_PRINTF_FORMAT(3, 4);
/*
 * 2 when the configuration ("answer.<id>") names one of the buttons, 1 when
 * "msg.autoAnswer" picks the default, 0 otherwise; the index goes to *answer.
 */
int MsgIsAnswered(const char *const *names, int defaultAnswer, const char *msgID, int *answer);
bool Msg_IsAnswered(const char *const *names, int defaultAnswer, const char *msgID, int *answer);
int32_t Msg_Progress(int percent, bool cancelButton, const char *fmt, ...) QV_PRINTF_FORMAT(3, 4);
int32_t Msg_ProgressScaled(int percent, int opsDone, int opsTotal, bool cancelButton);
void *Msg_LazyProgressStart(bool allowCancel, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
int32_t Msg_LazyProgress(void *handle, bool allowCancel, int percent, const char *fmt, ...) QV_PRINTF_FORMAT(4, 5);
int32_t Msg_LazyProgressEnd(void *handle);
/* A MsgHintResult; only the list's first message is used. */
int MsgHint(int hintType, const MsgList *messages);
int Msg_HintMsgList(bool defaultShow, int hintType, const MsgList *messages);
int Msg_Hint(bool defaultShow, int hintType, const char *fmt, ...) QV_PRINTF_FORMAT(3, 4);

/*
 * Texts and translation. MsgLocalize answers a pointer into the catalogue or
 * into idString (valid while the catalogue stays; callers hold "msgLock");
 * idBuffer (MSG_MAX_ID bytes) receives the identifier. A translation is
 * outside text: one whose conversions do not fit the arguments is logged and
 * the built-in text is used.
 */
const char *MsgLocalize(const char *idString, struct Dictionary *catalogue, char *idBuffer);
char *Msg_GetString(const char *idString);
char *Msg_GetStringSafe(const char *text);
char *Msg_GetPlainString(const char *idString);
/* Removes single underscores and turns a doubled one into one. */
char *MsgStripMnemonic(const char *text);
char *Msg_Format(const char *fmt, ...) QV_PRINTF_FORMAT(1, 2);
char *Msg_VFormat(const char *fmt, va_list args) QV_PRINTF_FORMAT(1, 0);
char *MsgFormatNumber(unsigned decimals, double value);
char *Msg_FormatSizeInBytes(uint64_t size);

/*
 * The catalogue "<libdir>/messages/<locale>/<name>.rtmsg" (or under
 * directory when given) becomes current; a failed load keeps the current
 * one (an "en..." locale fails silently: its texts are built in). A null
 * locale drops the catalogue. The locale and the name are single file names:
 * one with a "/", or "." or "..", gives no path and changes nothing.
 */
void Msg_SetLocaleEx(const char *locale, const char *catalogueName, const char *directory = nullptr);
void Msg_SetLocale(const char *locale, const char *catalogueName);
char *Msg_GetLocale(void);
bool Msg_LoadMessageFile(const char *locale, const char *path);

/* Callbacks and life. */
void Msg_SetCallbacks(const MsgCallbacks *callbacks);
void Msg_GetCallbacks(MsgCallbacks *callbacks);
void Msg_SetThreadCallbacks(const MsgCallbacks *callbacks);
void Msg_GetThreadCallbacks(MsgCallbacks *callbacks);
/* The global table with the thread's non-null slots over it (except beforeUnrecoverable). */
void MsgGetCallbacks(MsgCallbacks *callbacks);
/* Drops the calling thread's pending messages and callbacks; nothing once Msg_Exit has run. */
void Msg_ThreadExit(void);
/*
 * The same at a thread's end, under "msgLock"; nothing while the module is
 * not set up (before its first use and after Msg_Exit).
 */
void Msg_BeginThreadList(void);
/*
 * Drops the global state, the catalogue, the locale and every thread's
 * pending messages and callbacks (other threads' on their next use); the
 * next operation sets the module up again.
 */
void Msg_Exit(void);
void Msg_UnrecoverableText(const char *fmt, ...) QV_PRINTF_FORMAT(1, 2);

/* The built-in callbacks. */
void MsgPostStdio(int type, const char *msgID, const char *message);
int MsgQuestionStdio(const char *const *names, int defaultAnswer, const char *msgID, const char *message);
int32_t MsgProgressStdio(const char *msgID, const char *message, int percent, bool cancelButton);
int MsgHintStdio(int hintType, const char *msgID, const char *message);

#endif
