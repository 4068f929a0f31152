#include "jsonText/compactJson.h"

#include "jsonText/jsonTextWriter.h"

namespace {

using JsonText::LengthSink;
using JsonText::ScalarWriter;
using JsonText::TextSink;

/* Walks the tree in the compact form: the text's length, then the text itself. */
template <class Sink>
class Walker {
public:
   explicit Walker(Sink &sink) : sink_(sink), scalars_(sink) {}

   void Text(const Json::Value &value)
   {
      Value(value);
      sink_.Append("\n", 1);
   }

private:
   void Value(const Json::Value &value)
   {
      if (scalars_.Scalar(value)) {
         return;
      }
      if (value.type() == Json::arrayValue) {
         sink_.Append("[", 1);
         Json::ArrayIndex size = value.size();
         for (Json::ArrayIndex i = 0; i < size; i++) {
            if (i > 0) {
               sink_.Append(",", 1);
            }
            Value(value[i]);
         }
         sink_.Append("]", 1);
         return;
      }
      // The members are held in byte-wise key order.
      sink_.Append("{", 1);
      bool first = true;
      for (Json::Value::const_iterator it = value.begin(); it != value.end(); ++it) {
         if (!first) {
            sink_.Append(",", 1);
         }
         first = false;
         const char *nameEnd = nullptr;
         const char *name = it.memberName(&nameEnd);
         scalars_.String(name, nameEnd);
         sink_.Append(":", 1);
         Value(*it);
      }
      sink_.Append("}", 1);
   }

   Sink &sink_;
   ScalarWriter<Sink> scalars_;
};

}  // namespace

std::string
CompactJson_Write(const Json::Value &value)
{
   std::string out;
   CompactJson_WriteBounded(value, out.max_size(), out);
   return out;
}

bool
CompactJson_WriteBounded(const Json::Value &value, size_t maxBytes, std::string &out)
{
   // The length first: a text beyond the bound costs no writing, and one within it is written into a block of
   // its size, never grown and copied.
   out.clear();
   LengthSink length;
   Walker<LengthSink>(length).Text(value);
   if (length.length > maxBytes) {
      return false;
   }
   out.reserve(length.length);
   TextSink text{out};
   Walker<TextSink>(text).Text(value);
   return true;
}
