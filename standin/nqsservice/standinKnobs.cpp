/*
 * Reads the settings from the environment into file-level state and answers questions about them
 * under one mutex. KnobsLoad replaces every earlier value, so it can run again; before its first
 * run no entry is denied, nulled or failing, and nothing is traced. Two atomics repeat whether the
 * failing set has entries and whether the trace file is open, so KnobFails and Trace can return
 * early without the mutex.
 */
#include "standinKnobs.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

namespace standin {

namespace {

std::mutex gKnobLock;
std::string gSocketPath;
std::set<uint16_t> gDenied;
std::set<std::string> gNulled;
std::set<std::string> gFailing;
bool gStrict = false;
FILE *gTrace = nullptr;
/* Whether any entry is set to fail, and whether a trace file is open: the
 * entries ask on every call, and with no knob set the answer needs no lock. */
std::atomic<bool> gAnyFailing{false};
std::atomic<bool> gTracing{false};

std::set<std::string> SplitList(const char *text)
{
   std::set<std::string> items;
   std::stringstream in(text == nullptr ? "" : text);
   std::string item;
   while (std::getline(in, item, ',')) {
      if (!item.empty()) {
         items.insert(item);
      }
   }
   return items;
}

} // namespace

void KnobsLoad()
{
   std::lock_guard<std::mutex> hold(gKnobLock);
   const char *socketPath = getenv("NQS_STANDIN_SOCKET");
   gSocketPath = socketPath == nullptr ? "" : socketPath;
   gDenied.clear();
   for (const std::string &id : SplitList(getenv("NQS_STANDIN_DENY"))) {
      // Ids are read in base 16, so "0018" is stored as 24.
      gDenied.insert(static_cast<uint16_t>(strtoul(id.c_str(), nullptr, 16)));
   }
   gNulled = SplitList(getenv("NQS_STANDIN_NULL"));
   gFailing = SplitList(getenv("NQS_STANDIN_FAIL"));
   gAnyFailing.store(!gFailing.empty());
   const char *strict = getenv("NQS_STANDIN_STRICT");
   // Unset, empty and exactly "0" mean off; any other text turns it on.
   gStrict = strict != nullptr && *strict != '\0' && strcmp(strict, "0") != 0;
   // A repeated load closes the file opened by the previous one.
   if (gTrace != nullptr) {
      fclose(gTrace);
      gTrace = nullptr;
   }
   const char *trace = getenv("NQS_STANDIN_TRACE");
   if (trace != nullptr && *trace != '\0') {
      // Append mode keeps lines already in the file, and "e" closes the descriptor on exec. A
      // failed open leaves null, which turns tracing off below.
      gTrace = fopen(trace, "ae");
   }
   gTracing.store(gTrace != nullptr);
}

std::string KnobSocketPath()
{
   std::lock_guard<std::mutex> hold(gKnobLock);
   return gSocketPath;
}

bool KnobDenied(uint16_t iid)
{
   std::lock_guard<std::mutex> hold(gKnobLock);
   return gDenied.count(iid) != 0;
}

bool KnobNulled(const char *table, int index)
{
   std::lock_guard<std::mutex> hold(gKnobLock);
   return gNulled.count(std::string(table) + ":" + std::to_string(index)) != 0;
}

bool KnobFails(const char *entry)
{
   if (!gAnyFailing.load()) {
      return false;
   }
   std::lock_guard<std::mutex> hold(gKnobLock);
   return gFailing.count(entry) != 0;
}

bool KnobStrict()
{
   std::lock_guard<std::mutex> hold(gKnobLock);
   return gStrict;
}

void Trace(const char *name, const std::string &detail)
{
   if (!gTracing.load()) {
      return;
   }
   std::lock_guard<std::mutex> hold(gKnobLock);
   // KnobsLoad may have closed the file between the atomic check and taking the lock.
   if (gTrace == nullptr) {
      return;
   }
   fprintf(gTrace, detail.empty() ? "%s%s\n" : "%s %s\n", name, detail.c_str());
   fflush(gTrace);
}

} // namespace standin
