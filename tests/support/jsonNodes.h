/*
 * The values and member names of a parsed JSON tree: what the pre-scan of
 * the browser's texts must never count fewer of (less one). Shared by its
 * test and its fuzz target.
 */
#ifndef QV_TESTS_SUPPORT_JSONNODES_H
#define QV_TESTS_SUPPORT_JSONNODES_H

#include <stddef.h>

#include <string>

#include <json/value.h>

inline size_t
JsonNodes(const Json::Value &value)
{
   size_t nodes = 1;
   if (value.isObject()) {
      for (const std::string &name : value.getMemberNames()) {
         nodes += 1 + JsonNodes(value[name]);
      }
   } else if (value.isArray()) {
      for (const Json::Value &item : value) {
         nodes += JsonNodes(item);
      }
   }
   return nodes;
}

#endif
