/*
 * Function tables filled from a library opened at run time, against the C
 * library's own functions: found ones land in their fields, the first
 * missing name is reported and the rows after it are left alone.
 */
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "screenTap/symbolTable.h"

namespace {

struct CFunctions {
   size_t (*strlen)(const char *);
   void *no_such_function_here;
   int (*abs)(int);
};

TEST(SymbolTableTest, FillsRowsInOrderUntilTheFirstMissingName)
{
   void *library = dlopen("libc.so.6", RTLD_NOW | RTLD_LOCAL);
   ASSERT_NE(library, nullptr) << dlerror();
   void *const kUntouched = reinterpret_cast<void *>(0x1);

   CFunctions all = {};
   const SymbolTableRow found[] = {SYMBOL_TABLE_ROW(&all, strlen), SYMBOL_TABLE_ROW(&all, abs)};
   EXPECT_EQ(SymbolTable_Load(library, found), nullptr);
   ASSERT_NE(all.strlen, nullptr);
   EXPECT_EQ(all.strlen("four"), 4u);
   ASSERT_NE(all.abs, nullptr);
   EXPECT_EQ(all.abs(-3), 3);

   CFunctions some = {};
   some.abs = reinterpret_cast<int (*)(int)>(kUntouched);
   const SymbolTableRow gap[] = {SYMBOL_TABLE_ROW(&some, strlen), SYMBOL_TABLE_ROW(&some, no_such_function_here),
                                 SYMBOL_TABLE_ROW(&some, abs)};
   const char *missing = SymbolTable_Load(library, gap);
   ASSERT_NE(missing, nullptr);
   EXPECT_STREQ(missing, "no_such_function_here");
   EXPECT_NE(some.strlen, nullptr);
   EXPECT_EQ(reinterpret_cast<void *>(some.abs), kUntouched);

   EXPECT_EQ(SymbolTable_Load(library, found, 0), nullptr);
   dlclose(library);
}

}  // namespace
