/*
 * Implements a growable byte buffer over malloc storage, described by a data pointer, the size in
 * use and the capacity, with size never meant to exceed capacity. Appends that fit are copied
 * directly; others go through the insert, which grows the storage when needed. Plain operations
 * report failure by returning false and leave the contents as they were, while the OrDie forms
 * panic with the caller's file and line. Storage can be handed in and out, and ownership moves
 * with it.
 */
#include "public/dynbuf.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "misc/panicRoutine.h"
#include "public/verify.h"

[[noreturn]] static void
DynBufPanic(const char *file, uint32_t line)
{
   Panic("Unrecoverable memory allocation failure at %s:%u\n", file, line);
}

void
DynBuf_InitEmpty(DynBuf *buf)
{
   buf->data = nullptr;
   buf->size = 0;
   buf->capacity = 0;
}

// The bytes already in storage do not count as content. The block must come from the malloc
// family, since growing and freeing act on it, and the buffer's former block is not freed here.
void
DynBuf_AdoptStorage(DynBuf *buf, uint64_t capacity, void *storage)
{
   buf->data = static_cast<char *>(storage);
   buf->size = 0;
   buf->capacity = capacity;
}

void
DynBuf_InitFromString(DynBuf *buf, char *string)
{
   if (string == nullptr) {
      DynBuf_InitEmpty(buf);
      return;
   }
   uint64_t length = strlen(string);
   buf->data = string;
   buf->size = length;
   // The terminator counts as capacity but not as size: "abc" gives size 3 and capacity 4, so
   // DynBuf_ReleaseString can later terminate it without growing.
   buf->capacity = length + 1;
}

// Unlike DynBuf_AdoptStorage, this frees the old block and treats all n bytes as content, so the
// next append has to grow.
void
DynBuf_ReplaceStorage(DynBuf *buf, uint64_t n, void *storage)
{
   free(buf->data);
   buf->data = static_cast<char *>(storage);
   buf->size = n;
   buf->capacity = n;
}

void
DynBuf_FreeStorage(DynBuf *buf)
{
   free(buf->data);
   DynBuf_InitEmpty(buf);
}

void *
DynBuf_ReleaseStorage(DynBuf *buf)
{
   void *data = buf->data;
   buf->data = nullptr;
   buf->capacity = 0;
   return data;
}

char *
DynBuf_ReleaseString(DynBuf *buf)
{
   // Only a full buffer lacks room for the terminator. An empty one without storage is full too,
   // so it gets a block and the caller still receives a valid string.
   if (buf->size == buf->capacity && !DynBuf_Grow(buf, buf->size + 1)) {
      Panic("MEM_ALLOC %s:%d\n", QV_SOURCE_PATH, __LINE__);
   }
   buf->data[buf->size] = '\0';
   return static_cast<char *>(DynBuf_ReleaseStorage(buf));
}

// Doubles small buffers and adds a fixed step to large ones, unless minCapacity asks for more.
bool
DynBuf_Grow(DynBuf *buf, uint64_t minCapacity)
{
   uint64_t old = buf->capacity;
   uint64_t grown;
   if (old == 0) {
      grown = DYNBUF_MIN_CAPACITY;
   } else if (old < DYNBUF_LINEAR_STEP) {
      grown = old * 2;
   } else {
      grown = old + DYNBUF_LINEAR_STEP;  // may wrap; caught below
   }
   uint64_t capacity = std::max(grown, minCapacity);
   // If the sum wrapped, max falls back on minCapacity; a result below the old capacity would
   // shrink the block, so it is refused.
   if (capacity < old) {
      return false;
   }
   void *data = realloc(buf->data, capacity);
   // A failed realloc keeps the old block alive, so the fields are changed only after it succeeds.
   if (data == nullptr) {
      return false;
   }
   buf->data = static_cast<char *>(data);
   buf->capacity = capacity;
   return true;
}

void
DynBuf_GrowOrDie(DynBuf *buf, uint64_t minCapacity, const char *file, uint32_t line)
{
   if (!DynBuf_Grow(buf, minCapacity)) {
      DynBufPanic(file, line);
   }
}

bool
DynBuf_InsertBytes(DynBuf *buf, uint64_t offset, const void *bytes, uint64_t length)
{
   // Returns before the offset check, so an empty insert may pass a null source.
   if (length == 0) {
      return true;
   }
   VERIFY(offset <= buf->size);
   uint64_t newSize;
   if (__builtin_add_overflow(buf->size, length, &newSize)) {
      return false;
   }

   /*
    * A source inside our own storage moves with it on realloc, and the tail
    * move below may overwrite it, so it is tracked by its offset.
    */
   uintptr_t start = reinterpret_cast<uintptr_t>(buf->data);
   uintptr_t source = reinterpret_cast<uintptr_t>(bytes);
   // Compared as integers, because ordering pointers into unrelated blocks is not defined. The
   // bound is capacity, not size, so a source in the spare room counts as well.
   bool inside = buf->data != nullptr && source >= start && source - start < buf->capacity;
   uint64_t sourceOffset = source - start;

   if (buf->capacity < newSize && !DynBuf_Grow(buf, newSize)) {
      return false;
   }
   // Loaded after the growth, which may have moved the block.
   char *data = buf->data;
   if (!inside) {
      memmove(data + offset + length, data + offset, buf->size - offset);
      memcpy(data + offset, bytes, length);
   } else {
      // Copy to the end first, while the source is intact, then rotate it into place.
      memmove(data + buf->size, data + sourceOffset, length);
      // For example, inserting the buffer's own "cd" at offset 1 of "abcd" first makes "abcdcd",
      // and the rotation then gives "acdbcd".
      std::rotate(data + offset, data + buf->size, data + newSize);
   }
   buf->size = newSize;
   return true;
}

void
DynBuf_InsertBytesOrDie(DynBuf *buf, uint64_t offset, const void *bytes, uint64_t length,
                        const char *file, uint32_t line)
{
   if (!DynBuf_InsertBytes(buf, offset, bytes, length)) {
      DynBufPanic(file, line);
   }
}

// Compares length with the room left rather than adding it to size, as that sum could wrap.
bool
DynBuf_AppendBytes(DynBuf *buf, const void *bytes, uint64_t length)
{
   // The log line builder makes many small appends; those that fit skip the general path.
   if (length != 0 && length <= buf->capacity - buf->size) {
      memmove(buf->data + buf->size, bytes, length);  // the source may be our own spare room
      buf->size += length;
      return true;
   }
   return DynBuf_InsertBytes(buf, buf->size, bytes, length);
}

void
DynBuf_AppendBytesOrDie(DynBuf *buf, const void *bytes, uint64_t length, const char *file,
                        uint32_t line)
{
   if (!DynBuf_AppendBytes(buf, bytes, length)) {
      DynBufPanic(file, line);
   }
}

bool
DynBuf_ShrinkToFit(DynBuf *buf)
{
   if (buf->size == 0) {
      // realloc(p, 0) may hand back a fresh block for a null p; free says what we mean.
      free(buf->data);
      buf->data = nullptr;
      buf->capacity = 0;
      return true;
   }
   void *data = realloc(buf->data, buf->size);
   if (data == nullptr) {
      // The buffer stays valid with its larger capacity.
      return false;
   }
   buf->data = static_cast<char *>(data);
   buf->capacity = buf->size;
   return true;
}

// Whatever destination held is overwritten, not freed. The copy keeps the source's spare capacity,
// and on failure destination is left empty.
bool
DynBuf_Clone(const DynBuf *source, DynBuf *destination)
{
   DynBuf_InitEmpty(destination);
   // Nothing to allocate; malloc(0) may return null, which would look like a failure.
   if (source->capacity == 0) {
      return true;
   }
   char *data = static_cast<char *>(malloc(source->capacity));
   if (data == nullptr) {
      return false;
   }
   if (source->size != 0) {
      memcpy(data, source->data, source->size);
   }
   destination->data = data;
   destination->size = source->size;
   destination->capacity = source->capacity;
   return true;
}
