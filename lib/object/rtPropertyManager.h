/*
 * RtPropertyManager: an ordered bag of named text properties.
 *
 * Names are unique and kept in plain byte order (a name that is a prefix of a
 * longer one comes first). The bag has a one-line serialised form
 * "name1,value1,name2,value2" in which every name and value is escaped, so a
 * property can carry any byte, and a readable multi-line dump.
 *
 * Escaping keeps the ASCII letters and digits and writes every other byte as
 * "/" and two upper-case hexadecimal digits (",", "/2C"; "/", "/2F"; NUL,
 * "/00"), so every bag, whatever bytes its texts hold, reads back the same.
 *
 * The bag takes no lock: one thread uses it at a time, or its holder locks.
 */
#ifndef QV_OBJECT_RTPROPERTYMANAGER_H
#define QV_OBJECT_RTPROPERTYMANAGER_H

#include <stdint.h>

#include <map>
#include <string>

#include "object/rcObject.h"

/* Counted; a holder that keeps one by value leaves its count at 0. */
class RtPropertyManager : public RCObject {
public:
   RtPropertyManager() = default;
   ~RtPropertyManager() override = default;

   /* True when the name is present; then a non-null value receives a copy. */
   bool Get(const std::string &name, std::string *value) const;
   bool Has(const std::string &name) const;
   /* Inserts the property or replaces its value. */
   void Set(const std::string &name, const std::string &value);
   /* True when a property was removed. */
   bool Erase(const std::string &name);
   void Clear();
   uint64_t GetCount() const;

   /* Every property in name order, escaped; the empty text for an empty bag. */
   std::string Serialize() const;

   /*
    * Adds the properties of a serialised text to the bag (the bag is not
    * cleared first; a name read again replaces its value). True for the empty
    * text, or when the text has an even number of comma-separated pieces that
    * all unescape. A bad escape stops reading with false; what was read before
    * it stays. A null text counts as empty.
    */
   bool Deserialize(const std::string &text);
   bool Deserialize(const char *text);

   /* One "name=value" line per property, raw, each after indent blanks. */
   std::string Dump(int32_t indent) const;

   /* Appends the escaped input to output. */
   static void Escape(const std::string &input, std::string &output);

   /*
    * Appends the unescaped input to output. Any byte but "/" stands for
    * itself; "/" must be followed by two hexadecimal digits of either case.
    * False at the first "/" that is not, with what came before it appended.
    */
   static bool Unescape(const std::string &input, std::string &output);

private:
   std::map<std::string, std::string> properties;
};

#endif
