/*
 * Fills a caller's function table from an opened library, stopping at the first missing symbol.
 */
#include "screenTap/symbolTable.h"

#include <dlfcn.h>

const char *
SymbolTable_Load(void *library, const SymbolTableRow *rows, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      *rows[i].slot = dlsym(library, rows[i].name);
      if (*rows[i].slot == nullptr) {
         return rows[i].name;
      }
   }
   return nullptr;
}
