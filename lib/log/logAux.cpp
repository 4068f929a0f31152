/*
 * Builds log text in pieces or from raw values and hands it to Log_Emit or Log_Info. A line
 * builder gathers text from LogLine_Create until LogLine_Emit, which consumes it. Timing and
 * histogram calls keep their running state in the caller's variables, so callers that share those
 * variables must serialise their calls.
 */
#include "log/logAux.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "misc/hostinfoPosix.h"
#include "misc/utilMem.h"
#include "public/dynbuf.h"
#include "public/verify.h"
#include "misc/strutil.h"

struct LogLine {
   DynBuf buf;
};

LogLine *
LogLine_Create(void)
{
   LogLine *line = (LogLine *)Util_MallocOrDie(sizeof *line);
   DynBuf_InitEmpty(&line->buf);
   return line;
}

void
LogLine_Append(LogLine *line, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   bool ok = DynBuf_AppendVFormat(&line->buf, fmt, args);
   va_end(args);
   VERIFY(ok);
}

void
LogLine_Emit(LogLine *line, uint32_t routing)
{
   char *text = DynBuf_ReleaseString(&line->buf);
   // Passing the text through "%s" keeps percent signs in it from being read as conversions.
   Log_Emit(routing, "%s", text);
   free(text);
   free(line);
}

void
Log_HexDump(uint32_t routing, const char *prefix, const void *data, size_t length)
{
   const unsigned char *bytes = (const unsigned char *)data;
   // Twenty bytes give rows 000 and 010, the second with twelve blank cells; a zero length logs
   // nothing.
   for (size_t offset = 0; offset < length; offset += 16) {
      char hex[16 * 3 + 1];
      char chars[16 + 1];
      for (size_t i = 0; i < 16; i++) {
         if (offset + i < length) {
            unsigned char c = bytes[offset + i];
            // Each cell is three characters plus a NUL that the next cell overwrites; the last NUL
            // lands in hex[48].
            snprintf(hex + i * 3, 4, "%02x ", c);
            chars[i] = isprint(c) ? (char)c : '.';
         } else {
            snprintf(hex + i * 3, 4, "   ");
            chars[i] = ' ';
         }
      }
      chars[16] = '\0';
      Log_Emit(routing, "%s %03zx: %s%s\n", prefix, offset, hex, chars);
   }
}

void
Log_HexDumpInfo(const char *prefix, const void *data, size_t length)
{
   Log_HexDump(LOG_INFO, prefix, data, length);
}

static uint64_t
LogMonotonicMicros(void)
{
   return Hostinfo_MonotonicNanos() / 1000;
}

void
Log_Timing(uint64_t *stamp, int32_t n, const char *name)
{
   uint64_t now = LogMonotonicMicros();
   uint32_t elapsed = (uint32_t)(now - *stamp);
   *stamp = now;
   if (n == 0) {
      if (name != nullptr) {
         Log_Info("%s: start timing\n", name);
      }
   } else if (n == 1) {
      Log_Info("%s: elapsed time %uus\n", name, elapsed);
   } else {
      Log_Info("%s: elapsed time %uus / %d = %.2fus\n", name, elapsed, n, (double)elapsed / n);
   }
}

void
Log_Histogram(uint32_t value, uint32_t *buckets, uint32_t bucketCount, const char *name, uint32_t *samples,
              uint32_t interval)
{
   if (bucketCount == 0) {
      return;
   }
   // A zero sample count starts a round, so the caller need only zero *samples beforehand.
   if (*samples == 0) {
      for (uint32_t i = 0; i < bucketCount; i++) {
         buckets[i] = 0;
      }
   }
   // __builtin_clz is undefined for 0, so 0 and 1 share bucket 0. Value 5 has 29 leading zeros and
   // goes to bucket 2, which covers 4 to 7.
   uint32_t index = value <= 1 ? 0 : 31 - (uint32_t)__builtin_clz(value);
   if (index >= bucketCount) {
      index = bucketCount - 1;
   }
   buckets[index]++;
   if (++*samples < interval) {
      return;
   }
   for (uint32_t i = 0; i < bucketCount; i += 4) {
      uint32_t left = bucketCount - i;
      uint32_t b[4] = {};
      int c[4] = {};
      for (uint32_t k = 0; k < 4 && k < left; k++) {
         // The label is the bucket's lower bound; shifting by 32 or more would be undefined, so
         // such buckets show 0.
         b[k] = i + k < 32 ? 1u << (i + k) : 0;
         c[k] = (int)buckets[i + k];
      }
      switch (left) {
      case 1: Log_Info("%s: %8u,%-5d\n", name, b[0], c[0]); break;
      case 2: Log_Info("%s: %8u,%-5d %8u,%-5d\n", name, b[0], c[0], b[1], c[1]); break;
      case 3: Log_Info("%s: %8u,%-5d %8u,%-5d %8u,%-5d\n", name, b[0], c[0], b[1], c[1], b[2], c[2]); break;
      default:
         Log_Info("%s: %8u,%-5d %8u,%-5d %8u,%-5d %8u,%-5d\n", name, b[0], c[0], b[1], c[1], b[2], c[2], b[3], c[3]);
         break;
      }
   }
   *samples = 0;
}
