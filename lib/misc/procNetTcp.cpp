#include "misc/procNetTcp.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The state column's value for TCP_LISTEN. */
#define PROC_NET_TCP_LISTEN_STATE 0x0A

/* Reads exactly `digits` hexadecimal digits at *text into *value and moves past them. */
static bool
ProcNetTcpHex(const char **text, size_t digits, uint32_t *value)
{
   uint32_t result = 0;
   for (size_t i = 0; i < digits; i++) {
      char c = (*text)[i];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
         digit = (uint32_t)(c - '0');
      } else if (c >= 'A' && c <= 'F') {
         digit = (uint32_t)(c - 'A' + 10);
      } else if (c >= 'a' && c <= 'f') {
         digit = (uint32_t)(c - 'a' + 10);
      } else {
         return false;
      }
      result = result << 4 | digit;
   }
   *text += digits;
   *value = result;
   return true;
}

/* Moves *text past blanks, then past one field; false when no field is left. */
static bool
ProcNetTcpSkipField(const char **text)
{
   *text += strspn(*text, " \t");
   size_t length = strcspn(*text, " \t\n");
   *text += length;
   return length > 0;
}

static const char *
ProcNetTcpSkipBlanks(const char *text)
{
   return text + strspn(text, " \t");
}

bool
ProcNetTcp_ParseListener(const char *line, int family, SockDiagListener *listener, uint16_t *port)
{
   // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
   const char *at = line;
   if (!ProcNetTcpSkipField(&at) || at[-1] != ':') {
      return false;  // the heading, or no slot number
   }
   at = ProcNetTcpSkipBlanks(at);
   // The address is printed as 32-bit words in the machine's byte order, so
   // each word's bytes in memory are the address's bytes in network order.
   size_t words = family == AF_INET ? 1 : 4;
   unsigned char address[16] = {0};
   for (size_t i = 0; i < words; i++) {
      uint32_t word;
      if (!ProcNetTcpHex(&at, 8, &word)) {
         return false;
      }
      memcpy(address + 4 * i, &word, sizeof word);
   }
   uint32_t localPort;
   if (*at++ != ':' || !ProcNetTcpHex(&at, 4, &localPort) || (*at != ' ' && *at != '\t')) {
      return false;
   }
   uint32_t state;
   if (!ProcNetTcpSkipField(&at)) {  // rem_address
      return false;
   }
   at = ProcNetTcpSkipBlanks(at);
   if (!ProcNetTcpHex(&at, 2, &state) || state != PROC_NET_TCP_LISTEN_STATE) {
      return false;
   }
   for (int i = 0; i < 3; i++) {  // tx_queue:rx_queue, tr:tm->when, retrnsmt
      if (!ProcNetTcpSkipField(&at)) {
         return false;
      }
   }
   at = ProcNetTcpSkipBlanks(at);
   if (*at < '0' || *at > '9') {
      return false;
   }
   char *end;
   errno = 0;
   unsigned long uid = strtoul(at, &end, 10);
   if (errno != 0 || uid > (uid_t)-1 || (*end != ' ' && *end != '\t' && *end != '\n' && *end != '\0')) {
      return false;
   }
   listener->family = family;
   memcpy(listener->address, address, sizeof address);
   listener->uid = (uid_t)uid;
   listener->v6only = -1;  // the tables do not show it
   *port = (uint16_t)localPort;
   return true;
}

/*
 * Hands the listeners of port in one table to visit; false when it could not
 * be read (missingIsEmpty: ENOENT is empty). *stopped says visit ended it.
 */
static bool
ProcNetTcpWalk(const char *path, int family, bool missingIsEmpty, uint16_t port, SockDiagListenerVisit visit,
               void *data, bool *stopped)
{
   FILE *table = fopen(path, "re");
   if (table == NULL) {
      return missingIsEmpty && errno == ENOENT;
   }
   char *line = NULL;
   size_t capacity = 0;
   while (!*stopped && getline(&line, &capacity, table) >= 0) {
      SockDiagListener listener;
      uint16_t linePort;
      if (ProcNetTcp_ParseListener(line, family, &listener, &linePort) && linePort == port) {
         *stopped = !visit(&listener, data);
      }
   }
   bool read = *stopped || ferror(table) == 0;
   free(line);
   fclose(table);
   return read;
}

bool
ProcNetTcp_Listeners(uint16_t port, SockDiagListenerVisit visit, void *data)
{
   bool stopped = false;
   return ProcNetTcpWalk(PROC_NET_TCP_PATH, AF_INET, false, port, visit, data, &stopped) &&
          (stopped || ProcNetTcpWalk(PROC_NET_TCP6_PATH, AF_INET6, true, port, visit, data, &stopped));
}
