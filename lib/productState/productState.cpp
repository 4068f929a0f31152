/*
 * Keeps the process's identity in one static record of atomic slots. Setters copy their argument
 * to the heap and publish the copy into an empty slot, while getters load the slot and substitute
 * a default when it is null. Texts that combine fields are built on first request and cached in
 * slots of their own, so set the identity before asking for them. Serializing reads through the
 * getters and so writes defaults out as values. Deserializing starts from the current values,
 * overlays what the text holds and applies the result through the same path as the set-all calls.
 */
#include "productState/productState.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "misc/escape.h"
#include "misc/strutil.h"
#include "misc/utilMem.h"
#include "productState/buildInfo.h"
#include "public/verify.h"
#include "string/str.h"

#define REGISTRY_PATH_FORMAT "SOFTWARE\\Quorvane\\%s"

/*
 * Every field is its own allocation published by compare-and-swap from null,
 * so a reader sees either nothing or a complete value. The set flag and the
 * build number are plain atomics: two racing ProductState_SetAll calls may
 * both run, and then each field keeps whichever value was stored first.
 */
static struct {
   std::atomic<uint32_t *> product;
   std::atomic<char *> name;
   std::atomic<char *> fullProductName;
   std::atomic<char *> version;
   std::atomic<uint64_t> buildNumber;
   std::atomic<uint64_t *> capabilities;
   std::atomic<char *> bundleIdentifier;
   std::atomic<uint32_t *> secondaryProduct;
   std::atomic<char *> secondaryVersion;
   // Raised only by the set-all path; the single-field setters leave it alone, so a set-all after
   // them still fills the remaining fields.
   std::atomic<bool> isSet;

   // Derived values, computed from the fields as they stand at the first request. A field set
   // afterwards does not change them.
   std::atomic<char *> buildNumberText;
   std::atomic<char *> versionAndBuild;
   std::atomic<char *> registryPath;
   std::atomic<uint32_t *> versionNumbers;
} gState;

/* Publishes value unless the slot already holds one; a value that loses is freed. */
template <typename T>
static T *
PublishOnce(std::atomic<T *> &slot, T *value)
{
   // A failed exchange writes the slot's current pointer into expected, so the return value is the
   // published one whichever thread won.
   T *expected = nullptr;
   if (slot.compare_exchange_strong(expected, value)) {
      return value;
   }
   // Ownership passes in with the call: value must come from the malloc family, and the caller may
   // go on only with the returned pointer.
   free(value);
   return expected;
}

template <typename T>
static void
SetValueOnce(std::atomic<T *> &slot, T value)
{
   // This test merely saves an allocation when the slot is already taken. Two threads can both
   // pass it, and the exchange in PublishOnce then decides.
   if (slot.load() == nullptr) {
      T *copy = (T *)Util_MallocOrDie(sizeof *copy);
      *copy = value;
      PublishOnce(slot, copy);
   }
}

static void
SetTextOnce(std::atomic<char *> &slot, const char *text)
{
   if (text != nullptr && slot.load() == nullptr) {
      PublishOnce(slot, Util_StrdupOrDie(text));
   }
}

static void
SetAllFields(uint32_t product, const char *name, const char *version, uint64_t buildNumber,
             const uint64_t *capabilities, const char *fullProductName, const char *bundleIdentifier)
{
   if (gState.isSet.load()) {
      return;
   }
   SetValueOnce(gState.product, product);
   SetTextOnce(gState.name, name);
   SetTextOnce(gState.fullProductName, fullProductName);
   SetTextOnce(gState.version, version);
   // Not a once-only slot: the store replaces what was there, and the isSet test above is what
   // keeps later calls from reaching it.
   gState.buildNumber.store(buildNumber);
   // A null pointer leaves the slot empty, which differs from a stored 0 in that a later value
   // could still be published.
   if (capabilities != nullptr) {
      SetValueOnce(gState.capabilities, *capabilities);
   }
   SetTextOnce(gState.bundleIdentifier, bundleIdentifier);
   // Stored last, so a thread that sees the flag raised also sees the fields stored before it.
   gState.isSet.store(true);
}

void
ProductState_SetAll(uint32_t product, const char *name, const char *version, uint64_t buildNumber,
                    uint64_t capabilities, const char *bundleIdentifier)
{
   // Taking the address of a parameter is fine here because SetAllFields copies the word before it
   // returns.
   SetAllFields(product, name, version, buildNumber, &capabilities, nullptr, bundleIdentifier);
}

void
ProductState_SetAll(uint32_t product, const char *name, const char *version, uint64_t buildNumber,
                    const uint64_t *capabilities, const char *fullProductName, const char *bundleIdentifier,
                    const char *)
{
   SetAllFields(product, name, version, buildNumber, capabilities, fullProductName, bundleIdentifier);
}

void
ProductState_SetProduct(uint32_t product)
{
   SetValueOnce(gState.product, product);
}

void
ProductState_SetName(const char *name)
{
   SetTextOnce(gState.name, name);
}

void
ProductState_SetFullProductName(const char *fullProductName)
{
   SetTextOnce(gState.fullProductName, fullProductName);
}

void
ProductState_SetSecondaryProduct(uint32_t product, const char *version)
{
   SetValueOnce(gState.secondaryProduct, product);
   SetTextOnce(gState.secondaryVersion, version);
}

uint32_t
ProductState_GetProduct(void)
{
   const uint32_t *product = gState.product.load();
   return product != nullptr && *product != 0 ? *product : PRODUCT_WORD_DEFAULT;
}

bool
ProductState_HasCapability(uint32_t mask)
{
   // One shared bit is enough, so a mask of several bits asks for any of them, not all. With no
   // product set the word is 16, so mask 16 gives true and mask 4 gives false.
   return (ProductState_GetProduct() & mask) != 0;
}

bool
ProductState_ProductBit4(void)
{
   // Reads the slot directly instead of through ProductState_GetProduct, so the answer does not
   // depend on the default word.
   const uint32_t *product = gState.product.load();
   return product != nullptr && (*product & 4) != 0;
}

const char *
ProductState_ProductName(void)
{
   const char *name = gState.name.load();
   return name != nullptr ? name : PRODUCT_NAME_DEFAULT;
}

const char *
ProductState_FullProductName(void)
{
   const char *full = gState.fullProductName.load();
   return full != nullptr ? full : ProductState_ProductName();
}

const char *
ProductState_VersionText(void)
{
   const char *version = gState.version.load();
   return version != nullptr ? version : PRODUCT_VERSION;
}

uint64_t
ProductState_GetBuildNumber(void)
{
   return gState.buildNumber.load();
}

const char *
ProductState_BuildNumberText(void)
{
   char *text = gState.buildNumberText.load();
   if (text == nullptr) {
      uint64_t number = ProductState_GetBuildNumber();
      // The padding applies to 0 alone: build 42 gives "build-42", not "build-00042". If two
      // threads format at once, PublishOnce frees one text and both return the other.
      text = PublishOnce(gState.buildNumberText, number == 0
                                                    ? Str_FormatAllocOrDie(nullptr, "build-%05" PRIu64, number)
                                                    : Str_FormatAllocOrDie(nullptr, "build-%" PRIu64, number));
   }
   return text;
}

const char *
ProductState_VersionAndBuild(void)
{
   char *text = gState.versionAndBuild.load();
   if (text == nullptr) {
      // Calling ProductState_BuildNumberText here also fills that cache, so both texts are fixed
      // to the same build number. An unset record gives "2.4.0 build-00000".
      text = PublishOnce(gState.versionAndBuild, Str_FormatAllocOrDie(nullptr, "%s %s", ProductState_VersionText(),
                                                                      ProductState_BuildNumberText()));
   }
   return text;
}

uint64_t
ProductState_CompileOption(void)
{
   const uint64_t *capabilities = gState.capabilities.load();
   return capabilities != nullptr ? *capabilities : 0;
}

const char *
ProductState_BundleIdentifier(void)
{
   const char *bundle = gState.bundleIdentifier.load();
   return bundle != nullptr ? bundle : "";
}

const char *
ProductState_BuildTypeText(void)
{
   return QV_BUILD_TYPE;
}

const char *
ProductState_RegistryPath(void)
{
   char *text = gState.registryPath.load();
   if (text == nullptr) {
      text = PublishOnce(gState.registryPath, ProductState_RegistryPathFor(ProductState_ProductName()));
   }
   return text;
}

// Nothing is cached here, unlike in ProductState_RegistryPath, which hands the string it gets to
// the record.
char *
ProductState_RegistryPathFor(const char *name)
{
   return Str_FormatAllocOrDie(nullptr, REGISTRY_PATH_FORMAT, name);
}

void
ProductState_VersionNumbers(uint32_t *major, uint32_t *minor, uint32_t *patch)
{
   uint32_t *numbers = gState.versionNumbers.load();
   if (numbers == nullptr) {
      // Zeroed, because parts the version lacks are never written: "2.4" yields 2, 4, 0. The three
      // numbers share one allocation so that a single exchange publishes them together.
      numbers = (uint32_t *)Util_CallocOrDie(3, sizeof *numbers);
      const char *version = gState.version.load();
      if (version != nullptr && strcmp(version, PRODUCT_VERSION_PLACEHOLDER) == 0) {
         numbers[0] = PRODUCT_VERSION_MAJOR;
         numbers[1] = PRODUCT_VERSION_MINOR;
      } else {
         // Numbers that do not convert stay 0.
         sscanf(version != nullptr ? version : PRODUCT_VERSION, "%u.%u.%u", &numbers[0], &numbers[1],
                &numbers[2]);
      }
      // Published only once filled in, so another thread cannot read a half-parsed version.
      numbers = PublishOnce(gState.versionNumbers, numbers);
   }
   if (major != nullptr) {
      *major = numbers[0];
   }
   if (minor != nullptr) {
      *minor = numbers[1];
   }
   if (patch != nullptr) {
      *patch = numbers[2];
   }
}

// The two fallbacks are independent: with only a secondary product set, the caller gets that
// product together with the main version.
void
ProductState_GetSecondaryProduct(uint32_t *product, const char **version)
{
   if (product != nullptr) {
      const uint32_t *secondary = gState.secondaryProduct.load();
      *product = secondary != nullptr && *secondary != 0 ? *secondary : ProductState_GetProduct();
   }
   if (version != nullptr) {
      const char *secondary = gState.secondaryVersion.load();
      *version = secondary != nullptr ? secondary : ProductState_VersionText();
   }
}

/* The text form's escape: "#" and two capital hexadecimal digits for ";" and "#". */
static const char kEscapeByte = '#';

// One entry per byte value, where nonzero means the byte must be escaped. The constexpr
// constructor lets the table be built at compile time, so it is ready before any code runs.
static const struct EscapeTable {
   int marks[ESCAPE_TABLE_SIZE];

   constexpr EscapeTable() : marks()
   {
      // A raw ";" would end the item early when the text is read back. "=" needs no mark, since
      // the reader splits at the first one and the keys contain none.
      marks[(uint8_t)';'] = 1;
      // The escape byte must itself be escaped to survive the round trip: a name "#3B" is written
      // as "#233B" and reads back as "#3B", not as ";".
      marks[(uint8_t)kEscapeByte] = 1;
   }
} kEscapes;

static char *
EscapeValue(const char *value)
{
   char *escaped = Escape_HexWithByte(kEscapeByte, kEscapes.marks, value, strlen(value), nullptr);
   MEM_ALLOC(escaped);
   return escaped;
}

/* An escape byte not followed by two hexadecimal digits stays as it is. */
static char *
UnescapeValue(const char *value)
{
   char *plain = Escape_UndoHex(kEscapeByte, value, strlen(value), nullptr);
   VERIFY(plain != nullptr);
   return plain;
}

// Only the value is escaped; key goes out as it is and must hold no "=", ";" or "#".
static void
AppendEscapedItem(char **text, const char *key, const char *value)
{
   char *escaped = EscapeValue(value);
   StrUtil_AppendFormat(text, "%s=%s;", key, escaped);
   free(escaped);
}

// For example, mask 9 on an unset record selects product and build number and gives
// "product=16;buildnumber=0;".
char *
ProductState_Serialize(uint32_t mask)
{
   char *text = Util_StrdupOrDie("");
   if (mask & PRODUCTSTATE_FLAG_PRODUCT) {
      StrUtil_AppendFormat(&text, "%s=%u;", "product", ProductState_GetProduct());
   }
   if (mask & PRODUCTSTATE_FLAG_NAME) {
      AppendEscapedItem(&text, "name", ProductState_ProductName());
   }
   if (mask & PRODUCTSTATE_FLAG_VERSION) {
      AppendEscapedItem(&text, "version", ProductState_VersionText());
   }
   if (mask & PRODUCTSTATE_FLAG_BUILDNUMBER) {
      StrUtil_AppendFormat(&text, "%s=%" PRIu64 ";", "buildnumber", ProductState_GetBuildNumber());
   }
   if (mask & PRODUCTSTATE_FLAG_CAPABILITIES) {
      StrUtil_AppendFormat(&text, "%s=%" PRIu64 ";", "capabilities", ProductState_CompileOption());
   }
   if (mask & PRODUCTSTATE_FLAG_BUNDLEIDENTIFIER) {
      AppendEscapedItem(&text, "bundleidentifier", ProductState_BundleIdentifier());
   }
   return text;
}

/* Replaces a text value of the reader, freeing the copy it held. */
static void
TakeText(char **slot, const char *value)
{
   // The slot must hold a heap string. Freeing it first lets a repeated key work without a leak,
   // the last one winning: "name=a;name=b;" gives b.
   free(*slot);
   *slot = Util_StrdupOrDie(value);
}

uint32_t
ProductState_Deserialize(const char *text)
{
   // Start from the current values so that keys absent from the text keep them. When the record is
   // unset these are stored too, defaults included, so a later ProductState_SetName finds its slot
   // taken.
   uint32_t product = ProductState_GetProduct();
   char *name = Util_StrdupOrDie(ProductState_ProductName());
   char *version = Util_StrdupOrDie(ProductState_VersionText());
   uint64_t buildNumber = ProductState_GetBuildNumber();
   uint64_t capabilities = ProductState_CompileOption();
   char *bundleIdentifier = Util_StrdupOrDie(ProductState_BundleIdentifier());
   uint32_t read = 0;

   uint32_t index = 0;
   char *token;
   // Splitting happens on the still escaped text, so a ";" inside a value, written "#3B", does not
   // end the item. Each token is a separate allocation that both exits of the loop body must free.
   while ((token = StrUtil_NextToken(&index, text, ";")) != nullptr) {
      char *equals = strchr(token, '=');
      // An item without "=" or with nothing after it is dropped and sets no bit in the result.
      if (equals == nullptr || equals[1] == '\0') {
         free(token);
         continue;
      }
      *equals = '\0';
      const char *key = token;
      // Unescape only after the split: "name=a#3Bb" becomes key "name" and value "a;b".
      char *value = UnescapeValue(equals + 1);
      if (strcmp(key, "product") == 0) {
         int32_t v;
         if (StrUtil_ParseInt32(&v, value)) {
            product = (uint32_t)v;
            read |= PRODUCTSTATE_FLAG_PRODUCT;
         }
      } else if (strcmp(key, "name") == 0) {
         TakeText(&name, value);
         read |= PRODUCTSTATE_FLAG_NAME;
      } else if (strcmp(key, "version") == 0) {
         TakeText(&version, value);
         read |= PRODUCTSTATE_FLAG_VERSION;
      } else if (strcmp(key, "buildnumber") == 0) {
         uint64_t v;
         // A number that does not parse leaves both the starting value and the result mask
         // untouched.
         if (StrUtil_ParseUint64(&v, value)) {
            buildNumber = v;
            read |= PRODUCTSTATE_FLAG_BUILDNUMBER;
         }
      } else if (strcmp(key, "capabilities") == 0) {
         // Parsed unsigned: the writer prints the word unsigned, and a word
         // with its top bit set must read back too.
         uint64_t v;
         if (StrUtil_ParseUint64(&v, value)) {
            capabilities = v;
            read |= PRODUCTSTATE_FLAG_CAPABILITIES;
         }
      } else if (strcmp(key, "bundleidentifier") == 0) {
         TakeText(&bundleIdentifier, value);
         read |= PRODUCTSTATE_FLAG_BUNDLEIDENTIFIER;
      }
      free(value);
      free(token);
   }

   // Has no effect when the record is already set, yet the mask is still returned: it tells which
   // keys were read, not which were applied.
   SetAllFields(product, name, version, buildNumber, &capabilities, nullptr, bundleIdentifier);
   // The record made its own copies, so the working strings are released here.
   free(name);
   free(version);
   free(bundleIdentifier);
   return read;
}
