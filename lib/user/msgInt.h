/*
 * What the sources of the message module share with each other: the thread
 * state, the set-up, the identifier parser and the list element helpers.
 */
#ifndef QV_USER_MSGINT_H
#define QV_USER_MSGINT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "lock/mxuser.h"
#include "user/msg.h"

/* The line that ends a block of logged messages. */
#define MSG_LOG_DASHES "----------------------------------------\n"

/* One per thread that uses messages, owned by that thread. */
typedef struct MsgThreadState {
   MsgCallbacks callbacks;  // all null unless set
   MsgList *head;           // pending messages, oldest first
   MsgList *tail;
   uint64_t generation;     // the module generation the state belongs to
} MsgThreadState;

/* Sets the module up when it is not; answers "msgLock". */
MXUserRecLock *MsgInit(void);
/* The calling thread's state; with create false the answer may be null. */
MsgThreadState *MsgGetThreadState(bool create);
void MsgResetState(MsgThreadState *state, bool log);
/* Logs "<opName>:" with the title (after a blank), the messages and the dashes. */
void MsgLogBlock(const char *opName, const char *title, const MsgList *messages);
/* Frees the calling thread's state, if it has one. */
void MsgThreadStateDrop(void);
/* Whether the module is set up (between its first use and Msg_Exit). */
bool MsgIsSetUp(void);
/* Ends the module's generation: every thread state made before is stale from now on. */
void MsgEndGeneration(void);

/*
 * Splits an identifier text: true with the identifier (not NUL-terminated)
 * and the text after ")", when the text begins with the prefix, has a ")"
 * and an identifier shorter than MSG_MAX_ID bytes. *tooLong tells a text
 * whose only fault is the length of its identifier.
 */
bool MsgParseId(const char *text, const char **id, size_t *idLength, const char **rest, bool *tooLong);

/* A new element; opName names the operation in the panic of a failed capture. */
MsgList *MsgCreateElement(const char *opName, const char *fmt, va_list args);
/* A new element for a text of any origin, its identifier used only when well formed. */
MsgList *MsgCreateElementStr(const char *text);
MsgList *MsgCopyElement(const MsgList *element);
void MsgFreeElement(MsgList *element);
/* The element's built-in format expanded with its arguments (a VERIFY when it cannot be). */
char *MsgExpandBuiltin(const MsgList *element);

#endif
