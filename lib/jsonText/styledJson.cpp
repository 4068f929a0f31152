#include "jsonText/styledJson.h"

#include "jsonText/jsonTextWriter.h"

namespace {

using JsonText::PrefixSink;
using JsonText::ScalarWriter;

/*
 * Walks the tree as the library's styled stream writer does. That writer
 * cannot look back at what it wrote, so it keeps one flag: whether the
 * current line is indented already (true at the start and for an array's
 * element); anything else that opens a line writes a line feed and the
 * indentation first.
 */
class StyledWalker {
public:
   explicit StyledWalker(PrefixSink &sink) : sink_(sink), scalars_(sink) {}

   void Text(const Json::Value &value)
   {
      Value(value);
      sink_.Append("\n", 1);
   }

private:
   void Value(const Json::Value &value)
   {
      if (sink_.Full() || scalars_.Scalar(value)) {
         return;
      }
      if (value.empty()) {
         sink_.Append(value.type() == Json::arrayValue ? "[]" : "{}", 2);
         return;
      }
      if (value.type() == Json::arrayValue) {
         Array(value);
      } else {
         Object(value);
      }
   }

   void Array(const Json::Value &value)
   {
      OnItsLine("[", 1);
      depth_++;
      Json::ArrayIndex size = value.size();
      for (Json::ArrayIndex i = 0; i < size && !sink_.Full(); i++) {
         if (!indented_) {
            NewLine();
         }
         indented_ = true;
         Value(value[i]);
         indented_ = false;
         if (i + 1 < size) {
            sink_.Append(",", 1);
         }
      }
      depth_--;
      OnItsLine("]", 1);
   }

   void Object(const Json::Value &value)
   {
      OnItsLine("{", 1);
      depth_++;
      // The members are held in byte-wise key order, the order of the library's member names.
      Json::Value::const_iterator end = value.end();
      for (Json::Value::const_iterator it = value.begin(); it != end && !sink_.Full();) {
         if (!indented_) {
            NewLine();
         }
         const char *nameEnd = nullptr;
         const char *name = it.memberName(&nameEnd);
         scalars_.String(name, nameEnd);
         indented_ = false;
         sink_.Append(" : ", 3);
         Value(*it);
         if (++it != end) {
            sink_.Append(",", 1);
         }
      }
      depth_--;
      OnItsLine("}", 1);
   }

   void OnItsLine(const char *text, size_t n)
   {
      if (!indented_) {
         NewLine();
      }
      sink_.Append(text, n);
      indented_ = false;
   }

   void NewLine()
   {
      static const char kTabs[] = "\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
      sink_.Append(kTabs, 1);
      for (size_t left = depth_; left > 0 && !sink_.Full();) {
         size_t n = left < sizeof kTabs - 2 ? left : sizeof kTabs - 2;
         sink_.Append(kTabs + 1, n);
         left -= n;
      }
   }

   PrefixSink &sink_;
   ScalarWriter<PrefixSink> scalars_;
   bool indented_ = true;
   size_t depth_ = 0;
};

}  // namespace

std::string
StyledJson_Write(const Json::Value &value, size_t maxBytes, bool *cut)
{
   std::string out;
   PrefixSink sink{out, maxBytes};
   StyledWalker(sink).Text(value);
   if (cut != nullptr) {
      *cut = sink.cut;
   }
   return out;
}
