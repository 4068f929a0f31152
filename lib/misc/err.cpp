/*
 * Turns errno values into lasting texts, and the address of such a text back into its value.
 * Err_ErrnoToText looks the value up in one table, creates the record on a miss, and then enters
 * the text's address in a second table, which Err_TextToErrno searches. Both tables point to the
 * same records.
 */
#include "misc/err.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "misc/hashTable.h"
#include "misc/utilMem.h"
#include "string/bsd_vsnprintf.h"

struct ErrInfo {
   int32_t number;
   char *text;
};

static const uint32_t kErrTableBuckets = 2048;

// Reached only through HashTable_CreateOnce and atomic exchange.
static HashTable *errNumTable;   // errno value -> ErrInfo
static HashTable *errPtrTable;   // address of an ErrInfo's text -> ErrInfo

static void
ErrFreeEntry(void *value)
{
   ErrInfo *info = static_cast<ErrInfo *>(value);
   free(info->text);
   free(info);
}

static HashTable *
ErrNumTable()
{
   return HashTable_CreateOnce(&errNumTable, kErrTableBuckets,
                               HashTableKey_Integer | HashTableFlag_Atomic, ErrFreeEntry);
}

static HashTable *
ErrPtrTable()
{
   return HashTable_CreateOnce(&errPtrTable, kErrTableBuckets,
                               HashTableKey_Integer | HashTableFlag_Atomic, nullptr);
}

// Packs an integer into the pointer-typed key; it is not meant to be dereferenced.
static const void *
ErrKey(intptr_t value)
{
   return reinterpret_cast<const void *>(value);
}

/*
 * A text cut at the buffer's end may stop inside a UTF-8 sequence; such a
 * tail is dropped so that every answer is whole characters.
 */
static void
ErrCutIncompleteUtf8(char *text)
{
   text[StrFmt_Utf8CutLength(text, strlen(text))] = '\0';
}

const char *
Err_ErrnoToText(int32_t errorNumber)
{
   int savedErrno = errno;
   HashTable *numTable = ErrNumTable();
   void *found = nullptr;
   ErrInfo *info;
   if (HashTable_Find(numTable, ErrKey(errorNumber), &found)) {
      info = static_cast<ErrInfo *>(found);
   } else {
      char buffer[ERR_TEXT_BUFFER_SIZE];
      info = static_cast<ErrInfo *>(Util_MallocOrDie(sizeof *info));
      info->number = errorNumber;
      // Copied because the system text may lie in the stack buffer.
      info->text = Util_StrdupOrDie(Err_Strerror(errorNumber, buffer, sizeof buffer));
      ErrCutIncompleteUtf8(info->text);
      // Two threads may both miss the lookup. The first record stored wins and the other thread
      // frees its own, so both return the same pointer.
      ErrInfo *stored = static_cast<ErrInfo *>(HashTable_FindOrAdd(numTable, ErrKey(errorNumber), info));
      if (stored != info) {
         ErrFreeEntry(info);
         info = stored;
      }
   }
   // Done on a hit too: another thread may have stored the record without having entered its
   // address yet.
   HashTable_FindOrAdd(ErrPtrTable(), ErrKey(reinterpret_cast<intptr_t>(info->text)), info);
   errno = savedErrno;
   return info->text;
}

const char *
Err_CurrentErrnoText(void)
{
   return Err_ErrnoToText(errno);
}

int32_t
Err_TextToErrno(const char *text)
{
   int savedErrno = errno;
   void *found = nullptr;
   int32_t number = -1;
   // Compares the address and does not read the text.
   if (HashTable_Find(ErrPtrTable(), ErrKey(reinterpret_cast<intptr_t>(text)), &found)) {
      number = static_cast<ErrInfo *>(found)->number;
   }
   errno = savedErrno;
   return number;
}

void
Err_FreeTables(void)
{
   int savedErrno = errno;
   // The reverse table only borrows the records; the text table owns them.
   HashTable_Destroy(__atomic_exchange_n(&errPtrTable, nullptr, __ATOMIC_ACQ_REL));
   HashTable_Destroy(__atomic_exchange_n(&errNumTable, nullptr, __ATOMIC_ACQ_REL));
   errno = savedErrno;
}

const char *
Err_Strerror(int32_t errorNumber, char *buffer, size_t bufferSize)
{
   int savedErrno = errno;
   // The returned pointer must be used, since the GNU form may leave buffer unwritten.
   const char *text = strerror_r(errorNumber, buffer, bufferSize);
   errno = savedErrno;
   return text;
}
