/*
 * Internal consistency checks. A failed check passes its format, the module's
 * source path (QV_SOURCE_PATH, set by the build: "lib/string/str") and the line
 * to the panic routine, and does not return.
 */
#ifndef QV_PUBLIC_VERIFY_H
#define QV_PUBLIC_VERIFY_H

#include "misc/panicRoutine.h"

#ifndef QV_SOURCE_PATH
#define QV_SOURCE_PATH __FILE__
#endif

#define VERIFY(cond) \
   ((cond) ? (void)0 : Panic("VERIFY %s:%d\n", QV_SOURCE_PATH, __LINE__))

#define VERIFY_BUG(bug, cond) \
   ((cond) ? (void)0 : Panic("VERIFY %s:%d bugNr=%d\n", QV_SOURCE_PATH, __LINE__, (int)(bug)))

#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", QV_SOURCE_PATH, __LINE__)

#define NOT_REACHED() Panic("NOT_REACHED %s:%d\n", QV_SOURCE_PATH, __LINE__)

/* For memory a module allocated itself and cannot go on without. */
#define MEM_ALLOC(ptr) \
   ((ptr) != nullptr ? (void)0 : Panic("MEM_ALLOC %s:%d\n", QV_SOURCE_PATH, __LINE__))

#endif
