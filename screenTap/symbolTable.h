/*
 * A table of functions filled from a library opened at run time (dlopen):
 * each row names a symbol and the field of a function table that receives
 * it, so that the build needs the library neither to compile nor to link.
 * Callers keep their own logging and their own policy for the handle.
 */
#ifndef QV_SCREENTAP_SYMBOLTABLE_H
#define QV_SCREENTAP_SYMBOLTABLE_H

#include <stddef.h>

struct SymbolTableRow {
   const char *name;
   void **slot;
};

/* The row of field symbol of the function table that table points to; the field bears the symbol's name. */
#define SYMBOL_TABLE_ROW(table, symbol) {#symbol, reinterpret_cast<void **>(&(table)->symbol)}

/*
 * Looks every row's name up in library (a dlopen handle), in order, into its
 * slot. Returns nullptr when all were found, else the first name missing;
 * the slots before it are filled then, the others untouched.
 */
const char *SymbolTable_Load(void *library, const SymbolTableRow *rows, size_t count);

template <size_t N>
const char *
SymbolTable_Load(void *library, const SymbolTableRow (&rows)[N])
{
   return SymbolTable_Load(library, rows, N);
}

#endif
