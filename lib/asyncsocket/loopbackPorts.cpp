#include "asyncsocket/loopbackPorts.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>

#include "misc/random.h"

namespace {

const unsigned int kPortCount = 65536;

/* The whole of a small /proc file; empty when it cannot be read. */
std::string
ReadSmallFile(const char *path)
{
   std::string text;
   FILE *file = fopen(path, "re");
   if (file == nullptr) {
      return text;
   }
   char buffer[4096];
   size_t got;
   while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
      text.append(buffer, got);
   }
   fclose(file);
   return text;
}

/* Reads a decimal number at *at (no sign), advancing past it; false when there is none or it is above max. */
bool
ParseNumber(const char **at, unsigned long max, unsigned int *value)
{
   const char *p = *at;
   if (*p < '0' || *p > '9') {
      return false;
   }
   unsigned long n = 0;
   while (*p >= '0' && *p <= '9') {
      n = n * 10 + static_cast<unsigned long>(*p - '0');
      if (n > max) {
         return false;
      }
      p++;
   }
   *at = p;
   *value = static_cast<unsigned int>(n);
   return true;
}

const char *
SkipBlanks(const char *p)
{
   while (*p == ' ' || *p == '\t' || *p == '\n') {
      p++;
   }
   return p;
}

/* count random 32-bit words from the kernel. */
bool
RandomWords(uint32_t *words, size_t count)
{
   unsigned char *out = reinterpret_cast<unsigned char *>(words);
   size_t missing = count * sizeof *words;
   while (missing > 0) {
      ssize_t got = getrandom(out, missing, 0);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got <= 0) {
         // No getrandom (an old kernel, a filter): the device, which needs a descriptor.
         return RandomBytesPosix(missing, out);
      }
      out += got;
      missing -= static_cast<size_t>(got);
   }
   return true;
}

}  // namespace

bool
LoopbackPorts_ParseRange(const std::string &text, unsigned int *low, unsigned int *high)
{
   const char *p = SkipBlanks(text.c_str());
   unsigned int first;
   unsigned int last;
   if (!ParseNumber(&p, kPortCount - 1, &first)) {
      return false;
   }
   p = SkipBlanks(p);
   if (!ParseNumber(&p, kPortCount - 1, &last) || *SkipBlanks(p) != '\0' || first == 0 || first > last) {
      return false;
   }
   *low = first;
   *high = last;
   return true;
}

bool
LoopbackPorts_ParseReserved(const std::string &text, std::vector<bool> *reserved)
{
   std::vector<bool> marked(kPortCount, false);
   const char *p = SkipBlanks(text.c_str());
   while (*p != '\0') {
      unsigned int first;
      unsigned int last;
      if (!ParseNumber(&p, kPortCount - 1, &first)) {
         return false;
      }
      last = first;
      if (*p == '-') {
         p++;
         if (!ParseNumber(&p, kPortCount - 1, &last)) {
            return false;
         }
      }
      if (last < first) {
         return false;
      }
      for (unsigned int port = first; port <= last; port++) {
         marked[port] = true;
      }
      p = SkipBlanks(p);
      if (*p == ',') {
         p = SkipBlanks(p + 1);
         if (*p == '\0') {
            return false;
         }
      } else if (*p != '\0') {
         return false;
      }
   }
   reserved->swap(marked);
   return true;
}

bool
LoopbackPorts_Candidates(size_t max, std::vector<uint16_t> *ports)
{
   ports->clear();
   unsigned int low = LOOPBACK_PORTS_DEFAULT_LOW;
   unsigned int high = LOOPBACK_PORTS_DEFAULT_HIGH;
   if (!LoopbackPorts_ParseRange(ReadSmallFile(LOOPBACK_PORTS_RANGE_PATH), &low, &high)) {
      low = LOOPBACK_PORTS_DEFAULT_LOW;
      high = LOOPBACK_PORTS_DEFAULT_HIGH;
   }
   std::vector<bool> reserved;
   if (!LoopbackPorts_ParseReserved(ReadSmallFile(LOOPBACK_PORTS_RESERVED_PATH), &reserved)) {
      reserved.assign(kPortCount, false);
   }
   std::vector<uint16_t> usable;
   usable.reserve(high - low + 1);
   for (unsigned int port = low; port <= high; port++) {
      if (!reserved[port]) {
         usable.push_back(static_cast<uint16_t>(port));
      }
   }
   size_t wanted = usable.size() < max ? usable.size() : max;
   // Two words a draw is enough to keep the rare redraws of the uniform choice from running short.
   std::vector<uint32_t> words(2 * wanted + 1);
   if (!RandomWords(words.data(), words.size())) {
      return false;
   }
   // The first `wanted` steps of a Fisher-Yates shuffle: a uniform choice without repeats.
   size_t next = 0;
   for (size_t i = 0; i < wanted; i++) {
      uint32_t span = static_cast<uint32_t>(usable.size() - i);
      // Words at or above the largest multiple of span would favour the low remainders.
      uint32_t limit = UINT32_MAX - UINT32_MAX % span;
      uint32_t word;
      do {
         if (next == words.size()) {
            if (!RandomWords(words.data(), words.size())) {
               return false;
            }
            next = 0;
         }
         word = words[next++];
      } while (word >= limit);
      size_t pick = i + word % span;
      uint16_t chosen = usable[pick];
      usable[pick] = usable[i];
      usable[i] = chosen;
      ports->push_back(chosen);
   }
   return true;
}
