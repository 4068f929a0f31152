/*
 * Keeps each log write as a record and text in a growing vector. The facility calls in through the
 * function pointers of the embedded LogOutput, and the functions cast that pointer back to the
 * whole object. Writers and readers meet at entriesLock, and readers hand out copies. Entries stay
 * until the output is freed, so an index keeps its meaning.
 */
#include "log/memOutput.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "misc/utilMem.h"

namespace {

struct MemEntry {
   LogMessageRecord record;
   std::string text;
};

struct MemOutput {
   LogOutput base;  // first, so the facility's pointer is ours
   // Owns the characters that base.name points to, so it must not change after creation.
   std::string name;
   std::mutex entriesLock;
   std::vector<MemEntry> entries;
   void (*hook)(LogOutput *output, const char *text, void *data);
   void *hookData;
};

void
MemOutputWrite(LogOutput *output, const LogMessageRecord *record, size_t length, const char *text)
{
   MemOutput *mem = (MemOutput *)output;
   {
      std::lock_guard<std::mutex> guard(mem->entriesLock);
      mem->entries.push_back(MemEntry{*record, std::string(text, length)});
   }
   // The hook runs after entriesLock is released, so it can call the readers here; the mutex is
   // not recursive and would otherwise deadlock.
   if (mem->hook != nullptr) {
      std::string copy(text, length);
      mem->hook(output, copy.c_str(), mem->hookData);
   }
}

void
MemOutputFree(LogOutput *output)
{
   delete (MemOutput *)output;
}

}  // namespace

LogOutput *
MemOutput_Create(uint32_t type, const char *name, int32_t level, bool wholeMessages)
{
   // The parentheses zero the plain members, so the hook, attach and flush start out null.
   MemOutput *mem = new MemOutput();
   mem->name = name != nullptr ? name : "";
   mem->base.type = type;
   mem->base.wholeMessages = wholeMessages;
   mem->base.name = mem->name.c_str();
   mem->base.level = level;
   mem->base.stderrLevel = -1;
   mem->base.write = MemOutputWrite;
   mem->base.free = MemOutputFree;
   return &mem->base;
}

void
MemOutput_SetWriteHook(LogOutput *output, void (*hook)(LogOutput *, const char *, void *), void *data)
{
   // These fields are not covered by entriesLock, so set the hook before other threads can write
   // to the output.
   MemOutput *mem = (MemOutput *)output;
   mem->hook = hook;
   mem->hookData = data;
}

size_t
MemOutput_Count(LogOutput *output)
{
   MemOutput *mem = (MemOutput *)output;
   std::lock_guard<std::mutex> guard(mem->entriesLock);
   return mem->entries.size();
}

char *
MemOutput_Text(LogOutput *output, size_t index)
{
   MemOutput *mem = (MemOutput *)output;
   std::lock_guard<std::mutex> guard(mem->entriesLock);
   if (index >= mem->entries.size()) {
      return nullptr;
   }
   // Copied while locked, because a concurrent push_back may move the entries.
   return Util_StrdupOrDie(mem->entries[index].text.c_str());
}

char *
MemOutput_Line(LogOutput *output, size_t index)
{
   MemOutput *mem = (MemOutput *)output;
   std::lock_guard<std::mutex> guard(mem->entriesLock);
   if (index >= mem->entries.size()) {
      return nullptr;
   }
   char prefix[256];
   // The prefix comes from the stored record, so it shows the time stamp taken for the message,
   // not the time of this call.
   Log_FormatLinePrefix(true, true, true, true, true, &mem->entries[index].record, prefix, sizeof prefix);
   std::string line = std::string(prefix) + mem->entries[index].text;
   return Util_StrdupOrDie(line.c_str());
}

bool
MemOutput_Record(LogOutput *output, size_t index, LogMessageRecord *record)
{
   MemOutput *mem = (MemOutput *)output;
   std::lock_guard<std::mutex> guard(mem->entriesLock);
   if (index >= mem->entries.size()) {
      return false;
   }
   *record = mem->entries[index].record;
   return true;
}
