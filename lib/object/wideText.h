/*
 * Multibyte, wide (32-bit wchar_t) and 16-bit text in the process's current
 * locale (mbsrtowcs, wcsrtombs), and StringUtils::XString, which holds one
 * text in the form it was given and makes the other form on demand.
 *
 * The conversions depend on the process locale: non-ASCII text under the
 * POSIX locale does not convert. Nothing here locks; an XString is not shared
 * between threads without outside locking (GetWide and GetNarrow change it).
 */
#ifndef QV_OBJECT_WIDETEXT_H
#define QV_OBJECT_WIDETEXT_H

#include <wchar.h>

#include <string>

namespace StringUtils {

/* Results of the allocating conversions. */
const int kTextConverted = 0;
const int kTextNoMemory = 14;
const int kTextInvalidSequence = 1113;

/*
 * A new NUL-terminated conversion of text in *out (freed by the caller with
 * free), answering kTextConverted; on kTextNoMemory or kTextInvalidSequence
 * *out is null. A null text converts as the empty one.
 */
int MultiByteToWideAlloc(const char *text, wchar_t **out);
int WideToMultiByteAlloc(const wchar_t *wide, char **out);

/* Value conversions: a text that does not convert gives an empty result. */
std::wstring ToWide(const std::string &text);
std::string ToNarrow(const std::wstring &wide);
/* Each 16-bit unit becomes one wchar_t (surrogate pairs are not combined). */
std::string U16ToNarrow(const std::u16string &units);
/* Each wchar_t is cut to its low 16 bits. */
std::u16string NarrowToU16(const std::string &text);

/*
 * One text held as wide or multibyte (or both, once the other form has been
 * asked for). Owned texts are freed with free; texts that are not owned are
 * the caller's, who keeps them alive. A new object holds the empty multibyte
 * text.
 */
class XString {
public:
   XString();
   XString(const XString &other);
   XString(XString &&other) noexcept;
   virtual ~XString();

   /* Copies only one form: the wide one when other has it, else the multibyte one. */
   XString &operator=(const XString &other);
   /* Takes other's texts; other is left holding the empty multibyte text. */
   XString &operator=(XString &&other) noexcept;

   /* Keeps a copy as the only form (the empty text for null or when the copy fails); answers it. */
   const wchar_t *AssignWide(const wchar_t *wide);
   const char *AssignNarrow(const char *text);
   /* Keeps the caller's pointer as the only form, freed later when owned; null gives the empty text. */
   void AttachWide(wchar_t *wide, bool owned);
   void AttachNarrow(char *text, bool owned);
   /* Releases both forms. A cleared object answers empty texts. */
   void Clear();

   /*
    * The form asked for, converted from the other one on first use and kept
    * until the next change (the pointer stays valid until then). Null when
    * the conversion fails.
    */
   const wchar_t *GetWide();
   const char *GetNarrow();

private:
   void Release();

   wchar_t *wideText;
   bool wideOwned;
   char *narrowText;
   bool narrowOwned;
};

}  // namespace StringUtils

#endif
